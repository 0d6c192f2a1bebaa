#pragma once
// The built engine on a simulated machine whose applications a test starts,
// with a private lasso store, and the small readers the per-app wire tests
// share: a request's reply, and the first app list whose entry for an
// identity is as wanted.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win/audio_sessions.h"
#include "platform/win/types.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/ws_test_client.h"

class AppsWireTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts vocari-engine on the machine as the test has set it up so far.
    void startEngine();
    // A running application with one audio session on the endpoint.
    void playing(DWORD pid, const std::string& image, const std::string& endpoint, AudioSessionState state);
    // Sends the request and returns the next message of the reply's type.
    std::string ask(WsTestClient& client, const std::string& request, const std::string& replyType = "apps_assign_result");
    // The entry for `identity` of the first message of `type` (apps_list or
    // apps_changed) in which it is as wanted; null when none came in time.
    // apps_list is asked for again and again, so it also finds a list that
    // was published before the client connected.
    nlohmann::json entryOnceSo(WsTestClient& client, const std::string& type, const std::string& identity,
                               const std::function<bool(const nlohmann::json&)>& wanted);
    // The lasso store file as the engine last saved it.
    nlohmann::json savedStore() const;

    EngineFixture engine;
    std::unique_ptr<ChildProcess> child;
};
