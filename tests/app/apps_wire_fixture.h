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

inline const std::string kPlayer = "c:\\apps\\player.exe";
inline const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr DWORD kPlayerPid = 4242;

// Source 1 of the virtual driver: an endpoint applications play into and a strip listens to.
std::string sourceEndpoint();
std::string assignRequest(const std::string& requestId, const std::string& identity, int channel);

class AppsWireTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts vocari-engine on the machine as the test has set it up so far,
    // its lasso store in the test's folder unless `extra` says otherwise.
    void startEngine(const EnvironmentValues& extra = {});
    // The engine with the player on the speakers and channel 2 listening to
    // the driver's first source, and a client that has seen the player listed.
    void startWithPlayer(WsTestClient& client, const EnvironmentValues& extra = {});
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
