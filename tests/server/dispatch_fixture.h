#pragma once
// A server that is never started, with a fake engine and two registered
// clients whose outboxes the tests read: requests are handled in-process,
// exactly as a client thread would hand them over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/request_dispatch.h"
#include "tests/server/fake_mixer_control.h"
#include "tests/server/fake_persona_control.h"

struct HandledRequest {
    std::string out;  // standard output
    std::string err;  // standard error
    bool endSession = false;
};

struct DispatchFixture : testing::Test {
    FakeMixerControl fake;
    FakePersonaControl fakePersona;
    EngineServer server{9001, R"({"type":"devices"})", "", nullptr};
    std::shared_ptr<EngineServer::ClientConn> sender = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    std::shared_ptr<EngineServer::ClientConn> other = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);

    DispatchFixture();
    HandledRequest handle(const std::string& payload);
    // As a client thread hands over a frame's text, which it reads only once.
    HandledRequest handleReceived(std::string& payload);
    // Takes the payloads queued for a client so far.
    static std::vector<std::string> taken(EngineServer::ClientConn& client);
};
