#pragma once
// A converter whose block times the test scripts, on a check clock the test
// owns: each push moves the clock on by the next scripted time (the last one
// repeats), so real-time verdicts come out the same on any machine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/persona/real_time_verdict.h"
#include "tests/support/silent_rvc_stream.h"

inline int64_t scriptedCheckNowNs = 0;

// Puts the check on the scripted clock while it lives.
class ScriptedCheckClock {
public:
    ScriptedCheckClock() {
        scriptedCheckNowNs = 1'000'000'000;
        previous = replaceRealTimeCheckClock(
            {[] { return scriptedCheckNowNs; }, [](int64_t until) { scriptedCheckNowNs = until; }});
    }
    ~ScriptedCheckClock() { replaceRealTimeCheckClock(previous); }
    ScriptedCheckClock(const ScriptedCheckClock&) = delete;
    ScriptedCheckClock& operator=(const ScriptedCheckClock&) = delete;

private:
    RealTimeCheckClock previous;
};

class ScriptedRvcStream : public SilentRvcStream {
public:
    explicit ScriptedRvcStream(std::vector<double> ms, int block = 960) : blockMs(std::move(ms)), block(block) {}
    void push(const float* samples, int count) override {
        pushedSamples.insert(pushedSamples.end(), samples, samples + count);
        const double ms = blockMs[std::min(pushes, blockMs.size() - 1)];
        ++pushes;
        scriptedCheckNowNs += int64_t(std::llround(ms * 1e6));
        if (throwAt == pushes) throw std::runtime_error("conversion threw");
    }
    int blockSamples16k() const override { return block; }
    void reset() override { ++resets; }

    std::vector<double> blockMs;
    int block;
    size_t pushes = 0;
    size_t throwAt = 0;
    int resets = 0;
    std::vector<float> pushedSamples;
};
