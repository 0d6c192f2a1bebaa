#include "engine/dsp/synthesis/grain_bank.h"

#include <algorithm>
#include <cmath>

// Each grain is one made-up syllable: a glottal pulse train gliding in pitch,
// through three formant resonators that move from one vowel to another, with
// a short noise burst in front of some of them for a consonant. Grains are
// ordered from soft and dark to loud and bright, as the node picks higher
// grains for a louder voice.
namespace {

constexpr double kPi = 3.14159265358979323846;

constexpr int32_t kLengths[2][GrainBank::kGrains] = {
    {25625, 22424, 14776, 14459, 26231, 19870, 17342, 23108, 21467, 16214,
     24590, 18833, 20716, 15682, 22951, 19405, 17968, 21190, 19479, 21755},
    {9920, 24384, 13250, 15810, 11470, 14930, 19160, 12340, 16620, 13770,
     10890, 20050, 15480, 12960, 17340, 11110, 15090, 14420, 13680, 23988},
};

struct Vowel {
    double f1, f2, f3;
};
constexpr Vowel kVowels[] = {
    {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480},
    {570, 840, 2410},  {660, 1720, 2410}, {440, 1020, 2240}, {390, 1990, 2550},
};
constexpr int kVowelCount = int(sizeof kVowels / sizeof kVowels[0]);

struct Random {
    uint32_t s;
    double next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return double(s) / 4294967296.0;
    }
};

// A two-pole resonator with unity gain at its centre. Its coefficients are
// retuned every kRetune samples: exp and cos per sample would make building
// the recordings several times slower for no audible difference.
struct Resonator {
    static constexpr int kRetune = 32;
    double y1 = 0.0, y2 = 0.0, gain = 0.0, c = 0.0, r2 = 0.0;
    int untilRetune = 0;
    double run(double x, double hz, double bandwidthHz) {
        if (--untilRetune <= 0) {
            untilRetune = kRetune;
            const double r = std::exp(-kPi * bandwidthHz / GrainBank::kSampleRate);
            gain = 1.0 - r;
            c = 2.0 * r * std::cos(2.0 * kPi * hz / GrainBank::kSampleRate);
            r2 = r * r;
        }
        const double y = gain * x + c * y1 - r2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

void synthesiseGrain(int bank, int g, double* out, int length) {
    Random random{uint32_t(0x9E3779B9u * uint32_t(bank * GrainBank::kGrains + g + 1)) | 1u};
    const double brightness = double(g) / (GrainBank::kGrains - 1);
    const double baseHz = (bank == 0 ? 105.0 : 185.0) * (1.0 + 0.45 * brightness) * (0.92 + 0.16 * random.next());
    const double glide = (random.next() - 0.6) * 0.35;  // most syllables fall a little
    const Vowel& from = kVowels[int(random.next() * kVowelCount) % kVowelCount];
    const Vowel& to = kVowels[int(random.next() * kVowelCount) % kVowelCount];
    const double formantScale = bank == 0 ? 0.92 : 1.12;
    const double consonant = random.next() < 0.5 ? 0.0 : 0.02 + 0.05 * random.next();  // seconds of burst
    Resonator r1, r2, r3, hiss;
    double phase = 0.0;
    for (int i = 0; i < length; ++i) {
        const double t = double(i) / (length - 1);
        const double hz = baseHz * (1.0 + glide * t);
        phase += hz / GrainBank::kSampleRate;
        double source = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            source = 1.0;
        }
        const double seconds = double(i) / GrainBank::kSampleRate;
        const double noise = random.next() * 2.0 - 1.0;
        const double f1 = (from.f1 + (to.f1 - from.f1) * t) * formantScale;
        const double f2 = (from.f2 + (to.f2 - from.f2) * t) * formantScale;
        const double f3 = (from.f3 + (to.f3 - from.f3) * t) * formantScale;
        double voiced = r1.run(source, f1, 90.0) + 0.6 * r2.run(source, f2, 120.0) + 0.3 * r3.run(source, f3, 170.0);
        voiced *= 1.0 + brightness;
        double burst = 0.0;
        if (seconds < consonant) burst = hiss.run(noise, 3800.0 * formantScale, 1800.0) * 0.8 * (1.0 - seconds / consonant);
        const double onset = consonant > 0.0 ? std::clamp((seconds - 0.6 * consonant) / 0.02, 0.0, 1.0) : 1.0;
        // sin² ends: the grain leaves and enters silence without a click.
        const double envelope = std::pow(std::sin(kPi * t), 0.6) * (0.7 + 0.3 * std::sin(kPi * t));
        out[i] = (voiced * onset + burst) * envelope;
    }
}

void writeGrain(const double* x, int length, int16_t* out) {
    double peak = 0.0;
    int at = 0;
    for (int i = 0; i < length; ++i) {
        if (std::fabs(x[i]) > peak) {
            peak = std::fabs(x[i]);
            at = i;
        }
    }
    const double scale = peak > 0.0 ? GrainBank::kPeak / peak : 0.0;
    for (int i = 0; i < length; ++i) out[i] = int16_t(std::lround(std::clamp(x[i] * scale, -32767.0, 32767.0)));
    out[at] = int16_t(x[at] < 0.0 ? -GrainBank::kPeak : GrainBank::kPeak);
    out[0] = 0;
    out[length - 1] = 0;
}

GrainBank buildBank(int bank) {
    GrainBank b;
    uint64_t offset = 0;
    for (int g = 0; g < GrainBank::kGrains; ++g) {
        b.words[g] = offset;
        offset += uint64_t(kLengths[bank][g]);
    }
    b.words[GrainBank::kGrains] = offset;
    b.words[GrainBank::kGrains + 1] = 0;
    b.samples.assign(offset, 0);
    std::vector<double> scratch;
    for (int g = 0; g < GrainBank::kGrains; ++g) {
        scratch.assign(size_t(kLengths[bank][g]), 0.0);
        synthesiseGrain(bank, g, scratch.data(), kLengths[bank][g]);
        writeGrain(scratch.data(), kLengths[bank][g], b.samples.data() + b.words[g]);
    }
    return b;
}

}  // namespace

const GrainBank& grainBank(int bank) {
    static const GrainBank banks[2] = {buildBank(0), buildBank(1)};
    return banks[bank == 1 ? 1 : 0];
}
