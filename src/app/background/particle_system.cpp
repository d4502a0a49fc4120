/*
 * Keeps a set of moving points and works out which pairs are near enough to be joined by a line.
 * The particles are the only state carried between calls: populate() or setParticles() fills them,
 * step() and push() move them in place, and lines() derives the pairs afresh from the current
 * positions. Until the set is filled, the other calls loop over nothing.
 */
#include "background/particle_system.h"

#include <cmath>
#include <memory>
#include <random>

namespace tessaly {

namespace {

ParticleSystem::RandomSource defaultRandom() {
    // std::function needs a copyable callable, so the engine is shared: copies of the source
    // continue one sequence instead of repeating it.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

// Brings a coordinate that left [0, size) back in from the other side. A step normally crosses
// an edge by a fraction of a pixel; after the area shrank a particle may lie several sizes out.
double wrap(double value, double size) {
    // An area without a positive size leaves the value alone, since fmod by zero gives NaN.
    if (!(size > 0) || (value >= 0 && value < size)) {
        return value;
    }
    // fmod keeps the sign of the value: -250 in a size of 100 gives -50, which the next step lifts
    // to 50.
    double wrapped = std::fmod(value, size);
    if (wrapped < 0) {
        wrapped += size;
    }
    // -1e-20 + size rounds to size itself.
    return wrapped >= size ? 0.0 : wrapped;
}

} // namespace

ParticleSystem::ParticleSystem(RandomSource random)
    : m_random(random ? std::move(random) : defaultRandom()) {}

void ParticleSystem::populate(double width, double height) {
    // Takes two draws, size first and then sign, so a particle uses seven in all; a scripted
    // source depends on this order.
    auto signedSpeed = [this] {
        const double speed = speedScale * m_random();
        return m_random() < 0.5 ? -speed : speed;
    };
    m_particles.clear();
    m_particles.reserve(particleCount);
    for (int i = 0; i < particleCount; ++i) {
        Particle p;
        p.radius = radiusScale * (radiusBase + m_random());
        p.x = width * m_random();
        p.y = height * m_random();
        p.vx = signedSpeed();
        p.vy = signedSpeed();
        m_particles.push_back(p);
    }
}

void ParticleSystem::setParticles(std::vector<Particle> particles) {
    m_particles = std::move(particles);
}

void ParticleSystem::step(double seconds, double width, double height) {
    for (Particle& p : m_particles) {
        p.x = wrap(p.x + p.vx * seconds, width);
        p.y = wrap(p.y + p.vy * seconds, height);
    }
}

void ParticleSystem::push(double x, double y) {
    for (Particle& p : m_particles) {
        double dx = p.x - x;
        double dy = p.y - y;
        double distance = std::hypot(dx, dy);
        if (distance >= pushDistance) {
            continue;
        }
        if (distance == 0) {
            dx = p.vx;
            dy = p.vy;
            distance = std::hypot(dx, dy);
            if (distance == 0) {
                dx = 1;
                dy = 0;
                distance = 1;
            }
        }
        // Scales the offset to unit length, then to pushDistance. The result may lie outside the
        // area; the next step() wraps it back in.
        p.x = x + dx / distance * pushDistance;
        p.y = y + dy / distance * pushDistance;
    }
}

double ParticleSystem::lineWidth(double length) {
    return lineMaxWidth * (1.0 - length / lineDistance);
}

std::vector<ParticleSystem::Line> ParticleSystem::lines() const {
    std::vector<Line> result;
    const int n = static_cast<int>(m_particles.size());
    for (int i = 0; i < n; ++i) {
        // Starting at i + 1 gives each pair once, with from below to.
        for (int j = i + 1; j < n; ++j) {
            const double length =
                std::hypot(m_particles[j].x - m_particles[i].x, m_particles[j].y - m_particles[i].y);
            // The strict comparison keeps every width above zero; a length of 55 gives 1.0.
            if (length < lineDistance) {
                result.push_back(Line{i, j, length, lineWidth(length)});
            }
        }
    }
    return result;
}

} // namespace tessaly
