#pragma once
// The saturator's dry/wet mix over a run of interleaved stereo frames once its
// glides rest, with the frame means its analysis rings take. Real-time.

struct SaturatorMix {
    float dryGain, wetGain, outputGain;
};

// In place: each sample becomes outputGain * (dryGain * dry + wetGain * wet),
// the node's per-frame mix bit for bit. Each frame's mean of its two dry
// samples goes to dryMeans[i] and of its two mixed ones (before the output
// gain) to mixedMeans[i].
void mixStereoRun(float* interleaved, const float* wet, int frames, const SaturatorMix& mix, float* dryMeans,
                  float* mixedMeans);
