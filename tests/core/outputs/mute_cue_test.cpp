// The cue's timing, tones, restart and clamping, driven pass by pass as the
// mix thread drives it.
#include "engine/core/outputs/mute_cue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace mute_cue_test {

namespace {

// Drives the mute cue state on the test thread and checks what it adds to a block of samples. A
// test posts a request with setMuteCue, then alternates advanceMuteCue, which moves the shared cue
// by a pass, with mixMuteCue, which adds the sound to one output's block and moves that output's
// own position. render() packs that order into a loop, and the two helpers after it turn the
// signal into tone frequencies and audible spans.
constexpr double kRate = 48000.0;

// Renders `passes` passes of 480 frames of one output into a stereo signal.
std::vector<float> render(MuteCueState& cue, uint32_t output, int passes, float level) {
    std::vector<float> out;
    std::vector<float> block(960);
    for (int p = 0; p < passes; ++p) {
        advanceMuteCue(cue, 480, kRate);
        // The block has to be cleared before each mix because the cue is added to what is there;
        // without it the previous pass would leak into this one.
        std::fill(block.begin(), block.end(), 0.0f);
        mixMuteCue(cue, output, block.data(), 480, 2, kRate, level);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// Frequency of the left channel over [from, to) by counting upward zero crossings.
double frequencyBetween(const std::vector<float>& s, size_t from, size_t to) {
    // N crossings enclose N - 1 periods, so the rate is (count - 1) * kRate / (last - first). At
    // 880 Hz a period is about 54.5 frames; rounding crossings to whole frames is negligible over
    // a 3360-frame tone. Fewer than two crossings give 0.
    size_t first = 0, last = 0, count = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (s[2 * (i - 1)] < 0.0f && s[2 * i] >= 0.0f) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    return count < 2 ? 0.0 : double(count - 1) * kRate / double(last - first);
}

// Where the cue is audible, as [start, end) frame spans.
std::vector<std::pair<size_t, size_t>> audibleSpans(const std::vector<float>& s) {
    std::vector<std::pair<size_t, size_t>> spans;
    const size_t frames = s.size() / 2;
    size_t i = 0;
    while (i < frames) {
        while (i < frames && s[2 * i] == 0.0f) ++i;
        if (i >= frames) break;
        size_t j = i;
        size_t quiet = 0;
        // A lone zero sample inside a tone must not split it, so a span ends only after 96 zero
        // frames in a row (2 ms). Those trailing zeros are taken off the end again. The shortest
        // gap tested, 1200 frames, is far longer and does separate two tones.
        while (j < frames && quiet < 96) {
            quiet = s[2 * j] == 0.0f ? quiet + 1 : 0;
            ++j;
        }
        spans.push_back({i, j - quiet});
        i = j;
    }
    return spans;
}

TEST(MuteCue, ToneShapesOfTheThreeCues) {
    struct Case {
        uint32_t mode;
        double firstHz, secondHz;
        size_t firstLen, gap, secondLen;
    };
    // Lengths are in frames at 48 kHz: the mute cue is 3360 + 1200 + 4320 = 8880 frames, or 185
    // ms, and the talk cue 3840 + 3360 + 3840 = 11040, or 230 ms.
    const Case cases[] = {
        {kCueMute, 880.0, 587.0, 3360, 1200, 4320},
        {kCueUnmute, 587.0, 880.0, 3360, 1200, 4320},
        {kCueTalk, 392.0, 392.0, 3840, 3360, 3840},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        MuteCueState cue;
        setMuteCue(cue, c.mode, 2);
        // 30 passes make 14400 frames, more than the longest cue, so both tones end inside the
        // signal.
        const std::vector<float> s = render(cue, 0, 30, 1.0f);
        const auto spans = audibleSpans(s);
        ASSERT_EQ(spans.size(), 2u);
        EXPECT_EQ(spans[0].first, 1u) << "the envelope starts at 0";
        EXPECT_NEAR(double(spans[0].second), double(c.firstLen), 2.0);
        EXPECT_NEAR(double(spans[1].first), double(c.firstLen + c.gap), 2.0);
        EXPECT_NEAR(double(spans[1].second - spans[1].first), double(c.secondLen), 2.0);
        EXPECT_NEAR(frequencyBetween(s, spans[0].first, spans[0].second), c.firstHz, c.firstHz * 0.02);
        EXPECT_NEAR(frequencyBetween(s, spans[1].first, spans[1].second), c.secondHz, c.secondHz * 0.02);
        for (size_t i = 0; i < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << "both channels carry the cue";
    }
}

TEST(MuteCue, StaysActiveForItsLengthAndAQuarterSecond) {
    struct Case {
        uint32_t mode;
        uint32_t activeFrames;  // ceil of the cue's length in frames, plus 12000
    };
    for (const Case c : {Case{kCueMute, 8880 + 12000}, Case{kCueTalk, 11041 + 12000}}) {
        MuteCueState cue;
        setMuteCue(cue, c.mode, 0);
        uint32_t frames = 0;
        // This advance stays outside the count; frames holds the further one-frame advances until
        // the mode returns to kCueNone. The limit of 100000 ends the loop if it never does.
        advanceMuteCue(cue, 1, kRate);
        while (cue.mode != kCueNone && frames < 100000) {
            advanceMuteCue(cue, 1, kRate);
            ++frames;
        }
        EXPECT_EQ(frames, c.activeFrames) << c.mode;
        EXPECT_EQ(cue.channel, 0);
    }
}

TEST(MuteCue, LaterRequestWinsAndRestartsEveryOutput) {
    MuteCueState cue;
    setMuteCue(cue, kCueMute, 1);
    render(cue, 3, 4, 1.0f);
    EXPECT_EQ(cue.outputPosition[3], 1920u);
    // Four requests arrive before the next advance. The last two would overwrite the talk cue if
    // they were accepted, so mode and channel 6 prove both that they are refused and that talk
    // replaced unmute.
    setMuteCue(cue, kCueUnmute, 4);
    setMuteCue(cue, kCueTalk, 6);
    setMuteCue(cue, kCueNone, 5);  // ignored
    setMuteCue(cue, kCueMute, 7);  // no such channel: ignored
    advanceMuteCue(cue, 480, kRate);
    EXPECT_EQ(cue.mode, uint32_t(kCueTalk));
    EXPECT_EQ(cue.channel, 6);
    EXPECT_EQ(cue.outputPosition[3], 0u);
}

TEST(MuteCue, SilentOutputsKeepCountingAndLoudBlocksStayInRange) {
    MuteCueState cue;
    setMuteCue(cue, kCueMute, 0);
    advanceMuteCue(cue, 480, kRate);
    std::vector<float> block(960, 0.0f);
    mixMuteCue(cue, 1, block.data(), 480, 2, kRate, 0.0f);
    EXPECT_EQ(cue.outputPosition[1], 480u) << "a level of 0 still advances the output";
    for (float v : block) EXPECT_EQ(v, 0.0f);

    // Output 1 already stands at frame 480, inside the first tone. At level 4 the cue peaks near 4
    // x 0.1027 = 0.41, so adding it to 0.999 must hit the limit of 1.0.
    std::vector<float> loud(960, 0.999f);
    mixMuteCue(cue, 1, loud.data(), 480, 2, kRate, 4.0f);
    bool clamped = false;
    for (float v : loud) {
        EXPECT_LE(v, 1.0f);
        EXPECT_GE(v, -1.0f);
        clamped = clamped || v == 1.0f;
    }
    EXPECT_TRUE(clamped);

    std::vector<float> other(960, 0.0f);
    mixMuteCue(cue, 8, other.data(), 480, 2, kRate, 1.0f);  // past the outputs a cue can reach
    for (float v : other) EXPECT_EQ(v, 0.0f);
}

TEST(MuteCue, LevelScalesTheCue) {
    // Two states are needed because rendering moves a cue on; both renders then cover the same
    // first 960 frames.
    MuteCueState a, b;
    setMuteCue(a, kCueMute, 0);
    setMuteCue(b, kCueMute, 0);
    const std::vector<float> full = render(a, 0, 2, 1.0f);
    const std::vector<float> half = render(b, 0, 2, 0.5f);
    float peakFull = 0.0f, peakHalf = 0.0f;
    for (size_t i = 0; i < full.size(); ++i) {
        peakFull = std::max(peakFull, std::fabs(full[i]));
        peakHalf = std::max(peakHalf, std::fabs(half[i]));
    }
    EXPECT_NEAR(peakFull, 0.1027f, 0.002f) << "0.1 x the crest of the tone with its harmonic";
    EXPECT_NEAR(peakHalf, peakFull / 2, 1e-6f);
}

}  // namespace

}  // namespace mute_cue_test
