// The inline rounding stands in for std::lround in the stretcher's band
// choices, so any difference would move a peak to another band.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/dsp/spectral/round_half_away.h"

namespace round_half_away_test {

TEST(RoundHalfAway, AgreesWithTheLibraryOnHalvesEdgesAndOddValues) {
    const float cases[] = {0.0f,      -0.0f,     0.5f,     -0.5f,     1.5f,       -1.5f,     2.5f,
                           0.49999997f, -0.49999997f, 0.50000006f, 1023.5f, 1023.49994f, 8388607.5f,
                           8388608.0f, 16777217.0f, 3.0e9f,   -3.0e9f,   1.0e19f,    -1.0e19f,
                           std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::denorm_min()};
    for (float x : cases) EXPECT_EQ(roundHalfAway(x), std::lround(x)) << x;
}

TEST(RoundHalfAway, AgreesWithTheLibraryAcrossBandPositions) {
    // Every float step near the halves of the band range the stretcher uses.
    for (int band = -40; band <= 4096; ++band) {
        float x = float(band) + 0.5f;
        for (int step = 0; step < 4; ++step) x = std::nextafter(x, -1e9f);
        for (int step = 0; step < 8; ++step, x = std::nextafter(x, 1e9f))
            ASSERT_EQ(roundHalfAway(x), std::lround(x)) << x;
    }
}

}  // namespace round_half_away_test
