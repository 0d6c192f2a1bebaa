// Broadcast of a 4 KiB text frame to 8 connected clients over loopback TCP:
// queue to every outbox, then the level thread's flush writes them out while
// each client drains its socket on a thread of its own.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/server/client_conn.h"

namespace {
// Measures the server's text sending in two ways. The first benchmark builds real TCP pairs inside
// this process, gives the accepted ends to the server as its clients, and has one thread queue and
// flush each frame while reader threads empty the other ends. The second uses a client with no
// socket and times the queuing by itself.
constexpr int kClients = 8;

struct LoopbackClients {
    std::vector<int> clientFds;
    std::vector<SOCKET> serverSockets;
    std::vector<std::thread> readers;
    std::atomic<bool> draining{true};

    LoopbackClients() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so bind picks a free one; getsockname then writes it back into this
        // same struct, which the connects below use.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener, kClients);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        // One thread can play both ends because the kernel completes a connection into the listen
        // queue before accept is called. Connecting and accepting in turn also keeps the same
        // index in both vectors for the same pair.
        for (int i = 0; i < kClients; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            clientFds.push_back(fd);
            const SOCKET accepted = winsock::accept(static_cast<SOCKET>(listener));
            winsock::setSendTimeout(accepted, 2000);
            serverSockets.push_back(accepted);
        }
        ::close(listener);
        for (int fd : clientFds) {
            readers.emplace_back([this, fd] {
                // The buffer belongs to the reader's own thread; the loop ends when recv returns 0
                // at the end of the stream, or a negative value on error.
                std::vector<char> buffer(1 << 16);
                while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
                }
            });
        }
    }

    ~LoopbackClients() {
        // The order matters: the shutdown ends each reader's blocking recv, the join waits for the
        // readers to leave, and only then are descriptors closed. Joining first would wait forever
        // on idle sockets.
        for (SOCKET s : serverSockets) winsock::shutdown(s, SD_BOTH);
        for (auto& reader : readers) reader.join();
        for (SOCKET s : serverSockets) closesocket(s);
        for (int fd : clientFds) ::close(fd);
    }
};
}  // namespace

static void BM_BroadcastTextFrameTo8Clients(benchmark::State& state) {
    LoopbackClients sockets;
    EngineServer server{9001, "{}", "", nullptr};
    for (SOCKET s : sockets.serverSockets) server.clients.push_back(std::make_shared<EngineServer::ClientConn>(s));
    const std::string text(4096, 'x');

    for (auto _ : state) {
        server.broadcast(text);
        server.flushOutboxes(server.clients);
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Counts text only, 8 x 4096 = 32768 bytes an iteration, whereas the messages/s counter counts
    // a broadcast once, not once per client.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kClients * static_cast<int64_t>(text.size()));
    for (const auto& client : server.clients) {
        // The byte count assumes that all eight clients stayed to the end, so a closed one turns
        // the result into an error.
        if (client->closed) state.SkipWithError("a client was retired during the run");
    }
}
BENCHMARK(BM_BroadcastTextFrameTo8Clients)->UseRealTime();

// Queuing alone, as request handlers see it: no socket is touched. Every 16
// frames the outbox is emptied, as a flush would (its frees are counted too).
static void BM_EnqueueOnly(benchmark::State& state) {
    EngineServer server{9001, "{}", "", nullptr};
    auto client = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    const std::string text(4096, 'x');
    int queued = 0;
    for (auto _ : state) {
        // A fresh string for each call, so the time includes copying 4096 characters.
        std::string copy = text;
        EngineServer::ClientConn::enqueue(server, *client, 1, copy);
        // Keeps the queue to 16 frames, or 65536 characters of text, however many iterations the
        // library chooses to run.
        if (++queued == 16) {
            client->outbox.clear();
            queued = 0;
        }
    }
}
BENCHMARK(BM_EnqueueOnly);
