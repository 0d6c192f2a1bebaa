// Feeds arbitrary text frames to the request dispatcher of a server that is
// never started, with a fake engine and one registered client: no input may
// crash, hang or leak, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/plugin_scan_state.h"
#include "engine/server/request_dispatch.h"
#include "tests/server/fake_mixer_control.h"
#include "tests/server/fake_persona_control.h"
#include "tests/server/fake_rack_control.h"

namespace {
struct Harness {
    FakeMixerControl fake;
    FakeRackControl rack;
    FakePersonaControl persona;
    EngineServer server{9001, R"({"type":"devices","inputs":[],"outputs":[]})", R"({"type":"no_asio"})", nullptr};
    std::shared_ptr<EngineServer::ClientConn> client = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);

    Harness() {
        server.control = &fake;
        server.rack = &rack;
        server.persona = &persona;  // an engine always brings its persona operations
        rack.nodes[{0, 1}] = 0;  // one node the stricter rack checks find
        server.clients.push_back(client);
    }
    // Forgets what the last input queued or called, so memory stays flat.
    // A plugin scan an input started is ended here: left running, it would
    // outlive the statics it reads once the fuzzer exits.
    void reset() {
        stopPluginScan(server.pluginScan);
        fake.takeCalls();
        rack.takeCalls();
        persona.takeCalls();
        std::lock_guard<std::mutex> lock(client->outboxMutex);
        client->outbox.clear();
        client->retired = false;
        server.shutdownRequested.store(false);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    const std::string payload(reinterpret_cast<const char*>(data), size);
    // Both engine answers to an input binding: accepted and refused.
    harness.fake.bindResult = int32_t(size % 3);
    handleRequestText(harness.server, harness.client, payload);
    harness.reset();
    return 0;
}
