#pragma once
// The shape of one EQ band, as clients send it in bandType and as voices list
// it. The EQ nodes map anything outside the table to a bell, so a band always
// has a design.
#include <cmath>
#include <cstdint>

enum class EqBandType : uint16_t {
    Bell = 0,
    LowShelf = 1,
    HighShelf = 2,
    HighPass = 3,
    LowPass = 4,
    Notch = 5,
    BandPass = 6,  // constant 0 dB peak
    AllPass = 7,
};

constexpr int kEqBandTypeCount = 8;

inline EqBandType eqBandTypeOrBell(int requested) {
    return (requested >= 0 && requested < kEqBandTypeCount) ? EqBandType(requested) : EqBandType::Bell;
}

// A band type sent as a float: truncated towards zero. A value that has no
// whole number (NaN, infinities, beyond int range) names no type; -1 stands
// for it so that the caller's own fallback applies.
inline int truncatedBandType(float value) {
    if (!std::isfinite(value) || std::fabs(value) >= 2147483648.0f) return -1;
    return int(value);
}

// Clamps a band setting into [lo, hi]. A NaN becomes hi, the same rule node
// parameters follow, so garbage never reaches a filter design.
inline float clampBandValue(float value, float lo, float hi) {
    const float upper = (value < hi) ? value : hi;
    return (lo > upper) ? lo : upper;
}
