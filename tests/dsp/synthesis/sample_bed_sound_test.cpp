// The bed recordings built into the program: their lengths, peaks and ends,
// which the sample bed node relies on when it reads them in place.
#include "engine/dsp/synthesis/sample_bed_sound.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sample_bed_sound_test {

TEST(SampleBedSound, RecordingsHaveTheirLengthsPeaksAndEnds) {
    const struct {
        BedRecording which;
        int64_t length;
        bool zeroEnds;
    } cases[] = {
        {BedRecording::Bed0, 336000, false},  {BedRecording::Bed1, 432000, false},
        {BedRecording::Bed2, 528000, false},  {BedRecording::EventA, 324000, true},
        {BedRecording::EventB, 300000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.which));
        const SampleBedSound& sound = sampleBedSound(c.which);
        ASSERT_EQ(sound.length(), c.length);
        int peak = 0;
        for (int16_t v : sound.samples) peak = std::max(peak, std::abs(int(v)));
        EXPECT_EQ(peak, 29195);
        if (c.zeroEnds) {
            EXPECT_EQ(sound.samples.front(), 0);
            EXPECT_EQ(sound.samples.back(), 0);
        } else {
            // The player wraps after N - 1 samples onto the first, which
            // therefore repeats the last.
            EXPECT_EQ(sound.samples.front(), sound.samples.back());
            EXPECT_NE(sound.samples.front(), 0);
        }
    }
}

}  // namespace sample_bed_sound_test
