// A client shifts a voice an octave up through the built engine: the simulated
// USB mic (the machine's voiced signal) feeds channel 0, whose rack gets a
// pitch shifter over the wire, and channel 1, left dry as the reference; the
// test records both buses from the driver's lanes at the same positions.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp/pitch/pitch_shifter_node.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/pitch_estimate.h"
#include "tests/support/ws_test_client.h"

namespace {

const std::string kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr size_t kRate = 48000;
// Pitch windows of the shifted voice the octave is judged on.
constexpr size_t kOctaveWindows = 30;

// The left samples of bus lanes 0 and 1 from one starting lane position, so
// index k of both is the same moment on the driver's clock.
class TwoBusRecorder {
public:
    bool begin() {
        mapping = DriverMapping::open(false);  // held, so each read does not map the lanes afresh
        uint32_t got = 0;
        position[0] = kLaneWritePosition;
        if (!readDriverLane(LaneKind::Bus, 0, position[0], nullptr, 0, got)) return false;
        position[1] = position[0];
        origin = position[0];
        return lostOnBuses(lostBytes);
    }
    // Reads whatever the lanes hold up to now. Audio the driver reports
    // dropping or filling on either bus meanwhile (it came too late: a loaded
    // machine, whatever the engine did) marks what was read around it as lost.
    void poll() {
        const size_t from = left[0].size();
        for (uint32_t bus = 0; bus < 2; ++bus) {
            for (;;) {
                uint32_t got = 0;
                if (!readDriverLane(LaneKind::Bus, bus, position[bus], chunk.data(), 4800, got) || got == 0) break;
                for (uint32_t k = 0; k < got; ++k) left[bus].push_back(chunk[2 * k]);
            }
        }
        uint64_t lostNow = 0;
        if (!lostOnBuses(lostNow)) return;
        if (lostNow > lostBytes) lost.push_back({from > kLossMargin ? from - kLossMargin : 0, left[0].size() + kLossMargin});
        lostBytes = lostNow;
    }
    void recordFor(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            poll();
        }
        poll();
    }
    // The index the driver clock has reached now.
    size_t now() const { return size_t((driverLanePositionAt(qpcNow()) - origin) / kLaneFrameBytes); }
    size_t length() const { return std::min(left[0].size(), left[1].size()); }

    std::vector<float> left[2];
    // Index ranges around audio the driver reported lost on either bus.
    std::vector<std::pair<size_t, size_t>> lost;

private:
    static bool lostOnBuses(uint64_t& bytes) {
        bytes = 0;
        for (uint32_t bus = 0; bus < 2; ++bus) {
            LaneStatus status;
            if (!driverLaneStatus(LaneKind::Bus, bus, status)) return false;
            bytes += status.lateDropBytes + status.gapBytes;
        }
        return true;
    }
    // The driver places audio by its due time, so a loss lands within a few
    // passes of what was read when it was counted.
    static constexpr size_t kLossMargin = 4800;
    uint64_t lostBytes = 0;
    std::shared_ptr<DriverMapping> mapping;
    uint64_t origin = 0;
    uint64_t position[2] = {};
    std::vector<float> chunk = std::vector<float>(2 * 4800);
};

// Frames by which `late` trails `early` in [from, to): the lag (minLag..maxLag)
// of the largest normalised correlation.
long lagOf(const std::vector<float>& late, const std::vector<float>& early, size_t from, size_t to, long minLag,
           long maxLag, double* score = nullptr) {
    long best = 0;
    double bestScore = -2.0;
    for (long lag = minLag; lag <= maxLag; ++lag) {
        if (lag > long(from) || long(to) - lag > long(early.size())) continue;
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (size_t i = from; i < to; ++i) {
            const double x = late[i], y = early[i - size_t(lag)];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double s = xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
        if (s > bestScore) {
            bestScore = s;
            best = lag;
        }
    }
    if (score) *score = bestScore;
    return best;
}

// Fundamentals of `wet` over [from, to) against those of `dry` `lag` frames
// earlier, window by window: the median of their ratios and the share of
// windows within 2 % of `expected`. Windows on either side that touch audio
// the driver reported lost are left out.
struct PitchRatio {
    double median = 0.0, closeShare = 0.0;
    size_t windows = 0;
};
PitchRatio pitchRatio(const std::vector<float>& wet, const std::vector<float>& dry, size_t from, size_t to, long lag,
                      double expected, const std::vector<std::pair<size_t, size_t>>& lost = {}) {
    auto touchesLoss = [&](size_t begin) {
        for (const auto& [b, e] : lost)
            if (begin < e && begin + 2048 > b) return true;
        return false;
    };
    std::vector<double> ratios;
    size_t close = 0;
    for (size_t at = from; at + 2048 <= to; at += 1024) {
        const long source = long(at) - lag;
        if (source < 0 || size_t(source) + 2048 > dry.size()) continue;
        if (touchesLoss(at) || touchesLoss(size_t(source))) continue;
        const double fw = estimatePitchHz(wet.data() + at, 2048, int(kRate));
        const double fd = estimatePitchHz(dry.data() + source, 2048, int(kRate));
        if (fw <= 0.0 || fd <= 0.0) continue;
        ratios.push_back(fw / fd);
        close += std::fabs(fw / fd / expected - 1.0) < 0.02;
    }
    PitchRatio r;
    r.windows = ratios.size();
    if (ratios.empty()) return r;
    std::nth_element(ratios.begin(), ratios.begin() + long(ratios.size() / 2), ratios.end());
    r.median = ratios[ratios.size() / 2];
    r.closeShare = double(close) / double(ratios.size());
    return r;
}

// The median of the lags of 0.2 s windows over [from, to) that correlate
// clearly. Two channels of the engine are not held in step with each other,
// so their offset wanders by a few milliseconds; the median follows the part
// the rack adds.
long medianLag(const std::vector<float>& late, const std::vector<float>& early, size_t from, size_t to, long minLag,
               long maxLag) {
    std::vector<long> lags;
    for (size_t at = from; at + 9600 <= to; at += 9600) {
        double score = 0.0;
        const long lag = lagOf(late, early, at, at + 9600, minLag, maxLag, &score);
        if (score > 0.8) lags.push_back(lag);
    }
    if (lags.empty()) return std::numeric_limits<long>::min();
    std::nth_element(lags.begin(), lags.begin() + long(lags.size() / 2), lags.end());
    return lags[lags.size() / 2];
}

// The largest step between neighbouring samples of [from, to), leaving out
// the ranges in `skip`.
float largestStep(const std::vector<float>& x, size_t from, size_t to,
                  const std::vector<std::pair<size_t, size_t>>& skip = {}) {
    auto skipped = [&](size_t i) {
        for (const auto& [begin, end] : skip)
            if (i >= begin && i < end) return true;
        return false;
    };
    float step = 0.0f;
    for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
        if (!skipped(i) && !skipped(i - 1)) step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

// The pitch shifter's latency at 48 kHz with its default quality, as the
// engine's node reports it once it has run.
int shifterLatency() {
    PitchShifterNode node(1);
    node.prepare(int(kRate));
    node.setParameter(PitchShifterNode::kPitch, 12.0f);
    std::vector<float> block(2 * 480, 0.0f);
    node.process(block.data(), 480, 2, int(kRate));
    return node.latencySamples(int(kRate));
}

class PitchOverTheWire : public testing::Test {
protected:
    void SetUp() override { setenv("VOCARI_SIM_ROOT", engine.env()["VOCARI_SIM_ROOT"].c_str(), 1); }
    void TearDown() override {
        releaseDriverSharedMemory();
        unsetenv("VOCARI_SIM_ROOT");
    }
    EngineFixture engine;
};

TEST_F(PitchOverTheWire, AnOctaveUpThenTheDelayedInputWhenBypassedThenTheDryInputWithoutAClick) {
    auto engineProcess = engine.startListening();
    ASSERT_TRUE(engineProcess);
    ChildProcess& child = *engineProcess;
    WsTestClient client;
    ASSERT_TRUE(client.open(9001));
    for (const std::string& request :
         {R"({"type":"set_input","channel":0,"deviceId":")" + kUsbMic + R"("})",
          R"({"type":"set_input","channel":1,"deviceId":")" + kUsbMic + R"("})",
          R"({"type":"set_output","strip":0,"deviceId":")" + kSpeakers + R"("})",
          std::string(R"({"type":"set_route","channel":0,"strip":6,"enabled":true})"),
          std::string(R"({"type":"set_route","channel":0,"strip":0,"enabled":true})"),
          std::string(R"({"type":"set_route","channel":1,"strip":7,"enabled":true})")})
        ASSERT_TRUE(client.sendText(request));

    TwoBusRecorder rec;
    ASSERT_TRUE(rec.begin());
    // Both buses carry the voice before the rack changes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    auto carries = [&](int bus) {
        const std::vector<float>& x = rec.left[bus];
        return x.size() > kRate / 2 && largestStep(x, x.size() - kRate / 2, x.size()) > 0.005f;
    };
    while (!(carries(0) && carries(1)) && std::chrono::steady_clock::now() < deadline) rec.recordFor(0.1);
    ASSERT_TRUE(carries(0) && carries(1)) << child.out() << child.err();
    rec.recordFor(0.3);

    const size_t shifted = rec.now();
    const int latency = shifterLatency();
    ASSERT_GT(latency, 0);
    const size_t steadyAfter = kRate / 2;
    ASSERT_TRUE(client.sendText(R"({"type":"dsp_add_node","channel":0,"nodeId":1,"nodeType":15})"));
    ASSERT_TRUE(client.sendText(R"({"type":"dsp_set_param","channel":0,"nodeId":1,"paramIdx":0,"value":12})"));
    // Shifted until the recording holds the windows the octave is judged on:
    // two seconds of an engine that keeps up, longer for one that loses audio
    // on a machine too slow for it (a sanitizer build, say).
    const auto shiftedWindows = [&] {
        const size_t from = shifted + steadyAfter + size_t(latency);
        return pitchRatio(rec.left[0], rec.left[1], from, std::max(from, rec.length()), 0, 2.0, rec.lost).windows;
    };
    rec.recordFor(2.0);
    // (Counted at lag 0, the judged count at the bypass lag may differ by a few windows.)
    for (int extra = 0; shiftedWindows() <= kOctaveWindows + 10 && extra < 40; ++extra) rec.recordFor(0.5);
    const size_t bypassed = rec.now();
    ASSERT_TRUE(client.sendText(R"({"type":"dsp_bypass_node","channel":0,"nodeId":1,"bypassed":true})"));
    rec.recordFor(1.5);
    const size_t removed = rec.now();
    ASSERT_TRUE(client.sendText(R"({"type":"dsp_remove_node","channel":0,"nodeId":1})"));
    // At least 1.2 s of the dry channel again, however far the engine's
    // writes trail the driver's clock on a slow machine.
    rec.recordFor(1.2);
    for (int extra = 0; rec.length() <= removed + kRate * 6 / 5 && extra < 40; ++extra) rec.recordFor(0.5);
    const size_t end = rec.length();
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait());
    ASSERT_GT(end, removed + kRate);

    const std::vector<float>& wet = rec.left[0];
    const std::vector<float>& dry = rec.left[1];

    // Bypassed, the channel gives its input back, delayed by the node's
    // latency; removed, without that delay. Two channels on one mic are not
    // held in step with each other (each capture's drift servo and catch-up
    // move its routes on their own, by up to ten milliseconds), so the delay
    // against the dry channel is judged to within 25 ms of the latency.
    const long bypassLag = medianLag(wet, dry, bypassed + steadyAfter, removed, latency - 1200, latency + 1200);
    const long dryLag = medianLag(wet, dry, removed + steadyAfter, end, -1200, 1200);
    ASSERT_NE(bypassLag, std::numeric_limits<long>::min()) << "the bypassed node gives no delayed copy of the input";
    ASSERT_NE(dryLag, std::numeric_limits<long>::min()) << "the channel without its node is not the input";
    EXPECT_NEAR(double(bypassLag - dryLag), double(latency), 1200.0) << bypassLag << " then " << dryLag;
    EXPECT_NEAR(pitchRatio(wet, dry, bypassed + steadyAfter, removed, bypassLag, 1.0, rec.lost).median, 1.0, 0.01);

    // Shifted: twice the fundamental the dry channel had at the same point of the voice.
    const PitchRatio octave =
        pitchRatio(wet, dry, shifted + steadyAfter + size_t(latency), bypassed, bypassLag, 2.0, rec.lost);
    EXPECT_GT(octave.windows, kOctaveWindows);
    EXPECT_NEAR(octave.median, 2.0, 0.02) << "shares within 2 %: " << octave.closeShare;
    // Most windows, not all: audio a loaded machine loses on the way scrambles a few.
    EXPECT_GT(octave.closeShare, 0.6);

    // Removed: the dry input again, and the removal steps no further than the voice itself does.
    EXPECT_NEAR(pitchRatio(wet, dry, removed + steadyAfter, end, dryLag, 1.0, rec.lost).median, 1.0, 0.01);
    const float voiceSlope = largestStep(dry, bypassed + steadyAfter, end);
    // Audio that reached the driver too late leaves a step in the recording
    // whatever the engine did: what the driver reported lost is not judged.
    EXPECT_LE(largestStep(wet, bypassed + steadyAfter, end, rec.lost), voiceSlope * 1.05f + 1e-3f)
        << rec.lost.size() << " stretches the driver reported lost were left out";
}

}  // namespace
