/*
 * Checks the capabilities text a server builds, first with nothing attached and then with a fake
 * mixer and a hotplug hook. capabilitiesIfChanged remembers the last text, so the order of the
 * calls below is part of the test.
 */
#include <gtest/gtest.h>

#include "engine/server/engine_server.h"
#include "tests/server/fake_mixer_control.h"

namespace capabilities_message_test {

TEST(CapabilitiesMessage, WithoutEngineOrHookItSaysSo) {
    EngineServer server{9001, "", "", nullptr};
    EXPECT_EQ(server.buildCapabilities(),
              R"({"type":"capabilities","ai_available":false,"ai_reason":"runtime","ai_measured":false,"hotplug":"unknown","input_names":[]})");
}

TEST(CapabilitiesMessage, OnlyAChangeAfterTheFirstTextIsReported) {
    EngineServer server{9001, "", "", nullptr};
    FakeMixerControl fake;
    server.control = &fake;
    std::string hotplug = "unknown";
    // The hook reads the local by reference, so assigning to it changes the next text.
    server.hotplugStateHook = [&] { return hotplug; };
    EXPECT_EQ(server.capabilitiesIfChanged(), "");  // primes only
    EXPECT_EQ(server.capabilitiesIfChanged(), "");
    hotplug = "active";
    EXPECT_NE(server.capabilitiesIfChanged().find(R"("hotplug":"active")"), std::string::npos);
    EXPECT_EQ(server.capabilitiesIfChanged(), "");
    // The backslash in the id must come out escaped in the JSON.
    fake.inputNames = {{"a\\b", {"L", ""}}, {"c", {"", "R"}}};
    EXPECT_NE(server.capabilitiesIfChanged().find(
                  R"("input_names":[{"id":"a\\b","names":["L",""]},{"id":"c","names":["","R"]}]})"),
              std::string::npos);
    EXPECT_EQ(server.capabilitiesIfChanged(), "");
}

}  // namespace capabilities_message_test
