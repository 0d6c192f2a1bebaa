/*
 * Checks that GlidingBand's atRest predicts exactly whether one more glide call would alter the
 * band. A helper asks atRest first, then glides a copy and compares the two bit for bit, so the
 * band under test moves only when the test itself glides it. The test takes one band through its
 * states in order: restarted, designed, sent towards new targets, come to rest, and marked for
 * redesign.
 */
#include "engine/dsp/eq/gliding_band.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

namespace gliding_band_test {

namespace {
constexpr float kRate = 48000.0f;
// The same step goes to atRest and to glide, because whether a move is lost to rounding depends on
// its size.
constexpr float kStep = 0.001f;

// Comparing bytes is stricter than ==: it tells 0 from -0 and takes a NaN as equal to itself.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameBits(const GlidingBand& a, const GlidingBand& b) {
    // Both arrays list the fields in the same order, since they are compared by index.
    const float first[] = {a.coeffs.b0,        a.coeffs.b1,     a.coeffs.b2, a.coeffs.a1,       a.coeffs.a2,
                           a.smoothedFrequency, a.smoothedGainDb, a.smoothedQ, a.designedFrequency, a.designedGainDb,
                           a.designedQ};
    const float second[] = {b.coeffs.b0,        b.coeffs.b1,     b.coeffs.b2, b.coeffs.a1,       b.coeffs.a2,
                            b.smoothedFrequency, b.smoothedGainDb, b.smoothedQ, b.designedFrequency, b.designedGainDb,
                            b.designedQ};
    for (size_t i = 0; i < std::size(first); ++i)
        if (!sameBits(first[i], second[i])) return false;
    return a.designed == b.designed;
}

// atRest must answer exactly whether a glide towards these targets would
// leave the band as it is: the EQ skips the glide for a block on its word.
void expectAtRestIffGlideChangesNothing(GlidingBand band, float frequency, float gainDb, float Q, const char* what) {
    const bool atRest = band.atRest(frequency, gainDb, Q, kStep);
    GlidingBand glided = band;
    glided.glide(EqBandType::Bell, frequency, gainDb, Q, kStep, kRate);
    EXPECT_EQ(atRest, sameBits(band, glided)) << what;
}
}  // namespace

TEST(GlidingBand, AtRestExactlyWhenAGlideWouldChangeNothing) {
    GlidingBand band;
    band.restart(1000.0f, 3.0f, 1.0f);
    expectAtRestIffGlideChangesNothing(band, 1000.0f, 3.0f, 1.0f, "not yet designed");
    // The helper only checks that two answers agree. This line also fixes which answer is right.
    EXPECT_FALSE(band.atRest(1000.0f, 3.0f, 1.0f, kStep));

    band.glide(EqBandType::Bell, 1000.0f, 3.0f, 1.0f, kStep, kRate);
    expectAtRestIffGlideChangesNothing(band, 1000.0f, 3.0f, 1.0f, "designed at its targets");
    EXPECT_TRUE(band.atRest(1000.0f, 3.0f, 1.0f, kStep));

    expectAtRestIffGlideChangesNothing(band, 2000.0f, 3.0f, 1.0f, "new frequency");
    // A step of 0.001 over a 0.001 dB gap is 1e-6, still about four float spacings at 3.0, so the
    // band has to move.
    expectAtRestIffGlideChangesNothing(band, 1000.0f, 3.001f, 1.0f, "gain a hair away");
    expectAtRestIffGlideChangesNothing(band, 1000.0f, 3.0f, 1.5f, "new Q");

    // Gliding to a new target: moving until the float arithmetic stops it.
    int samples = 0;
    // Near 1200 Hz floats are about 0.00012 apart, so a step of 0.001 of the gap rounds away once
    // the gap is under some 0.06 Hz. The band may therefore rest just short of its target. The cap
    // ends the loop if it does not come to rest.
    while (!band.atRest(1200.0f, -6.0f, 2.0f, kStep) && samples < 200000) {
        expectAtRestIffGlideChangesNothing(band, 1200.0f, -6.0f, 2.0f, "mid-glide");
        band.glide(EqBandType::Bell, 1200.0f, -6.0f, 2.0f, kStep, kRate);
        ++samples;
    }
    ASSERT_TRUE(band.atRest(1200.0f, -6.0f, 2.0f, kStep)) << "a glide comes to rest";
    expectAtRestIffGlideChangesNothing(band, 1200.0f, -6.0f, 2.0f, "at rest after a glide");

    band.designed = false;  // what a type change does
    expectAtRestIffGlideChangesNothing(band, 1200.0f, -6.0f, 2.0f, "type changed");
}

}  // namespace gliding_band_test
