#pragma once
// Our own pitch tracker for the voices' pitch step: normalised cross-correlation
// candidates every 10 ms, chosen by a dynamic-programming pass that weighs
// voicing, correlation strength and pitch continuity. Used one call at a time:
// init, ComputeFeatures, runTracking, then ResampleAndReturnF0.
#include <cstdint>
#include <vector>

class EpochTracker {
public:
    // Higher costs make the tracker call more frames voiced.
    void set_unvoiced_cost(float cost) { unvoicedCost = cost; }
    bool init(const int16_t* samples, int32_t count, float sampleRate, float minF0, float maxF0, bool highPass,
              bool hilbert);
    bool ComputeFeatures();
    bool runTracking();
    // One f0 (Hz, 0 unvoiced) and one correlation per `interval` seconds.
    bool ResampleAndReturnF0(float interval, std::vector<float>* f0, std::vector<float>* correlations);

private:
    struct Candidate {
        float lag;  // refined, in samples
        float score;
    };
    void frameCandidates(int frame);

    float unvoicedCost = 0.95f;
    float rate = 16000.0f;
    int minLag = 0, maxLag = 0, window = 0;
    std::vector<float> signal;
    std::vector<std::vector<Candidate>> candidates;  // per 10 ms frame
    std::vector<float> bestScore;                    // per frame, the highest correlation
    std::vector<float> energy;                       // per frame
    std::vector<int> path;                           // chosen candidate per frame, -1 unvoiced
};
