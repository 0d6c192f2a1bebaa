#include "engine/dsp/synthesis/sample_bed_sound.h"

#include <algorithm>
#include <cmath>

// Bed 0 is steady rain, bed 1 the murmur of a busy room, bed 2 gusting wind;
// event layer A is a roll of distant thunder and B a few bird calls. Every
// recording is made from a seeded generator, so each build of the program
// holds the same samples.
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = SampleBedSound::kSampleRate;
// The loops' tails are crossfaded into their heads over this many samples, so
// the last sample runs on into the first without a seam.
constexpr int kLoopSeam = 12000;

struct Random {
    uint32_t s;
    double next() {  // 0..1
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return double(s) / 4294967296.0;
    }
    double bipolar() { return 2.0 * next() - 1.0; }
};

struct OnePole {
    double y = 0.0;
    double factor;
    explicit OnePole(double hz) : factor(1.0 - std::exp(-2.0 * kPi * hz / kRate)) {}
    double run(double x) { return y += (x - y) * factor; }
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
            const double r = std::exp(-kPi * bandwidthHz / kRate);
            gain = 1.0 - r;
            c = 2.0 * r * std::cos(2.0 * kPi * hz / kRate);
            r2 = r * r;
        }
        const double y = gain * x + c * y1 - r2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

std::vector<double> rain(int frames) {
    std::vector<double> x(static_cast<size_t>(frames));
    Random random{0x1234567u};
    OnePole hissLow(5200.0), hissHigh(400.0), dropDecay(2500.0);
    double drop = 0.0;
    for (int i = 0; i < frames; ++i) {
        const double n = random.bipolar();
        const double hiss = hissLow.run(n) - hissHigh.run(hissLow.y);
        if (random.next() < 0.0025) drop = random.bipolar() * (0.5 + random.next());
        drop *= 0.985;
        x[size_t(i)] = 0.6 * hiss + dropDecay.run(drop);
    }
    return x;
}

std::vector<double> room(int frames) {
    std::vector<double> x(static_cast<size_t>(frames));
    Random random{0x2468ACEu};
    OnePole body(600.0), rumble(90.0);
    Resonator voices[3];
    double clink = 0.0, clinkHz = 3000.0, clinkPhase = 0.0;
    for (int i = 0; i < frames; ++i) {
        const double t = i / kRate;
        const double n = random.bipolar();
        const double murmurLevel = 0.7 + 0.3 * std::sin(2.0 * kPi * 0.23 * t) * std::sin(2.0 * kPi * 0.07 * t);
        double murmur = 0.0;
        for (int v = 0; v < 3; ++v)
            murmur += voices[v].run(n, 300.0 + 180.0 * v + 60.0 * std::sin(2.0 * kPi * (0.9 + 0.4 * v) * t), 120.0);
        if (random.next() < 0.00006) {
            clink = 0.25 + 0.2 * random.next();
            clinkHz = 2500.0 + 2500.0 * random.next();
        }
        clink *= 0.9996;
        clinkPhase += clinkHz / kRate;
        x[size_t(i)] = murmurLevel * (murmur + 0.5 * body.run(n)) + 2.0 * rumble.run(n) +
                       clink * std::sin(2.0 * kPi * clinkPhase);
    }
    return x;
}

std::vector<double> wind(int frames) {
    std::vector<double> x(static_cast<size_t>(frames));
    Random random{0x3579BDFu};
    Resonator whistle, body;
    for (int i = 0; i < frames; ++i) {
        const double t = i / kRate;
        const double gust = 0.55 + 0.3 * std::sin(2.0 * kPi * 0.11 * t) + 0.15 * std::sin(2.0 * kPi * 0.37 * t + 1.0);
        const double centre = 500.0 + 350.0 * std::sin(2.0 * kPi * 0.05 * t) + 150.0 * std::sin(2.0 * kPi * 0.21 * t);
        const double n = random.bipolar();
        x[size_t(i)] = gust * (body.run(n, centre, 400.0) + 0.3 * gust * whistle.run(n, 2.2 * centre, 60.0));
    }
    return x;
}

std::vector<double> thunder(int frames) {
    std::vector<double> x(static_cast<size_t>(frames));
    Random random{0x4681357u};
    OnePole crack(2500.0), rumble(160.0), rumble2(160.0);
    const double strike = 0.8;  // seconds of quiet before the crack
    for (int i = 0; i < frames; ++i) {
        const double t = i / kRate;
        const double n = random.bipolar();
        double level = 0.0;
        if (t > strike) {
            const double after = t - strike;
            level = std::min(after / 0.05, 1.0) * std::exp(-after / 3.0) *
                    (0.75 + 0.25 * std::sin(2.0 * kPi * 0.6 * after) * std::sin(2.0 * kPi * 0.23 * after));
        }
        const double sharp = t > strike ? std::exp(-(t - strike) / 0.25) : 0.0;
        x[size_t(i)] = level * 4.0 * rumble2.run(rumble.run(n)) + sharp * 0.6 * crack.run(n);
    }
    return x;
}

std::vector<double> birds(int frames) {
    std::vector<double> x(size_t(frames), 0.0);
    Random random{0x5792468u};
    double start = 0.4;
    while (start < frames / kRate - 2.0) {
        const int chirps = 2 + int(random.next() * 4);
        const double baseHz = 2600.0 + 1600.0 * random.next();
        for (int c = 0; c < chirps; ++c) {
            const double length = 0.06 + 0.08 * random.next();
            const double sweep = (random.next() - 0.3) * 1800.0;
            const int from = int(start * kRate);
            const int count = int(length * kRate);
            double phase = 0.0;
            for (int k = 0; k < count && from + k < frames; ++k) {
                const double u = double(k) / count;
                phase += (baseHz + sweep * u + 200.0 * std::sin(2.0 * kPi * 35.0 * u * length)) / kRate;
                x[size_t(from + k)] += std::sin(kPi * u) * std::sin(2.0 * kPi * phase);
            }
            start += length + 0.03 + 0.08 * random.next();
        }
        start += 0.8 + 1.6 * random.next();
    }
    return x;
}

// Ends of a one-shot fade from and to true zero.
void fadeEnds(std::vector<double>& x, int frames) {
    const int ramp = std::min(frames / 4, 2400);
    for (int i = 0; i < ramp; ++i) {
        const double g = double(i) / ramp;
        x[size_t(i)] *= g;
        x[x.size() - 1 - size_t(i)] *= g;
    }
}

// The node wraps a loop of N samples after N - 1 of them, reading the last
// sample as the first again: the tail from N - 1 on is blended into the head
// (with equal power, as the two are independent noise), so the first sample
// equals the last and playback runs on through it without a seam.
std::vector<double> closeLoop(const std::vector<double>& x, int frames) {
    std::vector<double> y(x.begin(), x.begin() + frames);
    for (int i = 0; i < kLoopSeam; ++i) {
        const double u = double(i) / kLoopSeam;
        y[size_t(i)] = x[size_t(i)] * std::sin(0.5 * kPi * u) + x[size_t(frames - 1 + i)] * std::cos(0.5 * kPi * u);
    }
    return y;
}

SampleBedSound quantise(const std::vector<double>& x, bool zeroEnds) {
    size_t at = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (std::fabs(x[i]) > std::fabs(x[at])) at = i;
    const double scale = x[at] != 0.0 ? SampleBedSound::kPeak / std::fabs(x[at]) : 0.0;
    SampleBedSound sound;
    sound.samples.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        sound.samples[i] = int16_t(std::lround(std::clamp(x[i] * scale, -32767.0, 32767.0)));
    sound.samples[at] = int16_t(x[at] < 0.0 ? -SampleBedSound::kPeak : SampleBedSound::kPeak);
    if (zeroEnds) sound.samples.front() = sound.samples.back() = 0;
    return sound;
}

SampleBedSound makeLoop(std::vector<double> (*generate)(int), int frames) {
    return quantise(closeLoop(generate(frames + kLoopSeam), frames), false);
}

SampleBedSound makeEvent(std::vector<double> (*generate)(int), int frames) {
    std::vector<double> x = generate(frames);
    fadeEnds(x, frames);
    return quantise(x, true);
}

}  // namespace

const SampleBedSound& sampleBedSound(BedRecording which) {
    static const SampleBedSound sounds[kBedRecordingCount] = {
        makeLoop(rain, 336000),      makeLoop(room, 432000),      makeLoop(wind, 528000),
        makeEvent(thunder, 324000), makeEvent(birds, 300000),
    };
    const int index = int(which);
    return sounds[index >= 0 && index < kBedRecordingCount ? index : 0];
}
