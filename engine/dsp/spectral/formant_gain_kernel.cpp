/*
 * Works out formant gains eight bands at a time: each band's centre frequency is mapped to a
 * source position, the envelope is interpolated there and divided by the envelope at the band
 * itself. A caller checks formantGainWideAvailable first, since the AVX2 body cannot run on a
 * processor without it, and handles the bands from the returned count upwards itself.
 */
#include "engine/dsp/spectral/formant_gain_kernel.h"
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

bool formantGainWideAvailable() { return __builtin_cpu_supports("avx2"); }

// No fused multiply-adds: each step rounds as the one-band loop's does.
__attribute__((target("avx2"))) int formantGainsWide(const FormantGainRow& row) {
    // With 20 bands n is 16, and gains 16 to 19 are left unwritten.
    const int n = row.bands & ~7;
    const __m256 f = _mm256_set1_ps(row.fftSize), half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps();
    const __m256 transpose = _mm256_set1_ps(row.transpose), tonality = _mm256_set1_ps(row.tonality);
    const __m256 shifted = _mm256_set1_ps((row.transpose - 1.0f) * row.tonality);
    const __m256 formantShift = _mm256_set1_ps((1.0f - row.formant) * row.tonality);
    const __m256 invFormant = _mm256_set1_ps(row.invFormant);
    const __m256 top = _mm256_set1_ps(float(row.bands)), tiny = _mm256_set1_ps(1e-30f);
    const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    for (int b = 0; b < n; b += 8) {
        __m256 freq = _mm256_div_ps(_mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(float(b)), lanes), half), f);
        if (row.followTransposition) {
            // The two branches meet at tonality, where both give transpose * tonality, so the
            // mapping has no jump.
            const __m256 above = _mm256_cmp_ps(freq, tonality, _CMP_GT_OQ);
            freq = _mm256_blendv_ps(_mm256_mul_ps(transpose, freq), _mm256_add_ps(shifted, freq), above);
        }
        __m256 src = _mm256_mul_ps(freq, invFormant);
        src = _mm256_blendv_ps(src, _mm256_add_ps(formantShift, freq), _mm256_cmp_ps(src, tonality, _CMP_GT_OQ));
        __m256 pos = _mm256_sub_ps(_mm256_mul_ps(f, src), half);
        // Taken before the clamp, which would make a negative position look like band 0. The
        // masked gathers then yield 0 for it, and for a NaN, which fails the ordered compare.
        const __m256 inside = _mm256_cmp_ps(pos, zero, _CMP_GE_OQ);
        // At the upper limit the gathers read envelope[bands] and envelope[bands + 1], the two
        // closing zeros, and go no further.
        pos = _mm256_min_ps(_mm256_max_ps(pos, zero), top);
        const __m256 lo = _mm256_floor_ps(pos);
        const __m256i i = _mm256_cvtps_epi32(lo);
        const __m256 e0 = _mm256_mask_i32gather_ps(zero, row.envelope, i, inside, 4);
        const __m256 e1 = _mm256_mask_i32gather_ps(zero, row.envelope + 1, i, inside, 4);
        const __m256 source = _mm256_add_ps(e0, _mm256_mul_ps(_mm256_sub_ps(e1, e0), _mm256_sub_ps(pos, lo)));
        const __m256 own = _mm256_add_ps(_mm256_loadu_ps(row.envelope + b), tiny);
        _mm256_storeu_ps(row.gains + b, _mm256_div_ps(source, own));
    }
    return n;
}
#else
bool formantGainWideAvailable() { return false; }
int formantGainsWide(const FormantGainRow&) { return 0; }
#endif
