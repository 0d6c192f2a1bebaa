// The body of one client thread: upgrade, connect sequence, read loop, departure.
#include <exception>
#include <memory>
#include <optional>

#include "engine/diagnostics/drop_watch_tick.h"
#include "engine/server/client_conn.h"
#include "engine/server/client_sender.h"
#include "engine/base/console_line.h"
#include "engine/server/request_dispatch.h"
#include "engine/server/request_read_ahead.h"
#include "engine/server/ws_frames.h"
#include "engine/server/ws_handshake.h"
#include "engine/routing/app_routing.h"
#include "platform/win/clock.h"

namespace {
struct Generations {
    uint64_t devices = 0;
    uint64_t apps = 0;
    uint64_t capabilities = 0;
    bool operator==(const Generations&) const = default;
};

Generations generationsOf(const EngineServer& server) {
    return {server.devicesGeneration, server.appsGeneration, server.capabilitiesGeneration};
}

void writeCapabilities(EngineServer& server, SOCKET s) { writeFrame(s, kOpText, server.buildCapabilities()); }
// Before routing's first publication this is its "starting" placeholder; a
// publication during the connect sequence moves the apps generation, and the
// loop below sends the list again.
void writeAppsList(EngineServer& server, SOCKET s) {
    if (server.appRouting) writeFrame(s, kOpText, server.appRouting->appsList());
}

// Writes the connect messages straight to the socket, then registers the
// client; whatever was republished meanwhile is sent again first, so the
// client ends with the latest device list. Write failures show at the first read.
void connectAndRegister(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& conn) {
    const SOCKET s = conn->socket;
    std::string devices;
    Generations seen;
    size_t registeredBefore = 0;
    {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        devices = server.devicesText;
        seen = generationsOf(server);
        registeredBefore = server.clients.size();
    }
    printOutLine("[vocari-engine] client connected (clients=" + std::to_string(registeredBefore + 1) +
                 ") - sending device list");
    writeFrame(s, kOpText, devices);
    writeCapabilities(server, s);
    if (!server.noAsioText.empty()) writeFrame(s, kOpText, server.noAsioText);
    writeAppsList(server, s);

    for (;;) {
        Generations now;
        {
            std::lock_guard<std::mutex> lock(server.clientsMutex);
            now = generationsOf(server);
            if (now == seen) {
                server.clients.push_back(conn);
                return;
            }
            if (now.devices != seen.devices) devices = server.devicesText;
        }
        if (now.devices != seen.devices) writeFrame(s, kOpText, devices);
        if (now.capabilities != seen.capabilities) writeCapabilities(server, s);
        if (now.apps != seen.apps) writeAppsList(server, s);
        seen = now;
    }
}

// Requests are handled on a thread of their own while this one reads on, so
// that each is stamped when it came, however long those before it wait.
void readUntilGone(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& shared) {
    EngineServer::ClientConn& conn = *shared;
    RequestReadAhead requests(
        [&server, &shared](std::string& text, int64_t arrived) {
            const PacedQueuing paced;
            return server.running.load() ? handleReceivedText(server, shared, text, arrived) : true;
        },
        [&conn] { winsock::shutdown(conn.socket, SD_RECEIVE); });
    while (server.running.load() && requests.awaitRoom()) {
        std::string payload;
        const int opcode = server.readClientFrame(conn.socket, payload, server.frameStallLimit);
        // What a client sent before it left is still its request: a frame
        // that arrived ahead of a reset, a half-close or a close frame is
        // served, and only the read that finds nothing more ends the session.
        if (opcode < 0 || opcode == kOpClose) break;
        if (opcode == kOpPing) {
            EngineServer::ClientConn::enqueue(server, conn, kOpPong, payload);
        } else if (opcode == kOpText) {
            requests.push(std::move(payload), qpcNow());
        }
    }
    requests.finish();
}
}  // namespace

void EngineServer::handleClient(SOCKET s) {
    const PacedQueuing paced;
    std::shared_ptr<ClientConn> conn;
    std::optional<ClientSender> sender;
    // A session that ends before registration leaves through here: its sender
    // goes before the socket does, so it never writes to a reused number.
    const auto dropUnregistered = [&] {
        sender.reset();
        forgetSocket(s);
        closesocket(s);
    };
    try {
        if (!wsHandshake(s, handshakeTimeLimit) || !admitUpgraded(s)) {
            dropUnregistered();
            return;
        }
        conn = std::make_shared<ClientConn>(s);
        sender.emplace(*this, *conn);
        connectAndRegister(*this, conn);
    } catch (const std::exception& e) {
        printErrLine(std::string("[vocari-engine] client setup failed (") + e.what() + ") -- dropping this client");
        dropUnregistered();
        return;
    } catch (...) {
        printErrLine("[vocari-engine] client setup failed -- dropping this client");
        dropUnregistered();
        return;
    }

    try {
        readUntilGone(*this, conn);
    } catch (const std::exception& e) {
        printErrLine(std::string("[vocari-engine] wsRecv failure (") + e.what() + ") \u2014 dropping client");
    }

    const int64_t left = removeClient(*conn);
    // Once anyone watches drops, the level thread must learn that this socket
    // left before a new client can be given the same number.
    if (streamWatch && dropWatchPending.load(std::memory_order_relaxed))
        queueDropWatchDeparture(*streamWatch, uint64_t(s));
    printOutLine("[vocari-engine] client disconnected (clients=" + std::to_string(left) + ")");
    sender.reset();
    closesocket(s);
}
