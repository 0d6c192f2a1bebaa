// A plugin scan of Debian's zam-plugins on a real engine with six channels
// each playing a built-in voice, and a 220 Hz tone (the headset microphone of
// the default machine) on a seventh channel routed alone to bus 5. Each
// minute of the engine's health report is one window: after a warm-up minute
// the windows alternate without and with a scan started at the window's
// start, three of each. The engine passes over plugin files it has seen
// unchanged, so it scans copies of the bundles in a folder of its own, and
// each scan window first gives every copy's module a new time: every scan
// starts its 17 children. Per mode: the median of the windows' mix body max,
// skipped frames and bus 5's filled gaps from the report, and of the tone's
// losses on bus 5 over the window's first 50 s (10 ms blocks below half the
// tone's level, the longest such run, and breaks: places where the wave does
// not follow on from its last two samples); the excess is the scan's median
// body max over the other's. The engine listens on 127.0.0.1:9001: run the
// bench under tools/isolate when other engines may be listening.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/core/bench_sim_root.h"
#include "platform/sim/driver_shared_memory.h"
#include "platform/sim/virtual_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/ws_test_client.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr const char* kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
constexpr const char* kHeadsetMic = "{0.0.1.00000000}.{c41e9b07-2d8a-4f63-b5c9-6e0a1f7d2b85}";
constexpr const char* kVoices[] = {"deep", "sprite", "robot", "demon", "ghost", "giant"};
constexpr int kToneChannel = 6;
constexpr uint32_t kToneBus = 5;
constexpr int kRounds = 3;
constexpr auto kTapLength = std::chrono::seconds(50);
constexpr uint32_t kBlockFrames = kLaneRate / 100;

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// The line holding the n-th (from 0) occurrence of `tag`.
std::string nthLine(const std::string& text, const std::string& tag, size_t n) {
    size_t at = text.find(tag);
    for (size_t i = 0; i < n && at != std::string::npos; ++i) at = text.find(tag, at + tag.size());
    if (at == std::string::npos) return {};
    return text.substr(at, text.find('\n', at) - at);
}

double field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + key.size() + 2, nullptr);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Reads one bus lane as a recorder of its endpoint does, into a buffer sized
// before it starts.
class BusTap {
public:
    BusTap(uint32_t bus, std::chrono::seconds length)
        : bus(bus), samples(size_t(length.count()) * kLaneRate * kLaneChannels) {
        thread = std::thread([this] { run(); });
    }
    ~BusTap() { finish(); }
    const std::vector<float>& finish() {
        stopping = true;
        if (thread.joinable()) thread.join();
        samples.resize(filled);
        return samples;
    }

private:
    void run() {
        uint64_t position = kLaneWritePosition;
        uint32_t got = 0;
        readDriverLane(LaneKind::Bus, bus, position, nullptr, 0, got);
        while (!stopping && filled < samples.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const uint32_t room = uint32_t(std::min<size_t>(4800, (samples.size() - filled) / kLaneChannels));
            if (!readDriverLane(LaneKind::Bus, bus, position, samples.data() + filled, room, got)) return;
            filled += size_t(got) * kLaneChannels;
        }
    }

    const uint32_t bus;
    std::vector<float> samples;
    size_t filled = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

std::vector<double> blockLevels(const std::vector<float>& samples) {
    std::vector<double> levels;
    const size_t block = size_t(kBlockFrames) * kLaneChannels;
    for (size_t at = 0; at + block <= samples.size(); at += block) {
        double sum = 0;
        for (size_t i = at; i < at + block; ++i) sum += double(samples[i]) * samples[i];
        levels.push_back(std::sqrt(sum / double(block)));
    }
    return levels;
}

struct ToneLoss {
    double lostMs = 0;
    double longestMs = 0;
};

ToneLoss toneLoss(const std::vector<float>& samples, double toneLevel) {
    ToneLoss loss;
    double run = 0;
    for (double level : blockLevels(samples)) {
        run = level < toneLevel / 2 ? run + 10 : 0;
        if (run > 0) loss.lostMs += 10;
        loss.longestMs = std::max(loss.longestMs, run);
    }
    return loss;
}

// A sine follows x[n] = 2 cos(w) x[n-1] - x[n-2]; a skip or a splice does not.
// Counts the places (one per 10 ms at most) where the left channel strays
// from that by a fifth of the tone's amplitude.
int toneBreaks(const std::vector<float>& samples, double toneLevel, double hz) {
    const double c = 2 * std::cos(2 * M_PI * hz / kLaneRate);
    const double limit = 0.2 * toneLevel * std::sqrt(2.0);
    int breaks = 0;
    size_t last = 0;
    for (size_t n = 2; n < samples.size() / kLaneChannels; ++n) {
        const double x = samples[n * kLaneChannels], x1 = samples[(n - 1) * kLaneChannels],
                     x2 = samples[(n - 2) * kLaneChannels];
        if (std::fabs(x - (c * x1 - x2)) > limit && (breaks == 0 || n - last > kBlockFrames)) {
            ++breaks;
            last = n;
        }
    }
    return breaks;
}

// Copies every bundle under /usr/lib/vst3 into `folder`; the module files of the copies.
std::vector<std::filesystem::path> copyBundles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> modules;
    std::filesystem::create_directories(folder);
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/vst3")) {
        if (entry.path().extension() != ".vst3") continue;
        const auto copy = folder / entry.path().filename();
        std::filesystem::copy(entry.path(), copy, std::filesystem::copy_options::recursive);
        modules.push_back(copy / "Contents" / "x86_64-linux" / (entry.path().stem().string() + ".so"));
    }
    return modules;
}

void touch(const std::vector<std::filesystem::path>& files) {
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& file : files) std::filesystem::last_write_time(file, now);
}

class Engine {
public:
    Engine(const std::filesystem::path& root, const std::filesystem::path& plugins) {
        const std::string home = (root / "home").string();
        std::filesystem::create_directories(home);
        child = std::make_unique<ChildProcess>(
            std::vector<std::string>{VOCARI_ENGINE_PROGRAM},
            std::map<std::string, std::string>{{"VOCARI_SIM_ROOT", root.string()},
                                               {"HOME", home},
                                               {"XDG_RUNTIME_DIR", home},
                                               {"XDG_DATA_HOME", home},
                                               {"VOCARI_TEST_VST3_PATH", plugins.string()}});
    }
    ~Engine() {
        WsTestClient client;
        if (client.open()) client.sendText(R"({"type":"shutdown"})");
        if (!child->wait(std::chrono::seconds(30))) child->signal(SIGKILL);
    }
    std::string output() const { return child->out() + child->err(); }
    bool waitFor(const std::string& text, size_t count, std::chrono::seconds limit) const {
        const auto due = Clock::now() + limit;
        while (Clock::now() < due) {
            if (countOf(output(), text) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    bool send(const std::vector<std::string>& messages) const {
        WsTestClient client;
        if (!client.open()) return false;
        for (const std::string& message : messages)
            if (!client.sendText(message)) return false;
        // Read until the last message's answer has been sent, so none is lost to the close.
        return !client.readType("pong", 10000).empty();
    }

private:
    std::unique_ptr<ChildProcess> child;
};

std::vector<std::string> setupMessages() {
    std::vector<std::string> messages;
    for (int channel = 0; channel < 6; ++channel) {
        const std::string ch = std::to_string(channel);
        messages.push_back(R"({"type":"set_input","channel":)" + ch + R"(,"deviceId":")" + kUsbMic + "\"}");
        messages.push_back(R"({"type":"set_route","channel":)" + ch + R"(,"strip":)" + std::to_string(6 + channel % 5) +
                           R"(,"enabled":true})");
        messages.push_back(R"({"type":"persona_enable","channel":)" + ch + R"(,"dspMode":true,"dspVoiceId":")" +
                           kVoices[channel] + "\"}");
    }
    const std::string ch = std::to_string(kToneChannel);
    messages.push_back(R"({"type":"set_input","channel":)" + ch + R"(,"deviceId":")" + kHeadsetMic + "\"}");
    messages.push_back(R"({"type":"set_route","channel":)" + ch + R"(,"strip":)" + std::to_string(6 + kToneBus) +
                       R"(,"enabled":true})");
    messages.push_back(R"({"type":"ping"})");
    return messages;
}

void BM_ScanBesideSixLiveVoices(benchmark::State& state) {
    if (!std::filesystem::exists("/usr/lib/vst3/ZamComp.vst3")) {
        state.SkipWithError("no zam-plugins under /usr/lib/vst3");
        return;
    }
    BenchSimRoot root;
    const std::vector<std::filesystem::path> modules = copyBundles(root.path / "vst3");
    Engine engine(root.path, root.path / "vst3");
    if (!engine.waitFor("[vocari-engine] press Ctrl+C", 1, std::chrono::seconds(30))) {
        state.SkipWithError(("the engine did not listen (another on port 9001? run under tools/isolate):\n" +
                             engine.output()).c_str());
        return;
    }
    if (!engine.send(setupMessages()) ||
        !engine.waitFor("Persona ENABLED on ch", std::size(kVoices), std::chrono::seconds(60))) {
        state.SkipWithError(("the voices did not go live:\n" + engine.output()).c_str());
        return;
    }
    const std::string kMixTag = "health 60s mix:", kClockTag = "health 60s clock:";
    const std::string kScanDone = "plugin scan finished:", kSpliceTag = "health 60s bus 6 v2 splice:";

    // The tone's level, from the warm-up minute once the voices play.
    BusTap calibration(kToneBus, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const double toneLevel = median(blockLevels(calibration.finish()));
    if (toneLevel < 1e-3) {
        state.SkipWithError("no tone on bus 5");
        return;
    }

    std::vector<double> bodyMax[2], skipped[2], lostMs[2], longestMs[2], breaks[2], gapMs[2], scanSeconds;
    double files = 0;
    size_t reports = countOf(engine.output(), kMixTag);
    for (auto _ : state) {
        for (int window = 0; window < 2 * kRounds; ++window) {
            const int mode = window % 2;
            if (!engine.waitFor(kMixTag, reports + 1, std::chrono::seconds(75))) {
                state.SkipWithError("no health report within 75 s");
                return;
            }
            ++reports;
            if (mode == 1) touch(modules);
            BusTap tap(kToneBus, kTapLength);
            const auto start = Clock::now();
            if (mode == 1) {
                const size_t scans = countOf(engine.output(), kScanDone);
                if (!engine.send({R"({"type":"plugins_scan"})", R"({"type":"ping"})"}) ||
                    !engine.waitFor(kScanDone, scans + 1, std::chrono::seconds(50))) {
                    state.SkipWithError(("the scan did not finish:\n" + engine.output()).c_str());
                    return;
                }
                scanSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                const std::string done = nthLine(engine.output(), kScanDone, scans);
                files = std::strtod(done.c_str() + kScanDone.size(), nullptr);
            }
            const std::vector<float>& tone = tap.finish();
            const ToneLoss loss = toneLoss(tone, toneLevel);
            lostMs[mode].push_back(loss.lostMs);
            longestMs[mode].push_back(loss.longestMs);
            breaks[mode].push_back(toneBreaks(tone, toneLevel, 220));
            if (!engine.waitFor(kMixTag, reports + 1, std::chrono::seconds(75))) {
                state.SkipWithError("no health report within 75 s");
                return;
            }
            const std::string text = engine.output();
            bodyMax[mode].push_back(field(nthLine(text, kMixTag, reports), "body_max_ms"));
            skipped[mode].push_back(field(nthLine(text, kClockTag, reports), "skipped_frames"));
            gapMs[mode].push_back(field(nthLine(text, kSpliceTag, reports), "gap_bytes") / kLaneFrameBytes * 1000.0 /
                                  kLaneRate);
        }
    }
    const char* names[2] = {"no_scan", "scan"};
    for (int mode = 0; mode < 2; ++mode) {
        const std::string name = names[mode];
        state.counters[name + "_body_max_ms"] = median(bodyMax[mode]);
        state.counters[name + "_body_max_worst_ms"] = *std::max_element(bodyMax[mode].begin(), bodyMax[mode].end());
        state.counters[name + "_skipped_frames"] = median(skipped[mode]);
        state.counters[name + "_tone_lost_ms"] = median(lostMs[mode]);
        state.counters[name + "_tone_longest_loss_ms"] = median(longestMs[mode]);
        state.counters[name + "_tone_breaks"] = median(breaks[mode]);
        state.counters[name + "_tone_breaks_worst"] = *std::max_element(breaks[mode].begin(), breaks[mode].end());
        state.counters[name + "_skipped_frames_worst"] = *std::max_element(skipped[mode].begin(), skipped[mode].end());
        state.counters[name + "_bus_gap_ms"] = median(gapMs[mode]);
    }
    state.counters["scan_body_excess_ms"] = median(bodyMax[1]) - median(bodyMax[0]);
    state.counters["scan_s"] = median(scanSeconds);
    state.counters["scan_files"] = files;
    state.counters["tone_rms"] = toneLevel;
}
BENCHMARK(BM_ScanBesideSixLiveVoices)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
