#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tessaly {

// The drifting particles behind the sign-in screens, without any drawing: the set, its motion
// with wrap-around, the click push and the lines between near particles. The item that draws
// it owns one and feeds it frame times, the area's size and clicks.
class ParticleSystem {
public:
    struct Particle {
        double x = 0;
        double y = 0;
        double vx = 0; // logical pixels per second
        double vy = 0;
        double radius = 0;
    };

    struct Line {
        int from = 0; // indices into particles()
        int to = 0;
        double length = 0;
        double width = 0;
    };

    // Uniform in [0, 1).
    using RandomSource = std::function<double()>;

    static constexpr int particleCount = 30;
    static constexpr double radiusScale = 10.0;
    static constexpr double radiusBase = 0.3;
    static constexpr double speedScale = 30.0;
    static constexpr double lineDistance = 110.0;
    static constexpr double lineMaxWidth = 2.0;
    static constexpr double pushDistance = 150.0;
    static constexpr std::uint32_t colorRgb = 0x35354A;

    // Without a source, a generator seeded from the system's entropy.
    explicit ParticleSystem(RandomSource random = {});

    bool isPopulated() const { return !m_particles.empty(); }
    // A fresh set over a width x height area; replaces any set there was.
    void populate(double width, double height);
    // Sets the particles as given, for tests and for callers that keep their own set.
    void setParticles(std::vector<Particle> particles);
    const std::vector<Particle>& particles() const { return m_particles; }

    // Moves every particle by its velocity times `seconds`; a particle that leaves the area
    // comes back in on the opposite side. The area may have changed size since the last step.
    void step(double seconds, double width, double height);

    // Every particle closer than pushDistance to (x, y) moves straight away from it to exactly
    // pushDistance. One that sits on the point itself moves along its own velocity, or to the
    // right when it has none.
    void push(double x, double y);

    // Every pair closer than lineDistance, each line thinner the longer it is.
    std::vector<Line> lines() const;
    static double lineWidth(double length);

private:
    RandomSource m_random;
    std::vector<Particle> m_particles;
};

} // namespace tessaly
