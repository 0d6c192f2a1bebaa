/*
 * Tests how audio sessions on the virtual driver's endpoints are counted and named, using
 * simulated processes and sessions. Some tests call countSessions and listActiveSessionApps on a
 * single endpoint. The others poll an AppAudioSources cache, which fills one result per slot and
 * refreshes itself on the first poll and then on every 60th poll after a refresh, or earlier when
 * a slot starts to fail. A slot that cannot be measured reports -1, which keeps it apart from an
 * idle slot's 0. Each cache must be destroyed by the counterpart of the function that created it.
 */
#include "engine/devices/app_audio_sources.h"

#include <gtest/gtest.h>

#include "platform/sim/device_database.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/text.h"

namespace app_audio_sources_test {

namespace {

class AppAudioSourcesTest : public ::testing::Test {
protected:
    void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override {
        CoUninitialize();
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
    }

    static std::string bus(uint32_t b) { return virtualDriverEndpointId(LaneKind::Bus, b); }
    static std::string source(uint32_t s) { return virtualDriverEndpointId(LaneKind::Source, s); }
    // Opens a simulated session and returns its serial. An empty string from openAudioSession
    // means success; a failure is recorded, but the test goes on.
    static uint64_t session(const std::string& endpoint, DWORD pid, AudioSessionState state, bool system = false) {
        uint64_t serial = 0;
        EXPECT_EQ(openAudioSession(endpoint, pid, state, &serial, system), "");
        return serial;
    }
    // Returns an empty reference when the enumerator cannot be created or the id is not found. The
    // calls under test then receive null and return false, which the callers' ASSERT_TRUE catches.
    static ComRef<IMMDevice> endpoint(const std::string& id) {
        ComRef<IMMDeviceEnumerator> enumerator;
        ComRef<IMMDevice> device;
        if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       enumerator.putVoid())))
            enumerator->GetDevice(widenLossless(id).c_str(), device.put());
        return device;
    }
};

TEST_F(AppAudioSourcesTest, SessionsCountByStateAndTheSystemSoundsNever) {
    session(bus(0), 10, AudioSessionStateActive);
    session(bus(0), 11, AudioSessionStateInactive);
    session(bus(0), 12, AudioSessionStateExpired);
    session(bus(0), 13, AudioSessionStateActive, true);
    int32_t live = 0, active = 0, total = 0;
    ASSERT_TRUE(countSessions(endpoint(bus(0)).get(), live, active, total));
    // Of the four sessions, pid 13 is left out as system sounds. Active 10 and inactive 11 are
    // live, only 10 is active, and expired 12 still counts towards the total, giving 2, 1, 3.
    EXPECT_EQ((std::vector<int32_t>{live, active, total}), (std::vector<int32_t>{2, 1, 3}));
    ASSERT_TRUE(countSessions(endpoint(bus(1)).get(), live, active, total));
    EXPECT_EQ((std::vector<int32_t>{live, active, total}), (std::vector<int32_t>{0, 0, 0}));
    // A null device overwrites the zeros of the previous call with -1, so a failed measurement
    // can't be taken for an empty bus.
    EXPECT_FALSE(countSessions(nullptr, live, active, total));
    EXPECT_EQ((std::vector<int32_t>{live, active, total}), (std::vector<int32_t>{-1, -1, -1}));
}

TEST_F(AppAudioSourcesTest, OnlyActiveSessionsAreNamedAndNamelessOnesSaySo) {
    ASSERT_EQ(startSimProcess(4100, "C:\\Program Files\\Player\\player.exe"), "");
    ASSERT_EQ(startSimProcess(4200, "/opt/tools/rec.exe"), "");
    session(source(0), 4100, AudioSessionStateActive);
    session(source(0), 4200, AudioSessionStateActive);
    session(source(0), 4100, AudioSessionStateInactive);
    session(source(0), 0, AudioSessionStateActive);     // id 0 names nothing
    session(source(0), 9999, AudioSessionStateActive);  // no such process
    session(source(0), 4100, AudioSessionStateActive, true);
    session(source(0), 4100, AudioSessionStateActive);
    ProcessNameStore store;
    std::vector<std::string> names;
    ASSERT_TRUE(listActiveSessionApps(endpoint(source(0)).get(), processNameCached, &store, names));
    // One entry per active session in the order they were opened, not one per program: player.exe
    // appears twice because pid 4100 has two active sessions. Its inactive and system sessions add
    // nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"player.exe", "rec.exe", "(unnamed process)", "(unnamed process)",
                                               "player.exe"}));
    // The four ids are 4100, 4200, 0 and 9999. The ones without a name are stored too, and the
    // second active session of 4100 reuses its entry.
    EXPECT_EQ(store.processNames.size(), 4u) << "each id looked up once";
    EXPECT_FALSE(listActiveSessionApps(nullptr, processNameCached, &store, names));
    // The five names of the previous call must not survive a failed one.
    EXPECT_TRUE(names.empty());
}

TEST_F(AppAudioSourcesTest, ANameStaysCachedUntilTheNextRefresh) {
    ASSERT_EQ(startSimProcess(4100, "C:\\a.exe"), "");
    session(source(2), 4100, AudioSessionStateActive);
    AppAudioSources* cache = AppAudioSources::createWithNames();
    SourceNames names;
    std::array<bool, 6> measured{};
    AppAudioSources::pollNames(cache, &names, &measured);
    EXPECT_EQ(measured, (std::array<bool, 6>{true, true, true, true, true, true}));
    EXPECT_EQ(names[2], std::vector<std::string>{"a.exe"});
    EXPECT_EQ(cache->refreshCount, 1u);

    // The id is reused by another program before the next refresh.
    ASSERT_EQ(stopSimProcess(4100), "");
    ASSERT_EQ(startSimProcess(4100, "C:\\b.exe"), "");
    session(source(2), 4100, AudioSessionStateActive);
    // Polls 2 to 60 are the 59 polls after the first refresh, and all of them must still give the
    // old name although the id now belongs to b.exe.
    for (int poll = 2; poll <= 60; ++poll) {
        AppAudioSources::pollNames(cache, &names, &measured);
        ASSERT_EQ(names[2], std::vector<std::string>{"a.exe"}) << poll;
    }
    EXPECT_EQ(cache->refreshCount, 1u);
    AppAudioSources::pollNames(cache, &names, &measured);  // the 60th after the refresh
    EXPECT_EQ(cache->refreshCount, 2u);
    EXPECT_EQ(names[2], std::vector<std::string>{"b.exe"});
    AppAudioSources::destroyWithNames(cache);
}

TEST_F(AppAudioSourcesTest, AFailingSlotForcesOneEarlyRefresh) {
    AppAudioSources* cache = AppAudioSources::create();
    int32_t live[6], active[6], total[6];
    AppAudioSources::pollCounts(cache, live, active, total);
    EXPECT_EQ(cache->refreshCount, 1u);
    EXPECT_EQ(live[3], 0);

    FailureSpec failing;
    failing.call = "IAudioSessionManager2::GetSessionEnumerator";
    // The failure is tied to one endpoint, so slot 3 turns to -1 while its neighbour, slot 2,
    // keeps measuring 0.
    failing.endpoint = bus(3);
    ASSERT_EQ(injectFailure(failing), "");
    AppAudioSources::pollCounts(cache, live, active, total);
    EXPECT_EQ((std::vector<int32_t>{live[3], active[3], total[3]}), (std::vector<int32_t>{-1, -1, -1}));
    EXPECT_EQ(live[2], 0);
    // The previous poll was the first to see slot 3 fail, and that brings this refresh forward to
    // the third poll. Slot 3 fails here again, but a slot that was already failing forces nothing
    // more.
    AppAudioSources::pollCounts(cache, live, active, total);
    EXPECT_EQ(cache->refreshCount, 2u) << "the poll after the first failure refreshes";
    // The count restarts at the early refresh: 59 polls pass without another, and the 60th brings
    // refreshCount to 3.
    for (int poll = 0; poll < 59; ++poll) AppAudioSources::pollCounts(cache, live, active, total);
    EXPECT_EQ(cache->refreshCount, 2u) << "a slot that keeps failing waits for the ordinary refresh";
    AppAudioSources::pollCounts(cache, live, active, total);
    EXPECT_EQ(cache->refreshCount, 3u);
    AppAudioSources::destroy(cache);
}

TEST_F(AppAudioSourcesTest, AnAmbiguousBusIsNotMeasured) {
    EndpointSpec lookalike = plainEndpoint("{0.0.1.00000000}.{second-bus2}", eCapture, "Second bus 2");
    // Gives the added endpoint the interface path of wavebus2, which belongs to slot 1 because the
    // path names count from one. With two endpoints leading to the same bus, slot 1 reports -1
    // instead of picking one, and slot 0 is unaffected.
    lookalike.topology = {virtualDriverInterfacePath("wavebus2")};
    ASSERT_EQ(addEndpoint(lookalike), "");
    AppAudioSources* cache = AppAudioSources::create();
    int32_t live[6], active[6], total[6];
    AppAudioSources::pollCounts(cache, live, active, total);
    EXPECT_EQ(live[1], -1);
    EXPECT_EQ(live[0], 0);
    AppAudioSources::destroy(cache);
}

}  // namespace

}  // namespace app_audio_sources_test
