// The ruler the pitch accuracy tests and benchmarks measure with: it must
// read clean notes far closer than the 0.02% the pitch shifter is held to,
// over every target a shifted voice reaches.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/glottal_voice.h"
#include "tests/support/pitch_quality_score.h"
#include "tests/support/voiced_signal.h"

namespace pitch_quality_score_test {

// The parabola through the normalised difference once read 0.025% sharp at
// 1320 Hz, and above 1000 Hz the search found the octave below.
TEST(PitchQualityScore, ReadsCleanNotesExactlyFromLowVoicesToTwiceTheHighest) {
    constexpr int kRate = 48000;
    for (double hz : {80.0, 165.0, 329.6, 659.3, 800.0, 989.0, 1100.0, 1320.0}) {
        for (bool sine : {true, false}) {
            SCOPED_TRACE(testing::Message() << (sine ? "sine" : "voice") << " at " << hz << " Hz");
            const std::vector<float> x =
                sine ? sineSignal(kRate, kRate, hz, 0.3f) : glottalVoice(kRate, kRate, {hz}, vowelA());
            const PitchQualityScore s = scorePitchQuality(x, kRate / 2, kRate, hz, hz);
            EXPECT_NEAR(s.f0Hz, hz, hz * 5e-5);
            EXPECT_GE(s.harmonicToRestDb, 80.0);
        }
    }
}

}  // namespace pitch_quality_score_test
