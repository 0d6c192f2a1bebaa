// A client that reads, beside clients that never read: its ping round trip
// and the longest gap between its `levels`, with no such clients and with
// five that never read (each one that is let go is replaced at once, so five
// are always there). In both cases 30 KB are broadcast every 20 ms, so the
// sockets of the clients that never read fill within a second or two. The
// two cases alternate, three rounds of 5 s each; counters are the medians
// over the rounds of each round's worst figure, and how many clients were
// retired with five that never read.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/core/bench_sim_root.h"
#include "engine/core/audio_engine.h"
#include "engine/server/engine_server.h"
#include "tests/support/ws_test_client.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr auto kRound = std::chrono::seconds(5);
constexpr auto kPingEvery = std::chrono::milliseconds(20);
constexpr int kNonReaders = 5;

double msSince(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// Keeps `count` registered clients that never read besides the reading one:
// whenever the server has let one go (its socket may never show the end, as
// the server's last bytes wait behind a full window), the oldest is closed and
// a new one takes its place.
class NonReaders {
public:
    NonReaders(uint16_t port, int count, EngineServer& server)
        : port(port), server(server), thread([this, count] { run(count); }) {}
    ~NonReaders() {
        stopping = true;
        thread.join();
    }
    int replaced() const { return std::max(0, opened.load() - kNonReaders); }

private:
    size_t registered() {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        return server.clients.size();
    }

    void run(int count) {
        std::deque<std::unique_ptr<WsTestClient>> clients;
        while (!stopping) {
            if (int(clients.size()) >= count && registered() < size_t(count) + 1) clients.pop_front();
            if (int(clients.size()) < count) {
                clients.push_back(std::make_unique<WsTestClient>());
                if (clients.back()->open(port)) {
                    const int small = 4096;
                    ::setsockopt(clients.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                    ++opened;
                } else {
                    clients.pop_back();
                }
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const uint16_t port;
    EngineServer& server;
    std::atomic<bool> stopping{false};
    std::atomic<int> opened{0};
    std::thread thread;
};

// Broadcasts a 30 KB message to every client every 20 ms.
class Broadcaster {
public:
    explicit Broadcaster(EngineServer& server) : server(server), thread([this] { run(); }) {}
    ~Broadcaster() {
        stopping = true;
        thread.join();
    }

private:
    void run() {
        const std::string text = R"({"type":"notice","blob":")" + std::string(30000, 'x') + "\"}";
        while (!stopping) {
            server.broadcast(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    EngineServer& server;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

struct RoundFigures {
    double pingMaxMs = 0;
    double levelsGapMaxMs = 0;
};

// Pings every 20 ms and reads everything in between for one round.
RoundFigures readingClientRound(uint16_t port) {
    RoundFigures figures;
    WsTestClient client;
    if (!client.open(port)) return figures;
    const auto end = Clock::now() + kRound;
    auto lastLevels = Clock::now();
    bool sawLevels = false;
    while (Clock::now() < end) {
        const auto sent = Clock::now();
        client.sendText(R"({"type":"ping"})");
        for (;;) {
            const std::string text = client.readText(3000);
            if (text.empty()) return figures;
            if (text.rfind(R"({"type":"levels")", 0) == 0) {
                if (sawLevels) figures.levelsGapMaxMs = std::max(figures.levelsGapMaxMs, msSince(lastLevels));
                sawLevels = true;
                lastLevels = Clock::now();
            } else if (text == R"({"type":"pong"})") {
                figures.pingMaxMs = std::max(figures.pingMaxMs, msSince(sent));
                break;
            }
        }
        std::this_thread::sleep_until(sent + kPingEvery);
    }
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ReaderBesideClientsThatNeverRead(benchmark::State& state) {
    BenchSimRoot root;
    AudioEngine engine{{}, {}, {}};
    std::unique_ptr<EngineServer> server;
    uint16_t port = 19001;
    for (; port < 19100; ++port) {
        server = std::make_unique<EngineServer>(port, R"({"type":"devices","inputs":[],"outputs":[]})", "", &engine);
        if (server->start()) break;
        server.reset();
    }
    if (!server) {
        state.SkipWithError("no free port");
        return;
    }
    std::vector<double> ping[2], gap[2];
    int replaced = 0;
    Broadcaster broadcaster(*server);
    for (auto _ : state) {
        readingClientRound(port);  // warm-up
        for (int round = 0; round < 3; ++round) {
            for (int withNonReaders = 0; withNonReaders < 2; ++withNonReaders) {
                std::unique_ptr<NonReaders> others;
                if (withNonReaders) others = std::make_unique<NonReaders>(port, kNonReaders, *server);
                const RoundFigures figures = readingClientRound(port);
                ping[withNonReaders].push_back(figures.pingMaxMs);
                gap[withNonReaders].push_back(figures.levelsGapMaxMs);
                if (others) replaced += others->replaced();
            }
        }
    }
    state.counters["alone_ping_max_ms"] = median(ping[0]);
    state.counters["alone_levels_gap_max_ms"] = median(gap[0]);
    state.counters["beside5_ping_max_ms"] = median(ping[1]);
    state.counters["beside5_levels_gap_max_ms"] = median(gap[1]);
    state.counters["beside5_retired"] = replaced;
    server->stop();
}
BENCHMARK(BM_ReaderBesideClientsThatNeverRead)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
