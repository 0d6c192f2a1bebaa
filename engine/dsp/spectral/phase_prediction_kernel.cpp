/*
 * Predicts mapped bands eight at a time with AVX2 and FMA; other builds get stubs that do nothing.
 * Each pass interpolates the two input records around a band's mapped position, multiplies the
 * band's stored output by the input's phase change, then rotates it by an angle put through
 * sinCos. The availability check has to come before the prediction call, whose result tells the
 * caller where its one-at-a-time bands begin.
 */
#include "engine/dsp/spectral/phase_prediction_kernel.h"
// The stretcher's prediction step is one of its two largest per-band costs,
// and the harmonizer pays it for every voice.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace {

constexpr int kBandFloats = 7;
constexpr int kPredictionFloats = 3;

#define WIDE __attribute__((target("avx2,fma")))

// sin and cos of every lane to about 1e-7: the angle is brought to within a
// quarter turn of a multiple of pi/2 in three exact steps, then two short
// polynomials take over and the quadrant picks and signs them.
WIDE inline void sinCos(__m256 x, __m256& s, __m256& c) {
    const __m256 quadrant = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.63661977236f)),
                                            _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The three constants add up to pi/2, largest first. Subtracting a single float pi/2 instead
    // would leave an error that grows with the quadrant number.
    __m256 r = _mm256_fnmadd_ps(quadrant, _mm256_set1_ps(1.5703125f), x);
    r = _mm256_fnmadd_ps(quadrant, _mm256_set1_ps(4.837512969970703125e-4f), r);
    r = _mm256_fnmadd_ps(quadrant, _mm256_set1_ps(7.54978995489188216e-8f), r);
    const __m256 r2 = _mm256_mul_ps(r, r);
    __m256 ps = _mm256_set1_ps(-1.9515295891e-4f);
    ps = _mm256_fmadd_ps(ps, r2, _mm256_set1_ps(8.3321608736e-3f));
    ps = _mm256_fmadd_ps(ps, r2, _mm256_set1_ps(-1.6666654611e-1f));
    ps = _mm256_fmadd_ps(_mm256_mul_ps(ps, r2), r, r);
    __m256 pc = _mm256_set1_ps(2.443315711809948e-5f);
    pc = _mm256_fmadd_ps(pc, r2, _mm256_set1_ps(-1.388731625493765e-3f));
    pc = _mm256_fmadd_ps(pc, r2, _mm256_set1_ps(4.166664568298827e-2f));
    pc = _mm256_fmadd_ps(_mm256_mul_ps(pc, r2), r2, _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), r2, _mm256_set1_ps(1.0f)));
    const __m256i q = _mm256_cvtps_epi32(quadrant);
    // Odd quadrants exchange sine and cosine. For x = 2.0 the quadrant is 1 and r about 0.429, so
    // sin takes the cosine polynomial, 0.909, and cos the sine one, 0.416, which cosSign then
    // turns into -0.416.
    const __m256 swap = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(q, _mm256_set1_epi32(1)),
                                                               _mm256_set1_epi32(1)));
    const __m256 sinPart = _mm256_blendv_ps(ps, pc, swap);
    const __m256 cosPart = _mm256_blendv_ps(pc, ps, swap);
    // sin is negated in quadrants 2 and 3, cos in quadrants 1 and 2.
    const __m256i sinSign = _mm256_slli_epi32(_mm256_and_si256(q, _mm256_set1_epi32(2)), 30);
    // Shifting bit 1 up by 30 puts it on the float's sign bit, so the xor below negates just those
    // lanes.
    const __m256i cosSign = _mm256_slli_epi32(_mm256_and_si256(_mm256_add_epi32(q, _mm256_set1_epi32(1)),
                                                                _mm256_set1_epi32(2)), 30);
    s = _mm256_xor_ps(sinPart, _mm256_castsi256_ps(sinSign));
    c = _mm256_xor_ps(cosPart, _mm256_castsi256_ps(cosSign));
}

// A lane whose mask is clear is not loaded and yields zero, so its index may lie outside the
// array. The index counts floats; the scale of 4 is their size in bytes.
WIDE inline __m256 gather(const float* base, __m256i index, __m256 mask) {
    return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, index, mask, 4);
}

}  // namespace

bool phasePredictionWideAvailable() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

// Writing in place works because a band reads floats 0 to 3 and 6 of other records, but output,
// floats 4 and 5, only from its own.
WIDE int predictMappedBandsWide(const PhasePredictionRow& row) {
    const int n = row.count & ~7;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i count = _mm256_set1_epi32(row.count);
    const __m256i minusOne = _mm256_set1_epi32(-1);
    const __m256 zero = _mm256_setzero_ps(), tiny = _mm256_set1_ps(1e-15f), one = _mm256_set1_ps(1.0f);
    const __m256 step = _mm256_set1_ps(row.phaseStep);
    const __m256 turnRe = _mm256_set1_ps(row.turnRe), turnIm = _mm256_set1_ps(row.turnIm);
    alignas(32) float energy[8], inRe[8], inIm[8], outRe[8], outIm[8];
    for (int b = 0; b < n; b += 8) {
        const __m256i band = _mm256_add_epi32(_mm256_set1_epi32(b), lanes);
        const __m256i mapIndex = _mm256_slli_epi32(band, 1);
        const __m256 inputBin = _mm256_i32gather_ps(row.map, mapIndex, 4);
        const __m256 freqGrad = _mm256_i32gather_ps(row.map + 1, mapIndex, 4);
        // Floor keeps frac from going negative below zero: -0.25 gives lo -1 and frac 0.75, where
        // truncation would give 0 and -0.25.
        const __m256 lo = _mm256_floor_ps(inputBin);
        const __m256 frac = _mm256_sub_ps(inputBin, lo);
        const __m256i i = _mm256_cvtps_epi32(lo);
        const __m256i i1 = _mm256_add_epi32(i, _mm256_set1_epi32(1));
        // Each neighbour is tested by itself, so the row's edges blend with zero: with count 1024,
        // position 1023.5 takes half of record 1023 and nothing from 1024.
        const __m256 belowOk = _mm256_castsi256_ps(
            _mm256_and_si256(_mm256_cmpgt_epi32(i, minusOne), _mm256_cmpgt_epi32(count, i)));
        const __m256 aboveOk = _mm256_castsi256_ps(
            _mm256_and_si256(_mm256_cmpgt_epi32(i1, minusOne), _mm256_cmpgt_epi32(count, i1)));
        const __m256i belowAt = _mm256_mullo_epi32(i, _mm256_set1_epi32(kBandFloats));
        const __m256i aboveAt = _mm256_add_epi32(belowAt, _mm256_set1_epi32(kBandFloats));

        const __m256 eLo = gather(row.bands + 6, belowAt, belowOk), eHi = gather(row.bands + 6, aboveAt, aboveOk);
        const __m256 newEnergy =
            _mm256_mul_ps(_mm256_fmadd_ps(_mm256_sub_ps(eHi, eLo), frac, eLo), _mm256_max_ps(freqGrad, zero));
        const __m256i predAt = _mm256_mullo_epi32(band, _mm256_set1_epi32(kPredictionFloats));
        // Has to be read before the loop at the end overwrites this slot with newEnergy.
        const __m256 oldEnergy = _mm256_i32gather_ps(row.predictions, predAt, 4);

        const __m256 inLoRe = gather(row.bands, belowAt, belowOk), inLoIm = gather(row.bands + 1, belowAt, belowOk);
        const __m256 inHiRe = gather(row.bands, aboveAt, aboveOk), inHiIm = gather(row.bands + 1, aboveAt, aboveOk);
        const __m256 pRe = _mm256_fmadd_ps(_mm256_sub_ps(inHiRe, inLoRe), frac, inLoRe);
        const __m256 pIm = _mm256_fmadd_ps(_mm256_sub_ps(inHiIm, inLoIm), frac, inLoIm);

        // The upper record's previous input turned back by one band's step,
        // then interpolated with the lower one.
        const __m256 prLoRe = gather(row.bands + 2, belowAt, belowOk);
        const __m256 prLoIm = gather(row.bands + 3, belowAt, belowOk);
        const __m256 prHiRe0 = gather(row.bands + 2, aboveAt, aboveOk);
        const __m256 prHiIm0 = gather(row.bands + 3, aboveAt, aboveOk);
        const __m256 prHiRe = _mm256_fmsub_ps(prHiRe0, turnRe, _mm256_mul_ps(prHiIm0, turnIm));
        const __m256 prHiIm = _mm256_fmadd_ps(prHiRe0, turnIm, _mm256_mul_ps(prHiIm0, turnRe));
        const __m256 prevRe = _mm256_fmadd_ps(_mm256_sub_ps(prHiRe, prLoRe), frac, prLoRe);
        const __m256 prevIm = _mm256_fmadd_ps(_mm256_sub_ps(prHiIm, prLoIm), frac, prLoIm);

        // The input's phase change since the previous block, over the energy.
        const __m256 qRe = _mm256_fmadd_ps(pRe, prevRe, _mm256_mul_ps(pIm, prevIm));
        // The input times the conjugate of the previous one, so their angles subtract: an input of
        // i after a previous 1 gives q = i, a quarter turn forward.
        const __m256 qIm = _mm256_fmsub_ps(pIm, prevRe, _mm256_mul_ps(pRe, prevIm));
        // Without tiny, a band with no energy before or now would multiply zero by infinity, and
        // the NaN would stay in the output that the next call reads back.
        const __m256 inv = _mm256_div_ps(one, _mm256_add_ps(_mm256_max_ps(newEnergy, oldEnergy), tiny));
        const __m256i outAt = _mm256_add_epi32(_mm256_mullo_epi32(band, _mm256_set1_epi32(kBandFloats)),
                                               _mm256_set1_epi32(4));
        const __m256 oRe = _mm256_i32gather_ps(row.bands, outAt, 4);
        const __m256 oIm = _mm256_i32gather_ps(row.bands + 1, outAt, 4);
        const __m256 aRe = _mm256_mul_ps(_mm256_fmsub_ps(oRe, qRe, _mm256_mul_ps(oIm, qIm)), inv);
        const __m256 aIm = _mm256_mul_ps(_mm256_fmadd_ps(oRe, qIm, _mm256_mul_ps(oIm, qRe)), inv);

        // Turned as the band's partial moves.
        const __m256 offset = _mm256_loadu_ps(row.anchorOffset + b);
        // Counts whole bands from lo, not from the fractional position: lo 10 for band 13 with
        // offset 0 gives -3 steps.
        const __m256 angle =
            _mm256_mul_ps(_mm256_sub_ps(_mm256_sub_ps(lo, _mm256_cvtepi32_ps(band)), offset), step);
        __m256 s, c;
        sinCos(angle, s, c);
        _mm256_store_ps(outRe, _mm256_fmsub_ps(aRe, c, _mm256_mul_ps(aIm, s)));
        _mm256_store_ps(outIm, _mm256_fmadd_ps(aRe, s, _mm256_mul_ps(aIm, c)));
        _mm256_store_ps(energy, newEnergy);
        _mm256_store_ps(inRe, pRe);
        _mm256_store_ps(inIm, pIm);
        // AVX2 can gather but not scatter, so the lanes are written one record at a time, leaving
        // each band's inputs and inputEnergy alone.
        for (int k = 0; k < 8; ++k) {
            float* p = row.predictions + size_t(b + k) * kPredictionFloats;
            p[0] = energy[k];
            p[1] = inRe[k];
            p[2] = inIm[k];
            float* o = row.bands + size_t(b + k) * kBandFloats + 4;
            o[0] = outRe[k];
            o[1] = outIm[k];
        }
    }
    return n;
}
#else
bool phasePredictionWideAvailable() { return false; }
int predictMappedBandsWide(const PhasePredictionRow&) { return 0; }
#endif
