// An application's sound travels to a bus once a client sends it to a strip:
// a simulated application plays a tone into its audio session on the
// speakers; channel 2 listens to the driver's first source and goes to bus 1.
// Before apps_assign the bus is silent; after it, the policy moves the session
// onto the source, and the bus carries the tone, also after the application
// restarts.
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
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_processes.h"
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

// A simulated application's own thread, playing the tone into its session
// until the object goes.
class PlayingApp {
public:
    explicit PlayingApp(DWORD pid) : player(pid, {"sine", kToneHz, 0.5, ""}) {
        if (player.ok()) thread = std::thread([this] {
            while (runs) {
                player.pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~PlayingApp() { stop(); }
    // The player is the app thread's until it stops: read it only after.
    void stop() {
        runs = false;
        if (thread.joinable()) thread.join();
    }
    SessionPlayer player;

private:
    std::atomic<bool> runs{true};
    std::thread thread;
};

// Records until the tone shows on the bus after sample `from`; returns the
// sample a window after its onset, or 0 when it never came.
size_t recordUntilTone(BusRecorder& bus, size_t from) {
    for (int i = 0; i < 100; ++i) {
        bus.recordFor(std::chrono::milliseconds(100));
        for (size_t at = from; at + kWindow <= bus.left.size(); at += kWindow / 4)
            if (peak(bus.left, at, at + kWindow / 4) > 0.1f) return at + kWindow;
    }
    return 0;
}

struct ToneWindows {
    std::vector<double> frequencies;
    std::vector<double> correlations;
};

// Windows of the tone from `toneFrom` on, leaving out what the driver reported
// lost: more is recorded, while the machine is too busy to keep up, until
// `wanted` clean windows are there.
ToneWindows judgeTone(BusRecorder& bus, size_t toneFrom, size_t wanted) {
    ToneWindows judged;
    for (int i = 0; i <= 100; ++i) {
        judged = {};
        for (size_t at = toneFrom; at + kWindow <= bus.left.size(); at += kWindow) {
            if (bus.touchesLoss(at, at + kWindow)) continue;
            const double hz = crossingFrequency(&bus.left[at], kWindow);
            judged.frequencies.push_back(hz);
            judged.correlations.push_back(sineCorrelation(&bus.left[at], kWindow, hz));
        }
        if (judged.frequencies.size() >= wanted || i == 100) break;
        bus.recordFor(std::chrono::milliseconds(100));
    }
    return judged;
}

class AppToneToBus : public AppsWireTest {
protected:
    // The player plays on the speakers; channel 2 takes virtual source 0 and
    // feeds strip 6, the first bus, and the engine lists the player.
    void startWithChannel2OnStrip6(const std::string& source, WsTestClient& client) {
        playing(kPid, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
        startEngine();
        ASSERT_TRUE(client.open());
        ASSERT_TRUE(client.sendText(R"({"type":"set_input","channel":2,"vocariSourceId":0,"deviceId":")" + source +
                                    R"("})"));
        ASSERT_TRUE(client.sendText(R"({"type":"set_route","channel":2,"strip":6,"enabled":true})"));
        ASSERT_TRUE(entryOnceSo(client, "apps_list", "c:\\apps\\player.exe", [](const nlohmann::json& e) {
                        return e["present"] == true;
                    }).is_object());
    }
};

TEST_F(AppToneToBus, TheAppsToneReachesTheBusOfTheStripItWasSentTo) {
    const std::string source = virtualDriverEndpointId(LaneKind::Source, 0);
    WsTestClient client;
    ASSERT_NO_FATAL_FAILURE(startWithChannel2OnStrip6(source, client));

    BusRecorder bus;
    ASSERT_TRUE(bus.begin());
    size_t beforeAssign = 0;
    size_t toneFrom = 0;
    ToneWindows judged;
    {
        PlayingApp app(kPid);
        ASSERT_TRUE(app.player.ok()) << app.player.error();
        bus.recordFor(std::chrono::milliseconds(500));
        for (int i = 0; i < 100 && bus.left.size() < kRate / 2; ++i) bus.recordFor(std::chrono::milliseconds(100));
        beforeAssign = bus.left.size();
        EXPECT_GE(beforeAssign, kRate / 2);
        EXPECT_LT(peak(bus.left, 0, beforeAssign), 1e-4f) << "the tone plays on the speakers, not into the strip";

        const nlohmann::json reply = nlohmann::json::parse(
            ask(client, R"({"type":"apps_assign","requestId":"r1","identity":"c:\\apps\\player.exe","channel":2})"));
        EXPECT_EQ(reply["ok"], true) << reply;

        // The tone arrives once the session is on the source; then a second of it is judged.
        toneFrom = recordUntilTone(bus, beforeAssign);
        if (toneFrom != 0) judged = judgeTone(bus, toneFrom, 10);
        app.stop();
        EXPECT_EQ(app.player.source(), 0);
    }
    ASSERT_NE(toneFrom, 0u) << "no tone on the bus; engine said:\n" << child->out();
    ASSERT_GE(judged.frequencies.size(), 10u);
    // The channel's drift-locked resampler may run a few tenths of a percent
    // fast while it catches up with a late pass; the tone is still a clean sine.
    EXPECT_NEAR(median(judged.frequencies), kToneHz, kToneHz * 0.01);
    EXPECT_GT(median(judged.correlations), 0.99);
}

// Windows keeps an app's routing across its restarts: assigned, then ended
// and started again, the app opens its stream on the default device and it
// plays on the strip's source, so the bus carries its tone, and the list
// still shows the app assigned to the strip.
TEST_F(AppToneToBus, TheAppsToneStillReachesTheBusAfterItRestarts) {
    const std::string source = virtualDriverEndpointId(LaneKind::Source, 0);
    WsTestClient client;
    ASSERT_NO_FATAL_FAILURE(startWithChannel2OnStrip6(source, client));
    const nlohmann::json reply = nlohmann::json::parse(
        ask(client, R"({"type":"apps_assign","requestId":"r1","identity":"c:\\apps\\player.exe","channel":2})"));
    ASSERT_EQ(reply["ok"], true) << reply;

    constexpr DWORD kRestarted = 4243;
    ASSERT_EQ(stopSimProcess(kPid), "");
    playing(kRestarted, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
    ASSERT_EQ(audioSessionsOfProcess(kRestarted).size(), 1u);
    EXPECT_EQ(audioSessionsOfProcess(kRestarted)[0].endpointId, source);
    const nlohmann::json entry = entryOnceSo(client, "apps_list", "c:\\apps\\player.exe", [](const nlohmann::json& e) {
        return e["playing"] == true && e["pids"].size() == 2 && e["assignment"].is_object();
    });
    ASSERT_TRUE(entry.is_object()) << child->out();
    EXPECT_EQ(entry["assignment"]["channel"], 2);
    EXPECT_EQ(entry["assignment"]["endpointId"], source);
    EXPECT_EQ(entry["assignment"]["setByVocari"], true);
    EXPECT_EQ(savedStore()["lastEndpoint"]["c:\\apps\\player.exe"], source);

    BusRecorder bus;
    ASSERT_TRUE(bus.begin());
    size_t toneFrom = 0;
    ToneWindows judged;
    {
        PlayingApp app(kRestarted);
        ASSERT_TRUE(app.player.ok()) << app.player.error();
        toneFrom = recordUntilTone(bus, 0);
        if (toneFrom != 0) judged = judgeTone(bus, toneFrom, 5);
    }
    ASSERT_NE(toneFrom, 0u) << "no tone on the bus after the restart; engine said:\n" << child->out();
    ASSERT_GE(judged.frequencies.size(), 5u);
    EXPECT_NEAR(median(judged.frequencies), kToneHz, kToneHz * 0.01);
    EXPECT_GT(median(judged.correlations), 0.99);
}

}  // namespace

}  // namespace app_tone_to_bus_test
