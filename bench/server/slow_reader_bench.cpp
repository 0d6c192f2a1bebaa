// A client that reads, beside clients that never read: its ping round trip
// and the longest gap between its `levels`, with no such clients and with
// five that never read (each one that is let go is replaced at once, so five
// are always there). In both cases 30 KB are broadcast every 20 ms, so the
// sockets of the clients that never read fill within a second or two. The
// two cases alternate, three rounds each of a minute (the argument: seconds
// per round; /seconds:5 is the quick look). Counters per case: the 50th and
// 99th percentile of every ping, the median over the rounds of each round's
// longest ping and longest levels gap, the worst of those over all rounds,
// how many times the reading client was let go, and how many clients that
// never read were let go and replaced.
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
    std::vector<double> pingsMs;
    double pingMaxMs = 0;
    double levelsGapMaxMs = 0;
    int letGo = 0;  // times the reading client's connection ended or went silent for 3 s
};

// Pings every 20 ms and reads everything in between for one round. A reading
// client that is let go counts, and a new one carries on the round, so a
// round always measures its whole length.
RoundFigures readingClientRound(uint16_t port, std::chrono::seconds length) {
    RoundFigures figures;
    auto client = std::make_unique<WsTestClient>();
    if (!client->open(port)) return figures;
    const auto end = Clock::now() + length;
    auto lastLevels = Clock::now();
    bool sawLevels = false;
    while (Clock::now() < end) {
        const auto sent = Clock::now();
        client->sendText(R"({"type":"ping"})");
        for (;;) {
            const std::string text = client->readText(3000);
            if (text.empty()) {
                ++figures.letGo;
                client = std::make_unique<WsTestClient>();
                if (!client->open(port)) return figures;
                sawLevels = false;
                break;
            }
            if (text.rfind(R"({"type":"levels")", 0) == 0) {
                if (sawLevels) figures.levelsGapMaxMs = std::max(figures.levelsGapMaxMs, msSince(lastLevels));
                sawLevels = true;
                lastLevels = Clock::now();
            } else if (text == R"({"type":"pong"})") {
                const double ms = msSince(sent);
                figures.pingsMs.push_back(ms);
                figures.pingMaxMs = std::max(figures.pingMaxMs, ms);
                break;
            }
        }
        std::this_thread::sleep_until(sent + kPingEvery);
    }
    return figures;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * fraction))];
}
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }
double worst(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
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
    const std::chrono::seconds length(state.range(0));
    std::vector<double> pings[2], pingMax[2], gapMax[2];
    int letGo[2] = {0, 0};
    int nonReadersLetGo = 0;
    Broadcaster broadcaster(*server);
    for (auto _ : state) {
        readingClientRound(port, std::chrono::seconds(5));  // warm-up
        for (int round = 0; round < 3; ++round) {
            for (int withNonReaders = 0; withNonReaders < 2; ++withNonReaders) {
                std::unique_ptr<NonReaders> others;
                if (withNonReaders) others = std::make_unique<NonReaders>(port, kNonReaders, *server);
                const RoundFigures figures = readingClientRound(port, length);
                pings[withNonReaders].insert(pings[withNonReaders].end(), figures.pingsMs.begin(), figures.pingsMs.end());
                pingMax[withNonReaders].push_back(figures.pingMaxMs);
                gapMax[withNonReaders].push_back(figures.levelsGapMaxMs);
                letGo[withNonReaders] += figures.letGo;
                if (others) nonReadersLetGo += others->replaced();
            }
        }
    }
    const char* names[2] = {"alone", "beside5"};
    for (int side = 0; side < 2; ++side) {
        const std::string name = names[side];
        state.counters[name + "_ping_p50_ms"] = percentile(pings[side], 0.50);
        state.counters[name + "_ping_p99_ms"] = percentile(pings[side], 0.99);
        state.counters[name + "_ping_max_ms"] = median(pingMax[side]);
        state.counters[name + "_ping_worst_ms"] = worst(pingMax[side]);
        state.counters[name + "_levels_gap_max_ms"] = median(gapMax[side]);
        state.counters[name + "_levels_gap_worst_ms"] = worst(gapMax[side]);
        state.counters[name + "_reader_let_go"] = letGo[side];
    }
    state.counters["beside5_nonreaders_let_go"] = nonReadersLetGo;
    server->stop();
}
BENCHMARK(BM_ReaderBesideClientsThatNeverRead)->ArgName("seconds")->Arg(60)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
