// Stretchers run side by side: the harmonizer's voices hear the same input
// through stretchers configured alike, so their blocks start, pace their
// steps and reach each slice of the phase lock at the same samples. The lock
// is a serial chain from band to band; walked one stretcher at a time, the
// processor waits on each band's division and root, and walked together the
// chains of the others fill that wait.
#include <algorithm>

#include "engine/dsp/spectral/spectral_stretcher.h"

bool SpectralStretcher::keepsStepWith(const SpectralStretcher& o) const {
    const BlockProgress& a = block;
    const BlockProgress& b = o.block;
    return splitComputation && o.splitComputation && channels_ == o.channels_ && bands_ == o.bands_ &&
           intervalSamples_ == o.intervalSamples_ && blockSamples_ == o.blockSamples_ && !idling && !o.idling &&
           silenceCounter == o.silenceCounter && silenceFirst == o.silenceFirst &&
           prevInputOffset == o.prevInputOffset && a.samplesSinceLast == b.samplesSinceLast;
}

void SpectralStretcher::processTogether(SpectralStretcher* const* group, int count, const float* const* inputs,
                                        int samples, float* const* const* outputs) {
    bool together = count >= 2 && count <= kMaxTogether;
    for (int v = 1; together && v < count; ++v) together = group[0]->keepsStepWith(*group[v]);
    if (!together) {
        for (int v = 0; v < count; ++v) group[v]->process(inputs, samples, outputs[v], samples);
        return;
    }
    // In step, every member takes the same branch here and cuts the same runs.
    int copied[kMaxTogether] = {};
    bool working = true;
    for (int v = 0; v < count; ++v)
        working = group[v]->beginProcess(inputs, samples, outputs[v], samples, copied[v]) && working;
    if (!working) return;
    uint64_t targets[kMaxTogether] = {};
    for (int outputIndex = 0; outputIndex < samples;) {
        int run = 0;
        for (int v = 0; v < count; ++v) run = group[v]->startRun(inputs, outputIndex, samples, samples, copied[v]);
        for (int r = 0; r < run; ++r) {
            for (int v = 0; v < count; ++v) targets[v] = group[v]->stepTarget();
            advanceTogether(group, count, targets);
            for (int v = 0; v < count; ++v) group[v]->block.samplesSinceLast += 1;
        }
        for (int v = 0; v < count; ++v) group[v]->readOutputRun(outputs[v], outputIndex, run);
        outputIndex += run;
    }
    for (int v = 0; v < count; ++v) group[v]->endProcess(inputs, samples, copied[v]);
}

void SpectralStretcher::advanceTogether(SpectralStretcher* const* group, int count, const uint64_t* targets) {
    // Each member runs its own steps in its own order; only a lock slice that
    // every member has due next is run jointly. Members whose blocks differ
    // (one not transposing has fewer steps) reach their slices apart and run
    // them alone.
    for (;;) {
        int due = 0, slice = -1;
        bool sameSlice = true;
        for (int v = 0; v < count; ++v) {
            SpectralStretcher& s = *group[v];
            while (s.block.step < targets[v] && s.lockSliceOf(int(s.block.step)) < 0) {
                s.runBlockStep(int(s.block.step));
                ++s.block.step;
            }
            if (s.block.step >= targets[v]) continue;
            const int k = s.lockSliceOf(int(s.block.step));
            sameSlice = sameSlice && (slice < 0 || k == slice);
            slice = k;
            ++due;
        }
        if (due == 0) return;
        if (due == count && sameSlice) {
            lockTogether(group, count, slice);
            for (int v = 0; v < count; ++v) {
                group[v]->finishLockSlice(slice);
                ++group[v]->block.step;
            }
            continue;
        }
        for (int v = 0; v < count; ++v) {
            SpectralStretcher& s = *group[v];
            if (s.block.step >= targets[v]) continue;
            s.runBlockStep(int(s.block.step));
            ++s.block.step;
        }
    }
}
