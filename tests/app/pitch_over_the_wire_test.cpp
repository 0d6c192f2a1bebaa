// A client shifts a voice an octave up through an engine and its server in
// this process: the simulated USB mic (the machine's voiced signal) feeds
// channel 0, whose rack gets a pitch shifter over the wire, and channel 1,
// left dry as the reference; the test records both buses from the driver's
// lanes at the same positions. The process runs on the manual counter, so
// every pass is on time and every run hears the same audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/dsp/pitch/pitch_shifter_node.h"
#include "engine/server/engine_server.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/pitch_estimate.h"
#include "tests/support/ws_test_client.h"

namespace pitch_over_the_wire_test {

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
        return lostOnBuses(lostAtBegin);
    }
    // Reads whatever the lanes hold up to now.
    void poll() {
        for (uint32_t bus = 0; bus < 2; ++bus) {
            for (;;) {
                uint32_t got = 0;
                if (!readDriverLane(LaneKind::Bus, bus, position[bus], chunk.data(), 4800, got) || got == 0) break;
                for (uint32_t k = 0; k < got; ++k) left[bus].push_back(chunk[2 * k]);
            }
        }
    }
    // Bytes the driver dropped as late or filled as gaps on either bus since begin().
    uint64_t lostSinceBegin() const {
        uint64_t now = 0;
        return lostOnBuses(now) ? now - lostAtBegin : std::numeric_limits<uint64_t>::max();
    }
    // The index the driver clock has reached now.
    size_t now() const { return size_t((driverLanePositionAt(qpcNow()) - origin) / kLaneFrameBytes); }
    size_t length() const { return std::min(left[0].size(), left[1].size()); }

    std::vector<float> left[2];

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
    uint64_t lostAtBegin = 0;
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
// windows within 2 % of `expected`.
struct PitchRatio {
    double median = 0.0, closeShare = 0.0;
    size_t windows = 0;
};
PitchRatio pitchRatio(const std::vector<float>& wet, const std::vector<float>& dry, size_t from, size_t to, long lag,
                      double expected) {
    std::vector<double> ratios;
    size_t close = 0;
    for (size_t at = from; at + 2048 <= to; at += 1024) {
        const long source = long(at) - lag;
        if (source < 0 || size_t(source) + 2048 > dry.size()) continue;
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

// The largest step between neighbouring samples of [from, to).
float largestStep(const std::vector<float>& x, size_t from, size_t to) {
    float step = 0.0f;
    for (size_t i = std::max<size_t>(from, 1); i < to; ++i) step = std::max(step, std::fabs(x[i] - x[i - 1]));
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

class PitchOverTheWire : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        engine = newEngine();
        engine->start(true);
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})",
                                                R"({"type":"no_asio"})", engine.get());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(client.open(9001));
    }
    void TearDown() override {
        client.close();
        if (engine) stopOnManualClock(*engine);
        if (server) server->stop();
        server.reset();
        engine.reset();
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }

    // Sends the requests and waits until the server has handed each to the
    // engine (it answers them in order), so the next pass takes them up.
    void send(const std::vector<std::string>& requests) {
        for (const std::string& request : requests) ASSERT_TRUE(client.sendText(request));
        ASSERT_TRUE(client.sendText(R"({"type":"ping"})"));
        ASSERT_FALSE(client.readType("pong", 10000).empty()) << "the server never answered";
    }
    // One mix tick of the manual counter: the mic plays its periods and the
    // mix thread makes its pass before it returns; the lanes are read after.
    void recordFor(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            TestClock::advance(kPassTicks);
            rec.poll();
        }
    }
    // The device thread opens the streams in its own (real) time while the
    // mix thread adopts them on its ticks.
    bool inputsActive() {
        for (int i = 0; i < 1000; ++i) {
            if (engine->handOver.streams.inputs[0].active.load() && engine->handOver.streams.inputs[1].active.load())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            TestClock::advance(kPassTicks);
        }
        return false;
    }

    ManualClock clock;  // before the engine and the server start their threads
    SimEngine engine;
    std::unique_ptr<EngineServer> server;
    WsTestClient client;
    TwoBusRecorder rec;
};

TEST_F(PitchOverTheWire, AnOctaveUpThenTheDelayedInputWhenBypassedThenTheDryInputWithoutAClick) {
    ASSERT_NO_FATAL_FAILURE(send({R"({"type":"set_input","channel":0,"deviceId":")" + kUsbMic + R"("})",
                                  R"({"type":"set_input","channel":1,"deviceId":")" + kUsbMic + R"("})",
                                  R"({"type":"set_output","strip":0,"deviceId":")" + kSpeakers + R"("})",
                                  R"({"type":"set_route","channel":0,"strip":6,"enabled":true})",
                                  R"({"type":"set_route","channel":0,"strip":0,"enabled":true})",
                                  R"({"type":"set_route","channel":1,"strip":7,"enabled":true})"}));
    ASSERT_TRUE(inputsActive());
    ASSERT_TRUE(rec.begin());
    // Both buses carry the voice before the rack changes.
    auto carries = [&](int bus) {
        const std::vector<float>& x = rec.left[bus];
        return x.size() > kRate / 2 && largestStep(x, x.size() - kRate / 2, x.size()) > 0.005f;
    };
    for (int i = 0; i < 600 && !(carries(0) && carries(1)); ++i) recordFor(1);
    ASSERT_TRUE(carries(0) && carries(1));
    recordFor(30);

    const size_t shifted = rec.now();
    const int latency = shifterLatency();
    ASSERT_GT(latency, 0);
    const size_t steadyAfter = kRate / 2;
    ASSERT_NO_FATAL_FAILURE(send({R"({"type":"dsp_add_node","channel":0,"nodeId":1,"nodeType":15})",
                                  R"({"type":"dsp_set_param","channel":0,"nodeId":1,"paramIdx":0,"value":12})"}));
    recordFor(200);
    const size_t bypassed = rec.now();
    ASSERT_NO_FATAL_FAILURE(send({R"({"type":"dsp_bypass_node","channel":0,"nodeId":1,"bypassed":true})"}));
    recordFor(150);
    const size_t removed = rec.now();
    ASSERT_NO_FATAL_FAILURE(send({R"({"type":"dsp_remove_node","channel":0,"nodeId":1})"}));
    recordFor(150);
    const size_t end = rec.length();
    ASSERT_GT(end, removed + kRate);
    EXPECT_EQ(rec.lostSinceBegin(), 0u) << "on the manual counter every write reaches the driver in time";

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
    EXPECT_NEAR(pitchRatio(wet, dry, bypassed + steadyAfter, removed, bypassLag, 1.0).median, 1.0, 0.01);

    // Shifted: twice the fundamental the dry channel had at the same point of the voice.
    const PitchRatio octave = pitchRatio(wet, dry, shifted + steadyAfter + size_t(latency), bypassed, bypassLag, 2.0);
    EXPECT_GT(octave.windows, kOctaveWindows);
    EXPECT_NEAR(octave.median, 2.0, 0.02) << "shares within 2 %: " << octave.closeShare;
    EXPECT_GT(octave.closeShare, 0.6);

    // Removed: the dry input again, and the removal steps no further than the voice itself does.
    EXPECT_NEAR(pitchRatio(wet, dry, removed + steadyAfter, end, dryLag, 1.0).median, 1.0, 0.01);
    const float voiceSlope = largestStep(dry, bypassed + steadyAfter, end);
    EXPECT_LE(largestStep(wet, bypassed + steadyAfter, end), voiceSlope * 1.05f + 1e-3f);
}

}  // namespace

}  // namespace pitch_over_the_wire_test
