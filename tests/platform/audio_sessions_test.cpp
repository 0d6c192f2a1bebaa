// The simulated machine's applications and their audio sessions, driven by
// vocari-sim in another process and read back through the session and
// process interfaces.
#include <gtest/gtest.h>

#include "platform/sim/sim_audio_sessions.h"
#include "platform/win/audio_sessions.h"
#include "platform/win/fault.h"
#include "platform/win/processes.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/tool_runner.h"

namespace {

class AudioSessions : public SimFixture {
protected:
    struct Seen {
        DWORD pid;
        AudioSessionState state;
        bool systemSounds;
        bool operator==(const Seen&) const = default;
    };

    std::vector<Seen> sessionsOf(const std::string& id) {
        Ref<IMMDevice> dev;
        device(id, dev);
        Ref<IAudioSessionManager2> manager;
        EXPECT_EQ(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.putVoid()), S_OK);
        Ref<IAudioSessionEnumerator> sessions;
        EXPECT_EQ(manager->GetSessionEnumerator(sessions.put()), S_OK);
        int count = -1;
        EXPECT_EQ(sessions->GetCount(&count), S_OK);
        std::vector<Seen> out;
        for (int i = 0; i < count; ++i) {
            Ref<IAudioSessionControl> control;
            EXPECT_EQ(sessions->GetSession(i, control.put()), S_OK);
            Ref<IAudioSessionControl2> control2;
            EXPECT_EQ(control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid()), S_OK);
            Seen seen{};
            control2->GetProcessId(&seen.pid);
            control2->GetState(&seen.state);
            seen.systemSounds = control2->IsSystemSoundsSession() == S_OK;
            out.push_back(seen);
        }
        return out;
    }

    static std::string imageOf(DWORD pid) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process) return "(none)";
        WCHAR buf[64];
        DWORD size = 64;
        std::string out = "(failed)";
        if (QueryFullProcessImageNameW(process, PROCESS_NAME_WIN32, buf, &size)) out.assign(buf, buf + size);
        CloseHandle(process);
        return out;
    }
};

TEST_F(AudioSessions, TheToolRunsAppsWhoseSessionsTheEndpointLists) {
    ASSERT_EQ(runSimTool({"app-start", "4100", "C:\\Apps\\a.exe"}).exitCode, 0);
    ToolRun opened = runSimTool({"session-open", kSpeakers, "4100"});
    ASSERT_EQ(opened.exitCode, 0) << opened.errors;
    EXPECT_EQ(opened.output, "session 1\n");
    ASSERT_EQ(runSimTool({"session-open", kSpeakers, "4", "--state", "inactive", "--system-sounds"}).exitCode, 0);
    EXPECT_EQ(sessionsOf(kSpeakers), (std::vector<Seen>{{4100, AudioSessionStateActive, false},
                                                         {4, AudioSessionStateInactive, true}}));
    EXPECT_EQ(imageOf(4100), "C:\\Apps\\a.exe");
    EXPECT_TRUE(sessionsOf(kHeadphones).empty());

    ASSERT_EQ(runSimTool({"session-state", "1", "inactive"}).exitCode, 0);
    EXPECT_EQ(sessionsOf(kSpeakers)[0].state, AudioSessionStateInactive);
    ASSERT_EQ(runSimTool({"app-stop", "4100"}).exitCode, 0);
    EXPECT_EQ(sessionsOf(kSpeakers)[0].state, AudioSessionStateExpired) << "an ended app's sessions expire";
    EXPECT_EQ(imageOf(4100), "(none)");
    ASSERT_EQ(runSimTool({"session-close", "1"}).exitCode, 0);
    EXPECT_EQ(sessionsOf(kSpeakers).size(), 1u);

    EXPECT_EQ(runSimTool({"session-state", "1", "active"}).exitCode, 1) << "a closed session is gone";
    EXPECT_EQ(runSimTool({"session-state", "2", "loud"}).exitCode, 2);
    EXPECT_EQ(runSimTool({"app-start", "0", "x.exe"}).exitCode, 2);
}

TEST_F(AudioSessions, AnEnumeratorReadsALaterStateChangeAndFailuresCanBeInjected) {
    uint64_t serial = 0;
    ASSERT_EQ(openAudioSession(kSpeakers, 7, AudioSessionStateActive, &serial), "");
    Ref<IMMDevice> dev;
    device(kSpeakers, dev);
    Ref<IAudioSessionManager2> manager;
    ASSERT_EQ(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.putVoid()), S_OK);
    Ref<IAudioSessionEnumerator> sessions;
    ASSERT_EQ(manager->GetSessionEnumerator(sessions.put()), S_OK);
    Ref<IAudioSessionControl> control;
    ASSERT_EQ(sessions->GetSession(0, control.put()), S_OK);
    ASSERT_EQ(closeAudioSession(serial), "");
    AudioSessionState state = AudioSessionStateActive;
    EXPECT_EQ(control->GetState(&state), S_OK);
    EXPECT_EQ(state, AudioSessionStateExpired);
    EXPECT_EQ(sessions->GetSession(1, control.put()), E_INVALIDARG);

    ToolRun failing = runSimTool({"fail", "IAudioSessionManager2::GetSessionEnumerator", "--count", "1"});
    ASSERT_EQ(failing.exitCode, 0) << failing.errors;
    SimMachine::syncCurrent();
    EXPECT_EQ(manager->GetSessionEnumerator(sessions.put()), E_FAIL);
    EXPECT_EQ(manager->GetSessionEnumerator(sessions.put()), S_OK);
}

TEST_F(AudioSessions, ThisProcesssStartIsAPastMomentOfTheSystemClock) {
    FILETIME creation{}, exit{}, kernel{}, user{}, now{};
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_GT(ticks(creation), 116444736000000000ull) << "after 1970";
    EXPECT_LE(ticks(creation), ticks(now));
    EXPECT_LT(ticks(now) - ticks(creation), 36000000000ull) << "this test process started within the hour";
}

}  // namespace
