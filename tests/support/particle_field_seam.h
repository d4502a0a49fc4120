#pragma once

#include <background/particle_field.h>
#include <utility>

namespace tessaly {

// The one way in to a ParticleField's frame clock and particle set, for tests and the
// screenshots tool, which need particles that stand still or move by a given time.
struct ParticleFieldSeam {
    static void setClock(ParticleField& field, ParticleField::Clock clock) {
        field.setClock(std::move(clock));
    }
    static ParticleSystem& system(ParticleField& field) { return field.mutableSystem(); }
};

} // namespace tessaly
