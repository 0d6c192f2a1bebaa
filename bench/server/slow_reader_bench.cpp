// A client that reads, beside clients that never read: its ping round trip
// and the longest gap between its `levels`, with no such clients and with
// five that never read (each one that is let go is replaced at once, so five
// are always there). The two cases alternate, three rounds of 5 s each;
// counters are the medians over the rounds of each round's worst figure.
#include <benchmark/benchmark.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

// True once the server has ended the connection; reads nothing, so data the
// client never took does not hide the end.
bool letGo(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Keeps `count` connected clients that never read, replacing each one the server lets go.
class NonReaders {
public:
    NonReaders(uint16_t port, int count) : port(port), thread([this, count] { run(count); }) {}
    ~NonReaders() {
        stopping = true;
        thread.join();
    }

private:
    void run(int count) {
        std::vector<std::unique_ptr<WsTestClient>> clients;
        while (!stopping) {
            std::erase_if(clients, [](const auto& client) { return letGo(client->fd()); });
            while (int(clients.size()) < count && !stopping) {
                clients.push_back(std::make_unique<WsTestClient>());
                if (!clients.back()->open(port)) clients.pop_back();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    const uint16_t port;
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
    for (auto _ : state) {
        readingClientRound(port);  // warm-up
        for (int round = 0; round < 3; ++round) {
            for (int withNonReaders = 0; withNonReaders < 2; ++withNonReaders) {
                std::unique_ptr<NonReaders> others;
                if (withNonReaders) others = std::make_unique<NonReaders>(port, kNonReaders);
                const RoundFigures figures = readingClientRound(port);
                ping[withNonReaders].push_back(figures.pingMaxMs);
                gap[withNonReaders].push_back(figures.levelsGapMaxMs);
            }
        }
    }
    state.counters["alone_ping_max_ms"] = median(ping[0]);
    state.counters["alone_levels_gap_max_ms"] = median(gap[0]);
    state.counters["beside5_ping_max_ms"] = median(ping[1]);
    state.counters["beside5_levels_gap_max_ms"] = median(gap[1]);
    server->stop();
}
BENCHMARK(BM_ReaderBesideClientsThatNeverRead)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
