// An application's sound travels to a bus once a client sends it to a strip:
// a simulated application plays a tone into its audio session on the
// speakers; channel 2 listens to the driver's first source and goes to bus 1.
// Before apps_assign the bus is silent; after it, the policy moves the session
// onto the source, and the bus carries the tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/sim/driver_endpoints.h"
#include "platform/sim/driver_shared_memory.h"
#include "platform/sim/session_player.h"
#include "platform/sim/virtual_driver.h"
#include "tests/app/apps_wire_fixture.h"

namespace app_tone_to_bus_test {

namespace {

const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr DWORD kPid = 4242;
constexpr double kToneHz = 1000.0;
constexpr size_t kRate = 48000;
constexpr size_t kWindow = kRate / 10;

// Bus 1's left samples from the moment of begin(), read as the driver delivers them.
class BusRecorder {
public:
    bool begin() {
        mapping = DriverMapping::open(false);
        uint32_t got = 0;
        position = kLaneWritePosition;
        lostSoFar = lostBytes();
        return mapping && readDriverLane(LaneKind::Bus, 0, position, nullptr, 0, got);
    }
    // Reads what the lane holds up to now. Audio the driver reports dropping
    // or filling on the bus meanwhile (it came too late: a loaded machine)
    // marks what was read around it as lost.
    void recordFor(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const size_t from = left.size();
            for (;;) {
                uint32_t got = 0;
                if (!readDriverLane(LaneKind::Bus, 0, position, chunk.data(), 4800, got) || got == 0) break;
                for (uint32_t k = 0; k < got; ++k) left.push_back(chunk[2 * k]);
            }
            const uint64_t lostNow = lostBytes();
            if (lostNow > lostSoFar)
                lost.push_back({from > kLossMargin ? from - kLossMargin : 0, left.size() + kLossMargin});
            lostSoFar = lostNow;
        } while (std::chrono::steady_clock::now() < end);
    }
    bool touchesLoss(size_t from, size_t to) const {
        for (const auto& [b, e] : lost)
            if (from < e && to > b) return true;
        return false;
    }
    std::vector<float> left;

private:
    static uint64_t lostBytes() {
        LaneStatus status;
        return driverLaneStatus(LaneKind::Bus, 0, status) ? status.lateDropBytes + status.gapBytes : 0;
    }
    // The driver places audio by its due time, so a loss lands within a few
    // passes of what was read when it was counted.
    static constexpr size_t kLossMargin = 4800;
    std::vector<std::pair<size_t, size_t>> lost;
    uint64_t lostSoFar = 0;
    std::shared_ptr<DriverMapping> mapping;
    uint64_t position = 0;
    std::vector<float> chunk = std::vector<float>(2 * 4800);
};

float peak(const std::vector<float>& x, size_t from, size_t to) {
    float p = 0.0f;
    for (size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

// The frequency from the first and last rising zero crossing of the window,
// placed between samples by linear interpolation.
double crossingFrequency(const float* x, size_t n) {
    double first = -1.0, last = -1.0;
    int rises = 0;
    for (size_t i = 1; i < n; ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double at = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0.0) first = at;
            last = at;
            ++rises;
        }
    }
    return rises > 1 ? double(rises - 1) * double(kRate) / (last - first) : 0.0;
}

// How closely the window follows a sine of frequency hz at its best phase and
// level: the normalised correlation with that sine.
double sineCorrelation(const float* x, size_t n, double hz) {
    double s = 0.0, c = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 2.0 * M_PI * hz * double(i) / double(kRate);
        s += x[i] * std::sin(w);
        c += x[i] * std::cos(w);
    }
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 2.0 * M_PI * hz * double(i) / double(kRate);
        const double fit = s * std::sin(w) + c * std::cos(w);
        xy += x[i] * fit;
        xx += double(x[i]) * x[i];
        yy += fit * fit;
    }
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

class AppToneToBus : public AppsWireTest {};

TEST_F(AppToneToBus, TheAppsToneReachesTheBusOfTheStripItWasSentTo) {
    playing(kPid, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
    startEngine();
    const std::string source = virtualDriverEndpointId(LaneKind::Source, 0);
    WsTestClient client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.sendText(R"({"type":"set_input","channel":2,"vocariSourceId":0,"deviceId":")" + source + R"("})"));
    ASSERT_TRUE(client.sendText(R"({"type":"set_route","channel":2,"strip":6,"enabled":true})"));
    ASSERT_TRUE(entryOnceSo(client, "apps_list", "c:\\apps\\player.exe", [](const nlohmann::json& e) {
                    return e["present"] == true;
                }).is_object());

    BusRecorder bus;
    ASSERT_TRUE(bus.begin());
    SessionPlayer player(kPid, {"sine", kToneHz, 0.5, ""});
    ASSERT_TRUE(player.ok()) << player.error();
    // The application's own thread; nothing below returns before it is joined.
    std::atomic<bool> appRuns{true};
    std::thread app([&] {
        while (appRuns) {
            player.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    bus.recordFor(std::chrono::milliseconds(500));
    for (int i = 0; i < 100 && bus.left.size() < kRate / 2; ++i) bus.recordFor(std::chrono::milliseconds(100));
    const size_t beforeAssign = bus.left.size();
    EXPECT_GE(beforeAssign, kRate / 2);
    EXPECT_LT(peak(bus.left, 0, beforeAssign), 1e-4f) << "the tone plays on the speakers, not into the strip";

    const nlohmann::json reply = nlohmann::json::parse(
        ask(client, R"({"type":"apps_assign","requestId":"r1","identity":"c:\\apps\\player.exe","channel":2})"));
    EXPECT_EQ(reply["ok"], true) << reply;

    // The tone arrives once the session is on the source; then a second of it is judged.
    size_t toneFrom = 0;
    for (int i = 0; i < 100 && toneFrom == 0; ++i) {
        bus.recordFor(std::chrono::milliseconds(100));
        for (size_t at = beforeAssign; at + kWindow <= bus.left.size(); at += kWindow / 4)
            if (peak(bus.left, at, at + kWindow / 4) > 0.1f) {
                toneFrom = at + kWindow;
                break;
            }
    }
    // A second of the tone is judged, leaving out what the driver reported
    // lost: more of it is recorded while the machine is too busy to keep up.
    auto judged = [&](std::vector<double>* frequencies, std::vector<double>* correlations) {
        size_t clean = 0;
        for (size_t at = toneFrom; at + kWindow <= bus.left.size(); at += kWindow) {
            if (bus.touchesLoss(at, at + kWindow)) continue;
            const double hz = crossingFrequency(&bus.left[at], kWindow);
            if (frequencies) frequencies->push_back(hz);
            if (correlations) correlations->push_back(sineCorrelation(&bus.left[at], kWindow, hz));
            ++clean;
        }
        return clean;
    };
    if (toneFrom != 0)
        for (int i = 0; i < 100 && judged(nullptr, nullptr) < 10; ++i) bus.recordFor(std::chrono::milliseconds(100));
    appRuns = false;
    app.join();
    ASSERT_NE(toneFrom, 0u) << "no tone on the bus; engine said:\n" << child->out();
    EXPECT_EQ(player.source(), 0);
    std::vector<double> frequencies, correlations;
    ASSERT_GE(judged(&frequencies, &correlations), 10u);
    // The channel's drift-locked resampler may run a few tenths of a percent
    // fast while it catches up with a late pass; the tone is still a clean sine.
    EXPECT_NEAR(median(frequencies), kToneHz, kToneHz * 0.01);
    EXPECT_GT(median(correlations), 0.99);
}

}  // namespace

}  // namespace app_tone_to_bus_test
