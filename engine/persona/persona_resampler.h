#pragma once
// Windowed-sinc resampling between the stage rate and the voice models' rates
// (48 kHz to 16 kHz in, 40 kHz to 48 kHz out). One shared kernel table of 100
// steps per input sample; each resampler delays its signal by about 100 of
// its input samples. Allocation-free; owned by one thread.
#include <cstdint>

class PersonaResampler {
public:
    static constexpr int kHistory = 200;
    static constexpr int kTaps = 201;

    PersonaResampler() noexcept { reset(); }
    void reset() noexcept;

    // Writes `count` outputs, taking input samples from source[consumed] on
    // and advancing `consumed`. step = input rate / output rate. Ask for at
    // most trunc(available / step) outputs and no more input is ever read.
    void run(double step, float* output, int count, const float* source, int64_t& consumed) noexcept;

    double position() const noexcept { return position_; }

private:
    float history[kHistory];
    double position_ = 1.0;
    int32_t writeIndex = 0;
};

// The kernel: index i is the windowed sinc at i / 100 input samples.
const float* personaSincTable() noexcept;
