#pragma once
// A sine table read by linear interpolation: the voiced generator sums dozens
// of harmonics per frame, which must stay cheap on the endpoint's thread.
#include <array>
#include <cmath>

class SineTable {
public:
    static constexpr int kSize = 4096;

    // The two neighbouring entries a phase falls between (index and index + 1)
    // and the weight of the second.
    struct Tap {
        int index;
        float weight;
    };
    // A phase in cycles within [0, 1]. Exactly 1 arrives when a phase just
    // below it rounds up on its way to float; it reads as the start of the cycle.
    static Tap tapAt(double unitPhase) {
        double x = unitPhase * kSize;
        int i = static_cast<int>(x);
        // The last entry only serves as an upper neighbour: a whole cycle
        // wraps to the first (kSize is a power of two).
        return {i & (kSize - 1), static_cast<float>(x - i)};
    }

    static const SineTable& instance();
    float atUnit(float cycles) const { return read(tapAt(cycles)); }
    // Any phase in cycles.
    float at(double cycles) const { return read(tapAt(cycles - std::floor(cycles))); }

private:
    SineTable();
    float read(Tap t) const { return v[t.index] + (v[t.index + 1] - v[t.index]) * t.weight; }

    std::array<float, kSize + 1> v{};
};
