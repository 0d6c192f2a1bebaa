// The per-app audio policy of the simulated machine: what is persisted for a
// process belongs to its application, so another process of the same
// application, or the application after a restart, reads it back and opens
// its streams on the default device where it says.
#include <gtest/gtest.h>

#include "platform/sim/audio_policy_state.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_processes.h"
#include "platform/win/audio_policy_factory.h"
#include "tests/platform/sim_fixture.h"

namespace audio_policy_test {

namespace {

std::u16string wideOf(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class AudioPolicy : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        ASSERT_EQ(activateSimAudioPolicy(IID_IAudioPolicyConfigFactoryNew, reinterpret_cast<void**>(&factory)), S_OK);
    }
    void TearDown() override {
        if (factory) factory->Release();
        SimFixture::TearDown();
    }
    // Persists the endpoint for the console role of pid, as the engine does.
    HRESULT route(DWORD pid, const std::string& endpointId) {
        const std::u16string id = wideOf(policyIdOfEndpoint(endpointId));
        HSTRING text = nullptr;
        EXPECT_EQ(WindowsCreateString(id.c_str(), UINT32(id.size()), &text), S_OK);
        const HRESULT hr = factory->SetPersistedDefaultAudioEndpoint(pid, 0, 0, text);
        WindowsDeleteString(text);
        return hr;
    }
    // The plain endpoint id persisted for the console role of pid; empty when none.
    std::string routedTo(DWORD pid) {
        HSTRING text = nullptr;
        EXPECT_EQ(factory->GetPersistedDefaultAudioEndpoint(pid, 0, 0, &text), S_OK);
        UINT32 length = 0;
        const char16_t* raw = WindowsGetStringRawBuffer(text, &length);
        const std::string policyId(raw, raw + length);
        WindowsDeleteString(text);
        return plainIdOfPolicyId(policyId);
    }
    std::string endpointOfNewSession(DWORD pid, const std::string& opensOn, bool systemSounds = false) {
        uint64_t serial = 0;
        EXPECT_EQ(openAudioSession(opensOn, pid, AudioSessionStateActive, &serial, systemSounds), "");
        for (const SimAudioSession& s : audioSessionsOfProcess(pid))
            if (s.serial == serial) return s.endpointId;
        return "(no session)";
    }
    IAudioPolicyConfigFactory* factory = nullptr;
};

// A restarted application, and a second process of it, share what was
// persisted for the first: by executable path in any letter case, or by the
// package family of a packaged app. Another application shares nothing.
TEST_F(AudioPolicy, WhatIsPersistedBelongsToTheApplicationNotTheProcess) {
    ASSERT_EQ(startSimApp({5001, "C:\\Games\\Game.exe", "", "", false, {}}), "");
    ASSERT_EQ(startSimApp({6001, "C:\\Program Files\\WindowsApps\\Music_1.0_x64__8wekyb\\Music.exe",
                           "Music_8wekyb!App", "Music", false, {}}),
              "");
    ASSERT_EQ(route(5001, kHeadphones), S_OK);
    ASSERT_EQ(route(6001, kHeadphones), S_OK);
    ASSERT_EQ(stopSimProcess(5001), "");
    ASSERT_EQ(stopSimProcess(6001), "");

    struct Case {
        const char* what;
        SimApp app;
        std::string routed;
    };
    const Case cases[] = {
        {"the same executable restarted", {5003, "C:\\Games\\Game.exe", "", "", false, {}}, kHeadphones},
        {"its path in other letter case", {5004, "c:\\GAMES\\game.EXE", "", "", false, {}}, kHeadphones},
        {"another application of the package",
         {6002, "C:\\Program Files\\WindowsApps\\Music_1.1_x64__8wekyb\\Music.exe", "Music_8wekyb!Visualizer", "", false, {}},
         kHeadphones},
        {"another executable in the same folder", {5005, "C:\\Games\\Editor.exe", "", "", false, {}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(startSimApp(c.app), "");
        EXPECT_EQ(routedTo(c.app.pid), c.routed);
    }
    // A process that no longer runs reads nothing, and cannot be routed.
    EXPECT_EQ(routedTo(5001), "");
    EXPECT_EQ(route(5001, kSpeakers), E_INVALIDARG);
}

// A restarted application that opens a stream on the default device plays
// where its persisted endpoint says, and its live sessions all follow a
// change; a stream opened on a named endpoint, and the system sounds, stay.
TEST_F(AudioPolicy, StreamsOnTheDefaultDevicePlayOnThePersistedEndpoint) {
    ASSERT_EQ(startSimApp({5001, "C:\\Games\\Game.exe", "", "", false, {}}), "");
    EXPECT_EQ(endpointOfNewSession(5001, kSpeakers), kSpeakers);
    ASSERT_EQ(route(5001, kHeadphones), S_OK);
    ASSERT_EQ(stopSimProcess(5001), "");

    ASSERT_EQ(startSimApp({5003, "C:\\Games\\Game.exe", "", "", false, {}}), "");
    ASSERT_EQ(startSimApp({5004, "C:\\Games\\Game.exe", "", "", false, {}}), "");
    EXPECT_EQ(endpointOfNewSession(5003, kSpeakers), kHeadphones);
    EXPECT_EQ(endpointOfNewSession(5003, kHeadphones), kHeadphones);
    EXPECT_EQ(endpointOfNewSession(5004, kSpeakers, true), kSpeakers);

    ASSERT_EQ(startSimApp({7001, "C:\\Apps\\Other.exe", "", "", false, {}}), "");
    EXPECT_EQ(endpointOfNewSession(7001, kSpeakers), kSpeakers);

    // Routing one process of the app back moves the other's stream too.
    ASSERT_EQ(endpointOfNewSession(5004, kSpeakers), kHeadphones);
    ASSERT_EQ(route(5003, kSpeakers), S_OK);
    for (const DWORD pid : {5003u, 5004u})
        for (const SimAudioSession& s : audioSessionsOfProcess(pid)) EXPECT_EQ(s.endpointId, kSpeakers) << pid;
    EXPECT_EQ(routedTo(5004), kSpeakers);
}

}  // namespace

}  // namespace audio_policy_test
