// How exactly the pitch shifter lands on its target pitch and how cleanly it
// keeps a low voice's harmonics, scored with the same ruler the benchmark
// uses on the reference libraries.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/dsp/pitch/pitch_shifter_node.h"
#include "tests/support/glottal_voice.h"
#include "tests/support/pitch_quality_score.h"
#include "tests/support/voiced_signal.h"

namespace pitch_shifter_accuracy_test {

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;
// Past the longest latency (5000 samples) and the fade-in behind it.
constexpr size_t kScoreFrom = kRate / 2;

// hintHz > 0: handed over before every block, as the autotune node does.
std::vector<float> shift(std::vector<float> signal, int quality, float semitones, float hintHz = 0.0f) {
    PitchShifterNode node(3);
    node.sampleRate = kRate;
    node.prepare(kRate);
    node.setParameter(PitchShifterNode::kPitch, semitones);
    node.setParameter(PitchShifterNode::kQuality, float(quality));
    for (size_t at = 0; at + kBlock <= signal.size(); at += kBlock) {
        node.setFundamentalHintHz(hintHz);
        node.process(signal.data() + at, kBlock, 1, kRate);
    }
    return signal;
}

// Frequency from the rising zero crossings of x[start .. start + length):
// for a lone partial it resolves far finer than any frame-based estimate.
double zeroCrossingHz(const std::vector<float>& x, size_t start, size_t length) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = start + 1; i < start + length && i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double at = double(i - 1) + double(x[i - 1]) / double(x[i - 1] - x[i]);
            if (first < 0.0) first = at;
            last = at;
            crossings += 1;
        }
    }
    return crossings > 1 ? double(crossings - 1) * kRate / (last - first) : 0.0;
}

double ratioOf(float semitones) { return std::pow(2.0, double(semitones) / 12.0); }

// The notes a voice sings, from where the shortest frames stop resolving
// harmonics to where the partials stand far apart, one after another as the
// benchmark plays them; each is scored 0.4 s in, past every quality's delay
// and the note change, and the 16384 scored samples end before the next.
constexpr double kNotes[] = {80, 85, 95, 110, 120, 140, 165, 190, 220, 300, 440, 550, 660};
constexpr int kNoteCount = int(std::size(kNotes));
constexpr int kNoteFrames = kRate * 4 / 5;
constexpr size_t kNoteScoreFrom = kRate * 2 / 5;

// Sung notes, or lone sines whose phase runs on from note to note.
std::vector<float> noteRun(bool sine) {
    const std::vector<double> notes(std::begin(kNotes), std::end(kNotes));
    return sine ? sineNotes(kRate, kNoteFrames, notes) : glottalVoice(kRate, kNoteFrames, notes, vowelA());
}

// With `hinted`, each block hands over the note being sung, as the autotune does.
std::vector<float> shiftRun(std::vector<float> signal, int quality, float semitones, bool hinted) {
    PitchShifterNode node(3);
    node.sampleRate = kRate;
    node.prepare(kRate);
    node.setParameter(PitchShifterNode::kPitch, semitones);
    node.setParameter(PitchShifterNode::kQuality, float(quality));
    for (size_t at = 0; at + kBlock <= signal.size(); at += kBlock) {
        if (hinted) node.setFundamentalHintHz(float(kNotes[at / kNoteFrames]));
        node.process(signal.data() + at, kBlock, 1, kRate);
    }
    return signal;
}

}  // namespace

// A lone partial anywhere in the voice range comes out at exactly the
// transposed frequency at every quality: the output bands take the phase
// advance of the partial they belong to, not of their own centre, so no
// sharp or flat drift builds up between frames.
TEST(PitchShifterAccuracy, ATransposedToneLandsWithinTwoHundredthsOfAPercent) {
    for (int quality = 0; quality <= 3; ++quality) {
        for (float semitones : {7.0f, 12.0f, -5.0f}) {
            for (double hz : {87.0, 131.0, 217.0}) {
                SCOPED_TRACE(testing::Message() << "quality " << quality << " shift " << semitones << " at " << hz << " Hz");
                const std::vector<float> out = shift(sineSignal(kRate, kRate * 3 / 2, hz, 0.3f), quality, semitones);
                const double want = hz * ratioOf(semitones);
                EXPECT_NEAR(zeroCrossingHz(out, kScoreFrom, kRate), want, want * 2e-4);
            }
        }
    }
}

// Sung notes up a fifth and an octave keep their fundamental within 0.02% and
// their harmonics at least 25 dB above everything else, down to 85 Hz.
// Quality 0's 1000-sample frames once put an 85 Hz voice's harmonics under one
// main lobe and came out unvoiced (2-4 dB); its longer look into the past kept
// them about 20 dB clean, and quality 1's keeps 85 Hz up an octave above 25 dB
// (it read 20). At 165 Hz quality 0 pulled its fourth harmonic 1.4% flat up a
// fifth (0.09% off, 20 dB) and read 0.05% off up an octave, until the bands
// nearest each peak locked to it. Its window's short fall still leaked each
// harmonic into the next one's bands, where the two beat (22 dB at 85 Hz),
// until neighbouring partials were parted before moving (about 32 dB).
TEST(PitchShifterAccuracy, LowVoicesKeepTheirPitchAndHarmonics) {
    const struct {
        int quality;
        float semitones;
        double noteHz, minHarmonicDb;
    } cases[] = {{2, 7.0f, 85.0, 25.0},  {2, 12.0f, 85.0, 25.0},  {2, 7.0f, 140.0, 25.0}, {2, 12.0f, 220.0, 25.0},
                 {3, 7.0f, 85.0, 25.0},  {3, 12.0f, 85.0, 25.0},  {3, 7.0f, 140.0, 25.0}, {3, 12.0f, 220.0, 25.0},
                 {1, 7.0f, 110.0, 25.0}, {1, 7.0f, 140.0, 25.0},  {1, 12.0f, 120.0, 25.0}, {1, 12.0f, 220.0, 25.0},
                 {1, 7.0f, 85.0, 25.0},  {1, 12.0f, 85.0, 25.0},  {0, 7.0f, 85.0, 25.0},  {0, 12.0f, 85.0, 25.0},
                 {0, 7.0f, 140.0, 25.0}, {0, 12.0f, 220.0, 25.0}, {0, 7.0f, 165.0, 25.0},
                 {0, 12.0f, 165.0, 25.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << " shift " << c.semitones << " note " << c.noteHz);
        const std::vector<float> voice = glottalVoice(kRate, kRate, {c.noteHz}, vowelA());
        const std::vector<float> out = shift(voice, c.quality, c.semitones);
        const double want = c.noteHz * ratioOf(c.semitones);
        const PitchQualityScore s = scorePitchQuality(out, kScoreFrom, kRate, want, c.noteHz);
        // Quality 0 drifted 0.7% sharp when bands advanced at their own centres.
        EXPECT_NEAR(s.f0Hz, want, want * 2e-4);
        EXPECT_GE(s.harmonicToRestDb, c.minHarmonicDb);
        EXPECT_LE(s.inputResidueDb, -c.minHarmonicDb);
    }
}

// Sung notes and lone sines up to 660 Hz, up a fifth and an octave, at every
// quality. Locked from neighbour to neighbour, a high note's bands advanced at
// slightly different rates: quality 1 read 0.37% flat at 660 Hz up a fifth and
// quality 3 0.03% off up an octave. The formant correction lifted what lies
// under the envelope of a high voice, where it sinks between partials: a
// sidelobe at -60 dB came out 17-20 dB under a sine moved up an octave.
TEST(PitchShifterAccuracy, HighNotesKeepTheirPitchAndHarmonics) {
    for (int quality = 0; quality <= 3; ++quality) {
        for (float semitones : {7.0f, 12.0f}) {
            for (double hz : {300.0, 480.0, 660.0}) {
                for (bool sine : {true, false}) {
                    SCOPED_TRACE(testing::Message() << "quality " << quality << " shift " << semitones << " "
                                                    << (sine ? "sine" : "voice") << " at " << hz << " Hz");
                    const std::vector<float> in =
                        sine ? sineSignal(kRate, kRate, hz, 0.3f) : glottalVoice(kRate, kRate, {hz}, vowelA());
                    const double want = hz * ratioOf(semitones);
                    const PitchQualityScore s = scorePitchQuality(shift(in, quality, semitones), kScoreFrom, kRate, want, hz);
                    EXPECT_NEAR(s.f0Hz, want, want * 2e-4);
                    EXPECT_GE(s.harmonicToRestDb, 25.0);
                }
            }
        }
    }
}

// The autotune's fundamental once split the locking regions at its harmonics;
// at 660 Hz quality 0 then lost the note (9 dB) and quality 1 read 0.4% flat.
// The regions now come from the peaks alone, so the hint changes nothing.
TEST(PitchShifterAccuracy, TheFundamentalHintLeavesTheOutputAsWithout) {
    for (int quality = 0; quality <= 3; ++quality) {
        SCOPED_TRACE(testing::Message() << "quality " << quality);
        const std::vector<float> in = glottalVoice(kRate, kRate / 2, {660.0}, vowelA());
        EXPECT_EQ(shift(in, quality, 7.0f, 660.0f), shift(in, quality, 7.0f));
    }
}

// Every note from 80 to 660 Hz, sung and as a lone sine, up a fifth and an
// octave, lands within 0.02% of its target with its harmonics at least 25 dB
// above everything else, at every quality, and the autotune's fundamental
// leaves the output as it is without. The lowest notes were the hard ones: a
// partial a few bands up meets the sidelobes of its own negative-frequency
// image, and the two beat at twice its frequency; quality 0 read 80 Hz up a
// fifth 0.021% off (40 dB) until the image was taken out. Quality 2's moved
// main lobes, interpolated between bands, pulsed at the hop rate: 85 Hz sung
// up an octave read 0.0205% off until its low partials were rebuilt from the
// window's spectrum.
class PitchShifterNoteRange : public testing::TestWithParam<int> {};

TEST_P(PitchShifterNoteRange, NotesFrom80To660HzLandOnPitchAndStayClean) {
    const int quality = GetParam();
    for (float semitones : {7.0f, 12.0f}) {
        for (bool sine : {true, false}) {
            const std::vector<float> in = noteRun(sine);
            const std::vector<float> out = shiftRun(in, quality, semitones, false);
            EXPECT_EQ(shiftRun(in, quality, semitones, true), out)
                << "the hint changed quality " << quality << " shift " << semitones << (sine ? " sines" : " voice");
            for (int n = 0; n < kNoteCount; ++n) {
                SCOPED_TRACE(testing::Message() << "quality " << quality << " shift " << semitones << " "
                                                << (sine ? "sine" : "voice") << " at " << kNotes[n] << " Hz");
                const double want = kNotes[n] * ratioOf(semitones);
                const PitchQualityScore s =
                    scorePitchQuality(out, size_t(n) * kNoteFrames + kNoteScoreFrom, kRate, want, kNotes[n]);
                EXPECT_NEAR(s.f0Hz, want, want * 2e-4);
                EXPECT_GE(s.harmonicToRestDb, 25.0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryQuality, PitchShifterNoteRange, testing::Range(0, 4));

}  // namespace pitch_shifter_accuracy_test
