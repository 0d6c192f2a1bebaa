#include "engine/dsp/eq/eq_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/eq/trusted_sample.h"
#include "engine/dsp/primitives/float_lanes.h"

namespace {
constexpr float kGlideSeconds = 0.02f;
constexpr float kMeterReleaseSeconds = 0.01f;
constexpr float kMeterFloor = 1e-9f;  // silence reads -180 dB

float levelDb(float peak) { return 20.0f * std::log10(std::max(peak, kMeterFloor)); }
}  // namespace

EqNode::EqNode(uint32_t id) : DspNode(id) {
    bandList.reserve(kMaxBands);
}

EqBand* EqNode::findBand(int bandId) {
    return findBandWithId(bandList.data(), bandList.data() + bandList.size(), bandId);
}

void EqNode::setBand(int bandId, int bandType, float frequency, float gainDb, float Q) {
    EqBand* band = findBand(bandId);
    const bool fresh = !band;
    if (fresh) {
        if (int(bandList.size()) >= kMaxBands) return;
        band = &bandList.emplace_back();
        band->id = bandId;
    }
    storeBandSettings(*band, fresh, eqBandTypeOrBell(bandType), frequency, gainDb, Q, kRanges);
}

void EqNode::removeBand(int bandId) {
    if (EqBand* band = findBand(bandId)) bandList.erase(bandList.begin() + (band - bandList.data()));
}

void EqNode::retainBands(const int* ids, int count) {
    const int kept = ids ? std::max(count, 0) : 0;
    std::erase_if(bandList, [&](const EqBand& band) { return std::find(ids, ids + kept, band.id) == ids + kept; });
}

void EqNode::setBandParam(int bandId, int which, float value) {
    if (EqBand* band = findBand(bandId)) editBandSetting(*band, which, value, kRanges, eqBandTypeOrBell);
}

void EqNode::setBandEnabled(int bandId, bool enabled) {
    if (EqBand* band = findBand(bandId)) switchBand(*band, enabled);
}

float EqNode::filterSample(int channel, float x) {
    for (EqBand& band : bandList)
        if (band.enabled) x = band.filter.run(channel, x);
    return x;
}

bool EqNode::bandsAtRest(float glideStep) const {
    for (const EqBand& band : bandList)
        if (band.enabled && !band.filter.atRest(band.frequency, band.gainDb, band.q, glideStep)) return false;
    return true;
}

// One pass over the block: samples the filters cannot take are replaced, the
// input is metered and recorded, `filterFrame` turns channels 0 and 1 of a
// frame into the output, which is metered too. The meters run on local copies
// so that writing the audio does not make the compiler reload them.
template <class FilterFrame>
void EqNode::runFrames(float* buf, int frames, int channels, float release, FilterFrame&& filterFrame) {
    const bool stereo = channels >= 2;
    PeakMeter in[2] = {inputMeters[0], inputMeters[1]}, out[2] = {outputMeters[0], outputMeters[1]};
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float left = trustedSample(frame[0], rejectedSamples);
        const float right = stereo ? trustedSample(frame[1], rejectedSamples) : left;
        in[0].feed(left, release);
        in[1].feed(right, release);
        spectrum.push((left + right) * 0.5f);  // the EQ's input, so the spectrum shows what the bands work on
        float y[2] = {left, right};
        filterFrame(y);
        frame[0] = y[0];
        if (stereo) frame[1] = y[1];
        out[0].feed(y[0], release);
        out[1].feed(stereo ? y[1] : y[0], release);
    }
    inputMeters[0] = in[0];
    inputMeters[1] = in[1];
    outputMeters[0] = out[0];
    outputMeters[1] = out[1];
}

// While any band glides, coefficients may change on every sample.
void EqNode::filterGliding(float* buf, int frames, int channels, float glideStep, float sr, float release) {
    const bool stereo = channels >= 2;
    runFrames(buf, frames, channels, release, [&](float* y) {
        for (EqBand& band : bandList)
            if (band.enabled) band.filter.glide(band.bandType, band.frequency, band.gainDb, band.q, glideStep, sr);
        y[0] = filterSample(0, y[0]);
        if (stereo) y[1] = filterSample(1, y[1]);
    });
}

// With every band at rest the coefficients hold for the block, and both
// channels run through each band side by side in one vector, on local copies
// that the compiler keeps apart from the audio it writes.
void EqNode::filterAtRest(float* buf, int frames, int channels, float release) {
    struct Stage {
        FloatLanes b0, b1, b2, a1, a2, z1, z2;
    };
    Stage stages[kMaxBands];
    int count = 0;
    for (const EqBand& band : bandList) {
        if (!band.enabled) continue;
        const GlidingBand& f = band.filter;
        const BiquadCoeffs& c = f.coeffs;
        stages[count++] = {FloatLanes{} + c.b0, FloatLanes{} + c.b1, FloatLanes{} + c.b2, FloatLanes{} + c.a1,
                           FloatLanes{} + c.a2, FloatLanes{f.z1[0], f.z1[1]}, FloatLanes{f.z2[0], f.z2[1]}};
    }
    const bool stereo = channels >= 2;
    runFrames(buf, frames, channels, release, [&](float* y) {
        FloatLanes x = {y[0], stereo ? y[1] : 0.0f};
        for (int k = 0; k < count; ++k) {
            Stage& st = stages[k];
            const FloatLanes out = st.b0 * x + st.z1;  // runBiquad's steps, in its order
            st.z1 = st.b1 * x - st.a1 * out + st.z2;
            st.z2 = st.b2 * x - st.a2 * out;
            x = out;
        }
        y[0] = x[0];
        y[1] = x[1];
    });
    // A mono block leaves the second channel's state as it was.
    const int used = stereo ? 2 : 1;
    count = 0;
    for (EqBand& band : bandList) {
        if (!band.enabled) continue;
        const Stage& st = stages[count++];
        for (int c = 0; c < used; ++c) {
            band.filter.z1[c] = st.z1[c];
            band.filter.z2[c] = st.z2[c];
        }
    }
}

void EqNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (designRate != sr) {
        for (EqBand& band : bandList) band.filter.designed = false;
        designRate = sr;
    }
    const float glideStep = 1.0f - std::exp(-1.0f / (kGlideSeconds * float(sr)));
    const float release = std::exp(-1.0f / (kMeterReleaseSeconds * float(sr)));
    if (bandsAtRest(glideStep))
        filterAtRest(buf, frames, channels, release);
    else
        filterGliding(buf, frames, channels, glideStep, float(sr), release);
    for (EqBand& band : bandList) band.filter.recoverState();
    spectrum.refresh(sr, false);
}

bool EqNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.eqInputLevelDbL = levelDb(inputMeters[0].peak);
    out.eqInputLevelDbR = levelDb(inputMeters[1].peak);
    out.eqOutputLevelDbL = levelDb(outputMeters[0].peak);
    out.eqOutputLevelDbR = levelDb(outputMeters[1].peak);
    std::copy(spectrum.levelsDb.begin(), spectrum.levelsDb.end(), out.eqSpectrumDb);
    return true;
}
