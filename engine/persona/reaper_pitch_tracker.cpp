/*
 * Converts float audio at 16 kHz to 16-bit samples, runs the epoch tracker over them and cleans
 * what it returns into one pitch value per 160 samples. track() drives the steps: input that is
 * too short or too quiet, or a tracker that fails, gives an all-zero track of the same length.
 * Only a successful run reaches cleanPitchTrack, so only then does `tail`, the memory between
 * calls, change. The sample and result buffers are members reused by each call, so one tracker
 * must not serve two threads at once.
 */
#include "engine/persona/reaper_pitch_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/persona/epoch_tracker.h"

namespace {
constexpr int kFrame = 160;
constexpr int kShortest = 960;  // 60 ms
}  // namespace

ReaperPitchTracker::ReaperPitchTracker() {
    if (const char* value = std::getenv("VOCARI_REAPER_UVC")) {
        // atof gives 0 for text that is no number, which the range test then rejects, keeping the
        // default.
        const float cost = float(std::atof(value));
        if (cost > 0.1f && cost < 5.0f) unvoicedCost = cost;
    }
}

bool ReaperPitchTracker::runTracker(int count) {
    try {
        EpochTracker tracker;
        tracker.set_unvoiced_cost(unvoicedCost);
        if (!tracker.init(samples16.data(), count, 16000.0f, 50.0f, 600.0f, true, false)) return false;
        if (!tracker.ComputeFeatures() || !tracker.runTracking()) return false;
        f0.clear();
        correlations.clear();
        // The 0.01 s step matches kFrame: 160 samples at 16 kHz.
        return tracker.ResampleAndReturnF0(0.01f, &f0, &correlations);
    } catch (...) {
        f0.clear();
        correlations.clear();
        return false;
    }
}

int ReaperPitchTracker::track(const float* samples, int count, std::vector<float>& out) {
    const int frames = count > 0 ? count / kFrame : 0;
    out.assign(size_t(frames), 0.0f);
    if (!samples || count < kShortest) return frames;
    samples16.resize(size_t(count));
    bool audible = false;
    for (int i = 0; i < count; ++i) {
        const float scaled = samples[i] * 32767.0f;
        // NaN lands on 0: the comparison chain never converts it.
        const float limited = scaled >= 32767.0f ? 32767.0f : scaled <= -32768.0f ? -32768.0f : scaled == scaled ? scaled : 0.0f;
        samples16[size_t(i)] = int16_t(limited);
        // Some sample must exceed 8 steps of 16-bit scale, or the tracker is not run at all.
        audible = audible || samples16[size_t(i)] > 8 || samples16[size_t(i)] < -8;
    }
    if (!audible || !runTracker(count)) {
        std::fill(out.begin(), out.end(), 0.0f);
        return frames;
    }
    cleanPitchTrack(f0, correlations, frames, tail, out);
    return frames;
}

void cleanPitchTrack(const std::vector<float>& f0, const std::vector<float>& correlations, int frames,
                     std::vector<float>& tail, std::vector<float>& out) {
    out.assign(size_t(frames), 0.0f);
    const int returned = int(f0.size());
    for (int i = 0; i < frames; ++i) {
        // Frames past the tracker's last value repeat it.
        const float v = i < returned ? f0[size_t(i)] : returned > 0 ? f0[size_t(returned - 1)] : 0.0f;
        out[size_t(i)] = std::isfinite(v) && v >= 0.0f && v <= 1200.0f ? v : 0.0f;
    }
    auto correlation = [&](int i) { return i < int(correlations.size()) ? correlations[size_t(i)] : 0.0f; };
    // Works left to right on corrected values, so one fix carries into the next comparison. After
    // 100 Hz, a weakly correlated 200 gives down = 1 and is halved to 100; after 200, a 100 gives
    // up = 1 and is doubled.
    for (int i = 1; i < frames; ++i) {
        const float prev = out[size_t(i - 1)], cur = out[size_t(i)];
        if (!(prev > 0 && cur > 0 && (i >= returned || correlation(i) < 0.6f))) continue;
        const float down = cur / (2.0f * prev), up = (2.0f * cur) / prev;
        if (down > 0.8f && down < 1.2f)
            out[size_t(i)] = cur * 0.5f;
        else if (up > 0.8f && up < 1.2f)
            out[size_t(i)] = 2.0f * cur;
    }
    if (frames >= 3) {
        // The median reads this copy, so smoothed values do not feed the next frame. For 100, 180,
        // 110 the sum 390 less 100 and 180 leaves 110.
        const std::vector<float> before = out;
        for (int i = 1; i + 1 < frames; ++i) {
            const float a = before[size_t(i - 1)], b = before[size_t(i)], c = before[size_t(i + 1)];
            if (a > 0 && b > 0 && c > 0) out[size_t(i)] = (a + b + c) - std::min({a, b, c}) - std::max({a, b, c});
        }
    }
    const int k = std::min(frames, 5);
    // The sizes differ on the first call or when a short window changes k; nothing is held then.
    if (int(tail.size()) == k) {
        for (int j = 0; j < k; ++j) {
            const int idx = frames - k + j;
            const float c = idx < returned ? correlation(idx) : 0.0f;
            if (out[size_t(idx)] <= 0 && tail[size_t(j)] > 0 && c > 0.3f) out[size_t(idx)] = tail[size_t(j)];
        }
    }
    // Held values are saved too, so a hold can last over several calls while the correlation stays
    // above 0.3.
    tail.assign(out.end() - k, out.end());
}
