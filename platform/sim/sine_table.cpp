/*
 * Computes one sine cycle on first use and shares that single table from then on.
 */
#include "platform/sim/sine_table.h"

#include <cmath>

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

SineTable::SineTable() {
    // Runs through kSize itself, giving index kSize - 1 an upper neighbour.
    for (int i = 0; i <= kSize; ++i) v[i] = static_cast<float>(std::sin(kTwoPi * i / kSize));
}

const SineTable& SineTable::instance() {
    static const SineTable t;
    return t;
}
