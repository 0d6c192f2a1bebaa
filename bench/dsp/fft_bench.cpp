// Our half-bin real FFT against FFTW 3's single-precision real transform
// (estimate plans) at the STFT's sizes: nanoseconds per forward transform.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/dsp/spectral/half_bin_real_fft.h"

#ifdef VOCARI_REF_FFTW3F
#include <fftw3.h>
#endif

namespace {

// Builds a deterministic input from two sinusoids stepping 0.37 and 1.91 radians a sample, so both
// libraries transform identical values at a given n and runs stay comparable.
std::vector<float> benchInput(int n) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = float(std::sin(0.37 * i) + 0.25 * std::cos(1.91 * i));
    return x;
}

void BM_FftForward_Vocari(benchmark::State& state) {
    const int n = int(state.range(0));
    HalfBinRealFft fft;
    // Sizing happens before the loop, so whatever setup it does stays out of the time per
    // transform.
    fft.resize(n);
    std::vector<float> in = benchInput(n), out(static_cast<size_t>(n));
    for (auto _ : state) {
        fft.forward(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the output as read, so the identical transform in each pass
        // can't be dropped or merged.
        benchmark::ClobberMemory();
    }
}

void BM_FftInverse_Vocari(benchmark::State& state) {
    const int n = int(state.range(0));
    HalfBinRealFft fft;
    fft.resize(n);
    // The inverse gets the same waveform in place of a real spectrum, since only its speed is
    // measured and the result is never checked.
    std::vector<float> in = benchInput(n), out(static_cast<size_t>(n));
    for (auto _ : state) {
        fft.inverse(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

#ifdef VOCARI_REF_FFTW3F
void BM_FftForward_Fftw(benchmark::State& state) {
    const int n = int(state.range(0));
    float* in = fftwf_alloc_real(size_t(n));
    // A real transform of n samples yields n/2 + 1 complex bins: 129 for n = 256.
    fftwf_complex* out = fftwf_alloc_complex(size_t(n / 2 + 1));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    const std::vector<float> x = benchInput(n);
    // Filled after planning, because planner modes other than FFTW_ESTIMATE overwrite the arrays.
    std::copy(x.begin(), x.end(), in);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    // Memory from the fftwf_alloc functions must go back through fftwf_free, not free or delete.
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
}

void BM_FftInverse_Fftw(benchmark::State& state) {
    const int n = int(state.range(0));
    fftwf_complex* in = fftwf_alloc_complex(size_t(n / 2 + 1));
    float* out = fftwf_alloc_real(size_t(n));
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE);
    // Two extra floats cover the last bin: for n = 256, k = 128 reads x[256] and x[257].
    const std::vector<float> x = benchInput(n + 2);
    for (int k = 0; k <= n / 2; ++k) {
        in[k][0] = x[size_t(2 * k)];
        in[k][1] = x[size_t(2 * k + 1)];
    }
    for (auto _ : state) {
        // c2r destroys its input; the values it leaves are as good as any.
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
}
#endif

void fftSizes(benchmark::internal::Benchmark* b) {
    // 3072 (3 * 1024) is the one size here that isn't a power of two.
    for (int n : {256, 1024, 2048, 3072, 4096, 8192}) b->Arg(n);
}

}  // namespace

BENCHMARK(BM_FftForward_Vocari)->Apply(fftSizes);
#ifdef VOCARI_REF_FFTW3F
BENCHMARK(BM_FftForward_Fftw)->Apply(fftSizes);
#endif
BENCHMARK(BM_FftInverse_Vocari)->Apply(fftSizes);
#ifdef VOCARI_REF_FFTW3F
BENCHMARK(BM_FftInverse_Fftw)->Apply(fftSizes);
#endif
