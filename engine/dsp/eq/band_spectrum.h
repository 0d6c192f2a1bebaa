#pragma once
// The 32-band spectrum the EQ family reports: Goertzel levels of the last 1024
// samples at 32 frequencies spaced logarithmically from 20 Hz to 20 kHz, where
// a full-scale sine on an analysis frequency reads about 0 dB.
#include <array>
#include <cmath>

constexpr int kSpectrumBands = 32;
constexpr int kSpectrumLength = 1024;
constexpr float kSpectrumFloorDb = -90.0f;

using SpectrumLevels = std::array<float, kSpectrumBands>;
using SpectrumFrame = std::array<float, kSpectrumLength>;

// Analysis frequency k: 20 * 1000^(k / 31) Hz.
float bandSpectrumFrequency(int k);

// The Goertzel coefficients 2 cos(2 pi f_k / rate) of the 32 frequencies.
void makeBandSpectrumCoefficients(SpectrumLevels& coefficients, float sampleRate);

// The Hann weights (1 - cos(2 pi i / 1023)) / 2, made once for the process.
const SpectrumFrame& spectrumHannWindow();

// Levels of a 1024-sample ring read oldest first from `oldest`, windowed when
// `windowed`; `frame` is the caller's scratch for the windowed copy.
void analyseBandSpectrum(const SpectrumFrame& ring, int oldest, const SpectrumLevels& coefficients, bool windowed,
                         SpectrumFrame& frame, SpectrumLevels& levels);

// The input ring every family member keeps. Samples that are not finite are
// kept as 0: one of them would turn the next 1024 analyses into NaN, which
// telemetry cannot carry.
struct SpectrumRing {
    SpectrumFrame samples{};
    int write = 0;

    void push(float x) {
        samples[size_t(write)] = std::isfinite(x) ? x : 0.0f;
        write = (write + 1) % kSpectrumLength;
    }
};

// The family's refresh rate of the spectrum: true on every third block.
struct EveryThirdBlock {
    int count = 0;
    bool tick() {
        if (++count < 3) return false;
        count = 0;
        return true;
    }
};

// A node's input spectrum: the ring its process pushes into, and the levels
// its telemetry reads, refreshed every third block at the rate the node runs.
class InputSpectrum {
public:
    InputSpectrum();  // builds the shared window here, off the mix thread

    void push(float x) { ring.push(x); }
    // Counts a block; on every third one analyses the ring and returns true.
    bool refresh(int sampleRate, bool windowed);
    // Analyses another 1024-sample frame at the rate of the last refresh.
    void analyseOther(const SpectrumFrame& samples, int oldest, bool windowed, SpectrumLevels& out);

    SpectrumLevels levelsDb;

private:
    SpectrumRing ring;
    int coefficientRate = -1;
    SpectrumLevels coefficients{};
    SpectrumFrame scratch{};
    EveryThirdBlock clock;
};
