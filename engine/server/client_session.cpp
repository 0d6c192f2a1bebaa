// The body of one client thread: upgrade, connect sequence, read loop, departure.
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "engine/app/teardown_log.h"
#include "engine/server/client_conn.h"
#include "engine/server/console_line.h"
#include "engine/server/ws_frames.h"
#include "engine/server/ws_handshake.h"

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

// The announcements after the device list: the capabilities message and the
// application list are added here together with those subsystems.
void writeCapabilities(EngineServer&, SOCKET) {}
void writeAppsList(EngineServer&, SOCKET) {}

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

// The shell asks the engine to quit: acknowledge, raise the flag main polls,
// and give the acknowledgement its chance to leave before the session ends.
void handleShutdown(EngineServer& server, EngineServer::ClientConn& conn) {
    printOutLine("[vocari-engine] shutdown message received");
    if (server.teardownLog) server.teardownLog->begin("the shell asked");
    std::string ack = R"({"type":"ack","message":"shutting down"})";
    const uint64_t seq = EngineServer::ClientConn::enqueue(server, conn, kOpText, ack);
    server.shutdownRequested.exchange(true);
    server.waitForSent(conn, seq);
}

// One text frame. Only "shutdown" is served yet; the dispatcher of every
// request type replaces this. True when the session ends after it.
bool handleTextFrame(EngineServer& server, EngineServer::ClientConn& conn, const std::string& payload) {
    const nlohmann::json request = nlohmann::json::parse(payload, nullptr, false);
    if (!request.is_object()) return false;
    const auto type = request.find("type");
    if (type == request.end() || !type->is_string() || type->get_ref<const std::string&>() != "shutdown") {
        return false;
    }
    handleShutdown(server, conn);
    return true;
}

void readUntilGone(EngineServer& server, EngineServer::ClientConn& conn) {
    std::string payload;
    while (server.running.load()) {
        payload.clear();
        const int opcode = wsRecv(conn.socket, payload);
        if (opcode < 0 || opcode == kOpClose) return;
        if (opcode == kOpPing) {
            EngineServer::ClientConn::enqueue(server, conn, kOpPong, payload);
        } else if (opcode == kOpText) {
            if (handleTextFrame(server, conn, payload)) return;
        }
    }
}
}  // namespace

void EngineServer::handleClient(SOCKET s) {
    std::shared_ptr<ClientConn> conn;
    try {
        if (!wsHandshake(s)) {
            forgetSocket(s);
            closesocket(s);
            return;
        }
        conn = std::make_shared<ClientConn>(s);
        connectAndRegister(*this, conn);
    } catch (const std::exception& e) {
        printErrLine(std::string("[vocari-engine] client setup failed (") + e.what() + ") -- dropping this client");
        forgetSocket(s);
        closesocket(s);
        return;
    } catch (...) {
        printErrLine("[vocari-engine] client setup failed -- dropping this client");
        forgetSocket(s);
        closesocket(s);
        return;
    }

    try {
        readUntilGone(*this, *conn);
    } catch (const std::exception& e) {
        printErrLine(std::string("[vocari-engine] wsRecv failure (") + e.what() + ") \u2014 dropping client");
    }

    const int64_t left = removeClient(*conn);
    printOutLine("[vocari-engine] client disconnected (clients=" + std::to_string(left) + ")");
    closesocket(s);
}
