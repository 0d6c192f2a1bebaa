// Every hop of every stretcher runs these loops: vectorise them whatever the
// build type. Set before any header, so the library's small templates
// (std::min and the like) are built alike and inline into them.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif
#include "engine/dsp/spectral/stft.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/spectral/stft_window.h"

int Stft::fftSizeFor(int n) {
    // A quarter block rounded up to m x 2^k with m in 1..6 or 8, so the
    // complex half-size transform factors into a power of two times 1, 3 or 5.
    const int q = (((n + 1) >> 1) + 1) >> 1;
    int p = 1;
    while (p < q && p < 16) p *= 2;
    while (8 * p < q) p *= 2;
    int m = (q - 1 + p) / p;
    if (m == 7) m = 8;
    return 4 * m * p;
}

void Stft::configure(int inCh, int outCh, int blockSamples, int extraInputHistory, int interval, int asymmetry,
                     int analysisSamples) {
    inChannels = inCh;
    outChannels = outCh;
    n_ = blockSamples;
    na_ = std::max(analysisSamples, n_);
    fft_ = fftSizeFor(na_);
    fft.resize(fft_);
    inputLength_ = na_ + extraInputHistory;
    bands_ = fft_ / 2;
    input.ring.assign(size_t(inChannels) * size_t(inputLength_), 0.0f);
    output.buffers.assign(size_t(outChannels) * size_t(n_), 0.0f);
    output.sum.assign(size_t(n_), 0.0f);
    spectra.assign(size_t(std::max(inChannels, outChannels)) * size_t(2 * bands_), 0.0f);
    time.assign(size_t(fft_), 0.0f);
    analysisWin.assign(size_t(na_), 0.0f);
    synthesisWin.assign(size_t(n_), 0.0f);
    setInterval(interval != 0 ? interval : n_ / 4, StftWindow::Kaiser, asymmetry);
    reset(1.0f);
}

void Stft::setInterval(int interval, StftWindow, int) {
    interval_ = interval;
    designKaiserWindow(synthesisWin, n_, interval);
    synthesisOffset_ = n_ / 2;
    for (int j = 0; j < n_; ++j)
        if (synthesisWin[size_t(j)] > synthesisWin[size_t(synthesisOffset_)]) synthesisOffset_ = j;
    if (na_ <= n_) {
        analysisWin = synthesisWin;
        analysisOffset_ = synthesisOffset_;
        phaseReference_ = analysisOffset_;
        tabulateWindowProduct();
        return;
    }
    analysisWin.resize(size_t(na_));
    designLongRiseWindow(analysisWin, synthesisWin, synthesisOffset_, na_);
    analysisOffset_ = na_ - (n_ - synthesisOffset_);
    // Phases refer to the long window's centre of weight, not its peak: about
    // its peak its spectrum turns by most of a radian from band to band, and
    // the stretcher's interpolation between bands would cancel partials.
    double weight = 0.0, moment = 0.0;
    for (int j = 0; j < na_; ++j) {
        weight += double(analysisWin[size_t(j)]);
        moment += double(j) * double(analysisWin[size_t(j)]);
    }
    phaseReference_ = int(std::lround(moment / weight));
    tabulateWindowProduct();
}

void Stft::tabulateWindowProduct() {
    const int d = synthesisOffset_ - analysisOffset_;
    const float f = float(fft_);
    windowProduct.assign(size_t(n_), 0.0f);
    for (int j = std::max(0, d); j < std::min(n_, na_ + d); ++j)
        windowProduct[size_t(j)] = (analysisWin[size_t(j - d)] * synthesisWin[size_t(j)]) * f;
}

template <class Run>
void Stft::forRuns(int count, int cut1, int cut2, Run run) {
    const int a = std::clamp(std::min(cut1, cut2), 0, count);
    const int b = std::clamp(std::max(cut1, cut2), 0, count);
    if (a > 0) run(0, a);
    if (b > a) run(a, b);
    if (count > b) run(b, count);
}

void Stft::reset(float productWeight) {
    input.pos = n_;
    std::fill(input.ring.begin(), input.ring.end(), 0.0f);
    resetOutput(productWeight);
}

void Stft::resetOutput(float productWeight) {
    output.pos = 0;
    std::fill(output.buffers.begin(), output.buffers.end(), 0.0f);
    std::fill(output.sum.begin(), output.sum.end(), 0.0f);
    std::fill(spectra.begin(), spectra.end(), 0.0f);
    addWindowProduct();
    // What a steady stream of frames one interval apart would have summed.
    float* sum = output.sum.data();
    for (int i = n_ - interval_ - 1; i >= 0; --i) sum[i] += sum[i + interval_];
    for (int i = 0; i < n_; ++i) sum[i] = sum[i] * productWeight + 1e-30f;
    moveOutput(interval_);
}

void Stft::writeInput(int channel, int offset, int count, const float* src) {
    float* ring = input.ring.data() + size_t(channel) * size_t(inputLength_);
    const int k = (input.pos + offset) % inputLength_;
    const int firstRun = std::min(count, inputLength_ - k);
    std::copy(src, src + firstRun, ring + k);
    std::copy(src + firstRun, src + count, ring);
}

void Stft::advanceInput(int count) { input.pos = (input.pos + count) % inputLength_; }

void Stft::analyse(int channel, int samplesInPast) {
    const float* ring = input.ring.data() + size_t(channel) * size_t(inputLength_);
    const int start = (input.pos + 2 * inputLength_ - na_ - samplesInPast) % inputLength_;
    const float* win = analysisWin.data();
    float* t = time.data();
    const int off = phaseReference_;
    const int firstRun = std::min(na_, inputLength_ - start);
    // The part of the frame before the window peak wraps to the end of the
    // buffer with its sign turned: the half-bin transform is periodic in F
    // only up to a sign, so this is an exact time shift.
    forRuns(na_, firstRun, off, [&](int from, int to) {
        const float* r = ring + (from < firstRun ? start + from : start + from - inputLength_);
        const float* w = win + from;
        const int count = to - from;
        if (from < off) {
            float* d = t + (fft_ - off + from);
            for (int i = 0; i < count; ++i) d[i] = -(r[i] * w[i]);
        } else {
            float* d = t + (from - off);
            for (int i = 0; i < count; ++i) d[i] = r[i] * w[i];
        }
    });
    std::fill(t + (na_ - off), t + (fft_ - off), 0.0f);
    fft.forward(t, spectrum(channel));
}

void Stft::synthesise(int channel) {
    if (channel == 0) addWindowProduct();
    fft.inverse(spectrum(channel), time.data());
    const float* t = time.data();
    const float* win = synthesisWin.data();
    float* out = output.buffers.data() + size_t(channel) * size_t(n_);
    // The synthesis peak meets the analysis peak, wherever the phases refer to.
    const int off = synthesisOffset_ - (analysisOffset_ - phaseReference_);
    const int pos = output.pos;
    forRuns(n_, off, n_ - pos, [&](int from, int to) {
        float* o = out + (from < n_ - pos ? pos + from : pos + from - n_);
        const float* w = win + from;
        const int count = to - from;
        if (from < off) {
            const float* v = t + (fft_ - off + from);
            for (int i = 0; i < count; ++i) o[i] += w[i] * -v[i];
        } else {
            const float* v = t + (from - off);
            for (int i = 0; i < count; ++i) o[i] += w[i] * v[i];
        }
    });
}

void Stft::addWindowProduct() {
    const int pos = output.pos;
    const float* product = windowProduct.data();
    float* sum = output.sum.data();
    const int lo = std::max(0, synthesisOffset_ - analysisOffset_);
    const int firstRun = n_ - pos;
    // Zero where the analysis window does not reach: those samples are left
    // alone rather than given a zero, as the sum has always been.
    const int hi = std::min(n_, na_ + synthesisOffset_ - analysisOffset_);
    forRuns(n_, firstRun, firstRun, [&](int from, int to) {
        from = std::max(from, lo);
        to = std::min(to, hi);
        float* s = sum + (from < firstRun ? pos + from : pos + from - n_);
        for (int i = 0; i < to - from; ++i) s[i] += product[from + i];
    });
}

void Stft::readOutput(int channel, int offset, int count, float* dest) const {
    const float* out = output.buffers.data() + size_t(channel) * size_t(n_);
    const float* sum = output.sum.data();
    const int k = (output.pos + offset) % n_;
    const int firstRun = std::min(count, n_ - k);
    forRuns(count, firstRun, firstRun, [&](int from, int to) {
        const int at = from < firstRun ? k + from : k + from - n_;
        const float* o = out + at;
        const float* s = sum + at;
        float* d = dest + from;
        for (int i = 0; i < to - from; ++i) d[i] = s[i] > 1e-24f ? o[i] / s[i] : 0.0f;
    });
}

void Stft::moveOutput(int samples) {
    const int k = output.pos;
    const int cleared = std::min(samples, n_);
    const int firstRun = std::min(cleared, n_ - k);
    forRuns(cleared, firstRun, firstRun, [&](int from, int to) {
        const int at = from < firstRun ? k + from : k + from - n_;
        for (int c = 0; c < outChannels; ++c) {
            float* buffer = output.buffers.data() + size_t(c) * size_t(n_) + size_t(at);
            std::fill(buffer, buffer + (to - from), 0.0f);
        }
        std::fill(output.sum.data() + at, output.sum.data() + at + (to - from), 1e-30f);
    });
    output.pos = (k + samples) % n_;
}
