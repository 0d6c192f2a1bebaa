// The epoch tracker on signals whose pitch is known, and the cleaning of its
// raw track.
#include "engine/persona/reaper_pitch_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tests/support/glottal_voice.h"
#include "tests/support/voiced_signal.h"

namespace reaper_pitch_tracker_test {

namespace {

// Frame order is kept but frame positions are lost, so callers can judge only the values and how
// many there are. Zero, negative and NaN entries fail the test and drop out.
std::vector<float> voicedValues(const std::vector<float>& track) {
    std::vector<float> voiced;
    for (float v : track)
        if (v > 0) voiced.push_back(v);
    return voiced;
}

}  // namespace

TEST(ReaperPitchTracker, SineIsTrackedWithinTwoPercent) {
    ReaperPitchTracker tracker;
    const std::vector<float> sine = sineSignal(16000, 16000, 200.0);
    std::vector<float> track;
    // 16000 samples make 100 frames, so one frame is 160 samples, or 10 ms at 16 kHz.
    ASSERT_EQ(tracker.track(sine.data(), int(sine.size()), track), 100);
    ASSERT_EQ(track.size(), 100u);
    const std::vector<float> voiced = voicedValues(track);
    EXPECT_GE(voiced.size(), 95u);
    for (float v : voiced) EXPECT_NEAR(v, 200.0f, 4.0f);
}

TEST(ReaperPitchTracker, GlottalVoiceFollowsItsNotes) {
    ReaperPitchTracker tracker;
    const std::vector<float> voice = glottalVoice(16000, 8000, {110.0, 220.0}, vowelA());
    std::vector<float> track;
    tracker.track(voice.data(), int(voice.size()), track);
    // Each note lasts 8000 samples, or 50 frames, so the pitch changes at frame 50. The two
    // windows stay ten frames clear of the start, the change and the end, and need a track of at
    // least 90 entries.
    std::vector<float> first(track.begin() + 10, track.begin() + 40), second(track.begin() + 60, track.begin() + 90);
    // Element 15 of the 30 ordered values serves as the median, so a few stray octave errors
    // cannot move the result as they would a mean.
    std::nth_element(first.begin(), first.begin() + 15, first.end());
    std::nth_element(second.begin(), second.begin() + 15, second.end());
    EXPECT_NEAR(first[15], 110.0f, 2.2f);
    EXPECT_NEAR(second[15], 220.0f, 4.4f);
}

TEST(ReaperPitchTracker, ShortQuietAndSilentWindowsAreUnvoiced) {
    ReaperPitchTracker tracker;
    std::vector<float> track;
    const std::vector<float> sine = sineSignal(16000, 959, 200.0);
    // 959 samples are one short of six frames, so the count rounds down to 5.
    EXPECT_EQ(tracker.track(sine.data(), 959, track), 5);
    EXPECT_EQ(track, std::vector<float>(5, 0.0f));
    const std::vector<float> silence(4800, 0.0f);
    EXPECT_EQ(tracker.track(silence.data(), 4800, track), 30);
    EXPECT_EQ(track, std::vector<float>(30, 0.0f));
    const std::vector<float> whisper = sineSignal(16000, 4800, 200.0, 8.0f / 32767.0f);  // never beyond +-8
    tracker.track(whisper.data(), 4800, track);
    EXPECT_EQ(track, std::vector<float>(30, 0.0f));
    EXPECT_EQ(tracker.track(nullptr, 0, track), 0);
}

TEST(ReaperPitchTracker, UnvoicedCostComesFromTheEnvironmentWithinItsRange) {
    const struct {
        const char* value;
        float cost;
    } cases[] = {{"0.1", 0.95f}, {"5", 0.95f}, {"0.3", 0.3f}, {"abc", 0.95f}};
    for (const auto& c : cases) {
        setenv("VOCARI_REAPER_UVC", c.value, 1);
        // The tracker is built after setenv so that it can see this value. Numbers out of range
        // and text that is no number both end at 0.95.
        EXPECT_EQ(ReaperPitchTracker().unvoicedCostInUse(), c.cost) << c.value;
    }
    unsetenv("VOCARI_REAPER_UVC");
}

TEST(ReaperPitchTracker, CleaningFixesOctaveJumpsOnlyWhereCorrelationIsWeak) {
    // A jump is folded by a factor of two only at a weak correlation: 205 at 0.4 is halved to
    // 102.5 and 49 at 0.2 is doubled to 98, while 205 at 0.9 stands.
    const struct {
        std::vector<float> f0, correlations;
        int frames;
        std::vector<float> cleaned;
    } cases[] = {
        {{100, 205}, {0.9f, 0.9f}, 2, {100, 205}},
        {{100, 205}, {0.9f, 0.4f}, 2, {100, 102.5f}},
        {{100, 49}, {0.9f, 0.2f}, 2, {100, 98}},
        {{0, 150, 0}, {0, 0.9f, 0}, 3, {0, 150, 0}},                 // a lone voiced frame is no median
        {{100, 300, 110}, {0.9f, 0.9f, 0.9f}, 3, {100, 110, 110}},   // median of three
        {{100, 101}, {0.9f, 0.9f}, 4, {100, 101, 101, 101}},          // the last value repeats
        {{-5, NAN, 1300, 200}, {0.9f, 0.9f, 0.9f, 0.9f}, 4, {0, 0, 0, 200}},
    };
    for (const auto& c : cases) {
        std::vector<float> tail, out;
        cleanPitchTrack(c.f0, c.correlations, c.frames, tail, out);
        EXPECT_EQ(out, c.cleaned);
    }
}

TEST(ReaperPitchTracker, VoicedEndIsHeldWhileCorrelationStays) {
    std::vector<float> tail, out;
    cleanPitchTrack({0, 120, 120, 120, 120, 120}, std::vector<float>(6, 0.9f), 6, tail, out);
    EXPECT_EQ(tail, (std::vector<float>{120, 120, 120, 120, 120}));
    // The tail is input as well as output: the gaps at correlation 0.5 take 120, a value only the
    // previous call supplied, although this call's voiced frames are 130. At 0.2 the frame stays
    // unvoiced.
    cleanPitchTrack({0, 130, 130, 0, 0, 0}, {0, 0.9f, 0.9f, 0.5f, 0.2f, 0.5f}, 6, tail, out);
    EXPECT_EQ(out, (std::vector<float>{0, 130, 130, 120, 0, 120}));
}

}  // namespace reaper_pitch_tracker_test
