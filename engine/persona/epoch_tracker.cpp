/*
 * Estimates pitch from 16-bit samples by comparing the signal with delayed copies of itself. init
 * fixes the lag range and filters the samples, ComputeFeatures lists the likely periods of each
 * frame, runTracking picks one period or none per frame by least total cost, and
 * ResampleAndReturnF0 turns the choices into frequencies. Each step reads what the one before left
 * in the members, so the order matters, and false means there is nothing usable. The hop is a
 * fixed 160 samples, which is 10 ms only at 16 kHz.
 */
#include "engine/persona/epoch_tracker.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kHop = 160;  // 10 ms at 16 kHz
constexpr int kMostCandidates = 6;
constexpr float kCandidateFloor = 0.3f;
constexpr float kLagBias = 0.2f;    // prefers the shortest period of equal correlation
constexpr float kJumpCost = 0.4f;   // per octave between voiced frames
constexpr float kVoicingChangeCost = 0.15f;
constexpr float kSilenceRatio = 1e-4f;  // frames this far below the loudest are unvoiced

}  // namespace

bool EpochTracker::init(const int16_t* samples, int32_t count, float sampleRate, float minF0, float maxF0,
                        bool highPass, bool) {
    if (!samples || count < 1 || sampleRate <= 0 || minF0 <= 0 || maxF0 <= minF0) return false;
    rate = sampleRate;
    // At 16 kHz with 50 to 1100 Hz, the lags run from 14 to 320 and the window is 320 samples, so
    // at least 642 samples are needed. The floor of 2 keeps the lag below minLag, which the peak
    // test reads, at 1 or more.
    minLag = std::max(2, int(std::floor(rate / maxF0)));
    maxLag = int(std::ceil(rate / minF0));
    window = std::max(maxLag, int(0.02f * rate));
    if (count < window + maxLag + 2) return false;
    signal.resize(size_t(count));
    // A first-order high-pass near 40 Hz removes hum and offset that would
    // otherwise lift every correlation.
    const float pole = std::exp(-2.0f * float(M_PI) * 40.0f / rate);
    float previousIn = 0.0f, previousOut = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        const float x = float(samples[i]) / 32768.0f;
        signal[size_t(i)] = highPass ? pole * previousOut + x - previousIn : x;
        previousIn = x;
        previousOut = signal[size_t(i)];
    }
    return true;
}

void EpochTracker::frameCandidates(int frame) {
    const int n = int(signal.size());
    const int centre = frame * kHop + kHop / 2;
    // Frames near either end borrow the nearest window that fits. The upper bound leaves room for
    // lag maxLag + 1, whose last read is then exactly the final sample.
    const int start = std::clamp(centre - window / 2, 0, n - window - maxLag - 1);
    const float* x = &signal[size_t(start)];
    double e0 = 0.0;
    for (int j = 0; j < window; ++j) e0 += double(x[j]) * x[j];
    energy[size_t(frame)] = float(e0);
    std::vector<float> nccf(size_t(maxLag + 2), 0.0f);
    double eLag = 0.0;
    for (int j = 0; j < window; ++j) eLag += double(x[minLag - 1 + j]) * x[minLag - 1 + j];
    for (int lag = minLag - 1; lag <= maxLag + 1; ++lag) {
        // The delayed window's energy slides along: one sample enters and one leaves, which saves
        // summing the window again for every lag.
        if (lag > minLag - 1) eLag += double(x[lag + window - 1]) * x[lag + window - 1] - double(x[lag - 1]) * x[lag - 1];
        double cross = 0.0;
        for (int j = 0; j < window; ++j) cross += double(x[j]) * x[j + lag];
        // The floor keeps digital silence from dividing by zero.
        const double denominator = std::sqrt(std::max(e0 * eLag, 1e-20));
        nccf[size_t(lag)] = float(cross / denominator);
    }
    std::vector<Candidate>& found = candidates[size_t(frame)];
    float best = 0.0f;
    for (int lag = minLag; lag <= maxLag; ++lag) {
        const float c = nccf[size_t(lag)];
        best = std::max(best, c);
        if (c < kCandidateFloor || c < nccf[size_t(lag - 1)] || c < nccf[size_t(lag + 1)]) continue;
        // A parabola through the peak and its neighbours places the period between samples.
        const float a = nccf[size_t(lag - 1)], b = c, d = nccf[size_t(lag + 1)];
        const float curve = a - 2.0f * b + d;
        // With neighbours 0.8 and 0.85 around a peak of 0.9, the shift is about +0.17 samples and
        // the score about 0.902. A flat top has no curvature and keeps its whole lag.
        const float shift = curve < 0.0f ? std::clamp(0.5f * (a - d) / curve, -0.5f, 0.5f) : 0.0f;
        found.push_back({float(lag) + shift, std::min(1.0f, b - 0.25f * (a - d) * shift)});
    }
    std::sort(found.begin(), found.end(), [](const Candidate& p, const Candidate& q) { return p.score > q.score; });
    if (found.size() > size_t(kMostCandidates)) found.resize(kMostCandidates);
    bestScore[size_t(frame)] = best;
}

bool EpochTracker::ComputeFeatures() {
    if (signal.empty()) return false;
    const int frames = int(signal.size()) / kHop;
    candidates.assign(size_t(frames), {});
    bestScore.assign(size_t(frames), 0.0f);
    energy.assign(size_t(frames), 0.0f);
    for (int f = 0; f < frames; ++f) frameCandidates(f);
    const float loudest = frames > 0 ? *std::max_element(energy.begin(), energy.end()) : 0.0f;
    // Clearing the candidates leaves unvoiced as the frame's only state. An entirely silent signal
    // lands here too, as the comparison includes equality.
    for (int f = 0; f < frames; ++f)
        if (energy[size_t(f)] <= loudest * kSilenceRatio) candidates[size_t(f)].clear();
    return frames > 0;
}

// Keeps, for each state of each frame, the cheapest total cost of reaching it and the state it
// came from, then walks back from the cheapest final state.
bool EpochTracker::runTracking() {
    const int frames = int(candidates.size());
    if (frames == 0) return false;
    // State 0 is unvoiced; state k > 0 is candidate k - 1.
    std::vector<std::vector<float>> cost(static_cast<size_t>(frames));
    std::vector<std::vector<int>> from(static_cast<size_t>(frames));
    auto localCost = [&](int f, int state) {
        // Strong correlation makes silence dearer: at a best score of 0.9 and the default cost,
        // unvoiced costs 0.925, while a candidate of score 0.9 at half of maxLag costs 0.2.
        if (state == 0) return 0.5f * unvoicedCost + bestScore[size_t(f)] - 0.45f;
        const Candidate& c = candidates[size_t(f)][size_t(state - 1)];
        return 1.0f - c.score + kLagBias * c.lag / float(maxLag);
    };
    for (int f = 0; f < frames; ++f) {
        const int states = int(candidates[size_t(f)].size()) + 1;
        cost[size_t(f)].assign(size_t(states), 0.0f);
        from[size_t(f)].assign(size_t(states), 0);
        for (int s = 0; s < states; ++s) {
            float best = 0.0f;
            int bestFrom = 0;
            if (f > 0) {
                best = 1e30f;
                for (int p = 0; p < int(cost[size_t(f - 1)].size()); ++p) {
                    float step = 0.0f;
                    if ((p == 0) != (s == 0)) {
                        step = kVoicingChangeCost;
                    } else if (s > 0) {
                        const float ratio = candidates[size_t(f)][size_t(s - 1)].lag / candidates[size_t(f - 1)][size_t(p - 1)].lag;
                        // The logarithm charges rises and falls alike: doubling or halving the
                        // period costs 0.4.
                        step = kJumpCost * std::fabs(std::log2(ratio));
                    }
                    if (cost[size_t(f - 1)][size_t(p)] + step < best) {
                        best = cost[size_t(f - 1)][size_t(p)] + step;
                        bestFrom = p;
                    }
                }
            }
            cost[size_t(f)][size_t(s)] = best + localCost(f, s);
            from[size_t(f)][size_t(s)] = bestFrom;
        }
    }
    path.assign(size_t(frames), -1);
    const std::vector<float>& last = cost[size_t(frames - 1)];
    int state = int(std::min_element(last.begin(), last.end()) - last.begin());
    for (int f = frames - 1; f >= 0; --f) {
        path[size_t(f)] = state - 1;
        state = from[size_t(f)][size_t(state)];
    }
    return true;
}

bool EpochTracker::ResampleAndReturnF0(float interval, std::vector<float>* f0, std::vector<float>* correlations) {
    // Nothing is interpolated, so the interval has to match the hop to within half a sample: 0.01
    // s at 16 kHz.
    if (!f0 || !correlations || path.empty() || std::fabs(interval * rate - float(kHop)) > 0.5f) return false;
    f0->clear();
    correlations->clear();
    for (size_t f = 0; f < path.size(); ++f) {
        const int chosen = path[f];
        f0->push_back(chosen < 0 ? 0.0f : rate / candidates[f][size_t(chosen)].lag);
        // An unvoiced frame still reports its highest correlation, beside an f0 of 0.
        correlations->push_back(chosen < 0 ? bestScore[f] : candidates[f][size_t(chosen)].score);
    }
    return true;
}
