// The simulated machine's applications and their audio sessions, driven by
// vocari-sim in another process and read back through the session and
// process interfaces.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/sim/sim_audio_sessions.h"
#include "platform/win/audio_sessions.h"
#include "platform/win/fault.h"
#include "platform/win/processes.h"
#include "platform/win/shell_items.h"
#include "platform/win/text.h"
#include "platform/win/windows_enum.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/tool_runner.h"

namespace audio_sessions_test {

namespace {

class AudioSessions : public SimFixture {
protected:
    // The defaulted comparison lets a test compare whole session lists at once, order included.
    struct Seen {
        DWORD pid;
        AudioSessionState state;
        bool systemSounds;
        bool operator==(const Seen&) const = default;
    };

    // Activates a session manager and takes a new enumerator on each call, so successive calls
    // show how the endpoint's list changes between tool runs.
    std::vector<Seen> sessionsOf(const std::string& id) {
        Ref<IMMDevice> dev;
        device(id, dev);
        Ref<IAudioSessionManager2> manager;
        EXPECT_EQ(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.putVoid()), S_OK);
        Ref<IAudioSessionEnumerator> sessions;
        EXPECT_EQ(manager->GetSessionEnumerator(sessions.put()), S_OK);
        // If GetCount fails without writing, -1 keeps the loop from running and the answer is an
        // empty list.
        int count = -1;
        EXPECT_EQ(sessions->GetCount(&count), S_OK);
        std::vector<Seen> out;
        for (int i = 0; i < count; ++i) {
            Ref<IAudioSessionControl> control;
            EXPECT_EQ(sessions->GetSession(i, control.put()), S_OK);
            // The process id and the system sounds flag are offered only by the second version of
            // the control interface, so each control is queried for it.
            Ref<IAudioSessionControl2> control2;
            EXPECT_EQ(control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid()), S_OK);
            Seen seen{};
            control2->GetProcessId(&seen.pid);
            control2->GetState(&seen.state);
            // An ordinary session answers S_FALSE, which is also a success code, so only a
            // comparison with S_OK tells the two apart.
            seen.systemSounds = control2->IsSystemSoundsSession() == S_OK;
            out.push_back(seen);
        }
        return out;
    }

    // Tells a process that cannot be opened, "(none)", from one that opens but whose name query
    // fails, "(failed)". Each UTF-16 unit is narrowed to one char, so this suits ASCII paths only.
    static std::string imageOf(DWORD pid) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process) return "(none)";
        WCHAR buf[64];
        // Goes in as the buffer's capacity in characters and comes back as the length without the
        // terminator, which is why buf + size ends the string. A path that does not fit in 64
        // characters with its terminator gives "(failed)".
        DWORD size = 64;
        std::string out = "(failed)";
        if (QueryFullProcessImageNameW(process, PROCESS_NAME_WIN32, buf, &size)) out.assign(buf, buf + size);
        CloseHandle(process);
        return out;
    }
};

// Follows one session through its life: active, inactive, expired when its app stops, and gone
// once closed. Serials count up from 1 in order of opening, so later commands name the first
// session as 1 and the system sounds session as 2.
TEST_F(AudioSessions, TheToolRunsAppsWhoseSessionsTheEndpointLists) {
    ASSERT_EQ(runSimTool({"app-start", "4100", "C:\\Apps\\a.exe"}).exitCode, 0);
    ToolRun opened = runSimTool({"session-open", kSpeakers, "4100"});
    ASSERT_EQ(opened.exitCode, 0) << opened.errors;
    EXPECT_EQ(opened.output, "session 1\n");
    ASSERT_EQ(runSimTool({"app-start", "4", "C:\\Windows\\System32\\svchost.exe"}).exitCode, 0);
    ASSERT_EQ(runSimTool({"session-open", kSpeakers, "4", "--state", "inactive", "--system-sounds"}).exitCode, 0);
    EXPECT_EQ(sessionsOf(kSpeakers), (std::vector<Seen>{{4100, AudioSessionStateActive, false},
                                                         {4, AudioSessionStateInactive, true}}));
    EXPECT_EQ(imageOf(4100), "C:\\Apps\\a.exe");
    EXPECT_TRUE(sessionsOf(kHeadphones).empty());

    ASSERT_EQ(runSimTool({"session-state", "1", "inactive"}).exitCode, 0);
    EXPECT_EQ(sessionsOf(kSpeakers)[0].state, AudioSessionStateInactive);
    ASSERT_EQ(runSimTool({"app-stop", "4100"}).exitCode, 0);
    // Stopping the app does not remove the session: it stays listed as expired until
    // session-close, which takes the list from two entries to one.
    EXPECT_EQ(sessionsOf(kSpeakers)[0].state, AudioSessionStateExpired) << "an ended app's sessions expire";
    EXPECT_EQ(imageOf(4100), "(none)");
    ASSERT_EQ(runSimTool({"session-close", "1"}).exitCode, 0);
    EXPECT_EQ(sessionsOf(kSpeakers).size(), 1u);

    EXPECT_EQ(runSimTool({"session-state", "1", "active"}).exitCode, 1) << "a closed session is gone";
    // Exit code 2 marks an argument the tool does not accept, such as an unknown state or process
    // id 0, while 1 above marks a well-formed command the machine cannot carry out.
    EXPECT_EQ(runSimTool({"session-state", "2", "loud"}).exitCode, 2);
    EXPECT_EQ(runSimTool({"app-start", "0", "x.exe"}).exitCode, 2);
}

// A session is opened only for a process that runs: for any other id the tool
// says so and stores nothing, so nothing can then play as that process.
TEST_F(AudioSessions, TheToolOpensASessionOnlyForARunningProcess) {
    ToolRun refused = runSimTool({"session-open", kSpeakers, "99999"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.errors, "no process 99999 runs\n");
    EXPECT_EQ(refused.output, "");
    EXPECT_TRUE(sessionsOf(kSpeakers).empty());
    // With neither a process nor a session under this id, the message names both gaps; a running
    // process that merely lacks a session gets a different one.
    ToolRun played = runSimTool({"session-play", "99999", "sine", "--seconds", "0.05"});
    EXPECT_EQ(played.exitCode, 1) << played.output;
    EXPECT_EQ(played.errors, "no process 99999 runs, and none has an audio session under that id\n");
}

// A running process without an audio session has nothing to play into, so
// session-play refuses it rather than claim to play; with one it plays.
TEST_F(AudioSessions, TheToolPlaysOnlyForAProcessWithASession) {
    ASSERT_EQ(runSimTool({"app-start", "4100", "C:\\Apps\\a.exe"}).exitCode, 0);
    ToolRun refused = runSimTool({"session-play", "4100", "sine", "--seconds", "0.05"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.errors, "process 4100 has no audio session to play into\n");
    EXPECT_EQ(refused.output, "");
    ASSERT_EQ(runSimTool({"session-open", kSpeakers, "4100"}).exitCode, 0);
    ToolRun played = runSimTool({"session-play", "4100", "sine", "--seconds", "0.05"});
    EXPECT_EQ(played.exitCode, 0) << played.errors;
    // No frequency was given, so the 440 Hz in the output is the tool's default for a sine.
    EXPECT_EQ(played.output, "pid 4100 plays sine 440 Hz into its session\n");
}

// Opens and closes the session by direct calls in this process, then uses the tool only to inject
// a failure. The control is fetched before the close, so its later answer shows that it reads the
// current state and not a copy from when it was enumerated.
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
    // Starts as the value that would be wrong, so the check passes only if GetState really writes
    // the new state.
    AudioSessionState state = AudioSessionStateActive;
    EXPECT_EQ(control->GetState(&state), S_OK);
    EXPECT_EQ(state, AudioSessionStateExpired);
    // The enumerator holds one session, at index 0, so index 1 is the first one out of range.
    EXPECT_EQ(sessions->GetSession(1, control.put()), E_INVALIDARG);

    ToolRun failing = runSimTool({"fail", "IAudioSessionManager2::GetSessionEnumerator", "--count", "1"});
    ASSERT_EQ(failing.exitCode, 0) << failing.errors;
    // The tool set the failure up from another process; syncing brings that change into this one
    // before the calls below. With a count of 1, the first call fails and the second succeeds
    // again.
    SimMachine::syncCurrent();
    EXPECT_EQ(manager->GetSessionEnumerator(sessions.put()), E_FAIL);
    EXPECT_EQ(manager->GetSessionEnumerator(sessions.put()), S_OK);
}

// Counts what a session sink or an endpoint's session manager is told.
struct CountingSink final : ComObject<IAudioSessionNotification, IAudioSessionEvents> {
    // Answers no interface at all, so a sink can be registered only through the pointer handed
    // over directly. The out pointer is cleared first, as COM requires on failure.
    HRESULT QueryInterface(REFIID, void** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    // The comma operator counts the call and then returns S_OK. The counters are atomic, so a
    // notification delivered on another thread can be counted while the test reads them.
    HRESULT OnSessionCreated(IAudioSessionControl*) override { return ++created, S_OK; }
    HRESULT OnDisplayNameChanged(LPCWSTR, const GUID*) override { return ++renamed, S_OK; }
    HRESULT OnIconPathChanged(LPCWSTR, const GUID*) override { return S_OK; }
    HRESULT OnSimpleVolumeChanged(float, BOOL, const GUID*) override { return S_OK; }
    HRESULT OnChannelVolumeChanged(DWORD, float*, DWORD, const GUID*) override { return S_OK; }
    HRESULT OnGroupingParamChanged(const GUID*, const GUID*) override { return S_OK; }
    HRESULT OnStateChanged(AudioSessionState) override { return ++stateChanges, S_OK; }
    HRESULT OnSessionDisconnected(AudioSessionDisconnectReason) override { return ++disconnected, S_OK; }
    std::atomic<int> created{0}, renamed{0}, stateChanges{0}, disconnected{0};
};

// Starts one app with two windows, an icon and an app id, then follows its session from opening on
// the speakers to its move to the headphones. One sink listens to each endpoint and a third to the
// session itself, so each event can be checked at the listener that should hear it.
TEST_F(AudioSessions, ToolAppsHaveWindowsAndIconsAndTheirSessionsNotify) {
    ToolRun started = runSimTool({"app-start", "4300", "C:\\Games\\X.exe", "--window", "X", "--tool-window", "Palette",
                                  "--app-id", "Acme.X_k2b7!App", "--description", "X Game", "--icon", "#336699"});
    ASSERT_EQ(started.exitCode, 0) << started.errors;
    EXPECT_EQ(runSimTool({"app-start", "4301", "C:\\a.exe", "--icon", "blue"}).exitCode, 2);
    std::vector<HWND> windows;
    // The lambda captures nothing, so it can serve as a plain callback; the vector reaches it
    // through the LPARAM. Returning TRUE keeps the enumeration going.
    EnumWindows([](HWND w, LPARAM p) { return reinterpret_cast<std::vector<HWND>*>(p)->push_back(w), TRUE; },
                reinterpret_cast<LPARAM>(&windows));
    ASSERT_EQ(windows.size(), 2u);
    DWORD pid = 0;
    GetWindowThreadProcessId(windows[1], &pid);
    EXPECT_EQ(pid, 4300u);
    // The one-character title "X" shows that the ordinary window comes first, so index 1 is the
    // tool window.
    EXPECT_EQ(GetWindowTextLengthW(windows[0]), 1);
    EXPECT_EQ(GetWindowLongPtrW(windows[1], GWL_EXSTYLE) & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
    SHFILEINFOW info{};
    // The path is in lower case though the app was started as C:\Games\X.exe, so the lookup must
    // ignore letter case. The caller owns the returned icon and has to destroy it.
    ASSERT_NE(SHGetFileInfoW(u"c:\\games\\x.exe", 0, &info, sizeof info, SHGFI_ICON), 0u);
    EXPECT_TRUE(DestroyIcon(info.hIcon));

    Ref<IMMDevice> speakers, headphones;
    device(kSpeakers, speakers);
    device(kHeadphones, headphones);
    Ref<IAudioSessionManager2> speakerSessions, headphoneSessions;
    ASSERT_EQ(speakers->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, speakerSessions.putVoid()), S_OK);
    ASSERT_EQ(headphones->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, headphoneSessions.putVoid()), S_OK);
    // The test keeps its own reference to each sink until the Release calls at the end, so the
    // counters stay readable while the sinks are registered.
    auto* onSpeakers = new CountingSink;
    auto* onHeadphones = new CountingSink;
    ASSERT_EQ(speakerSessions->RegisterSessionNotification(onSpeakers), S_OK);
    ASSERT_EQ(headphoneSessions->RegisterSessionNotification(onHeadphones), S_OK);
    SimMachine::syncCurrent();
    ASSERT_EQ(runSimTool({"session-open", kSpeakers, "4300", "--display-name", "Tune"}).exitCode, 0);
    // The session was opened in the tool's process; without this sync the creation might not have
    // been reported here when the counter is read.
    SimMachine::syncCurrent();
    EXPECT_EQ(onSpeakers->created.load(), 1);

    Ref<IAudioSessionEnumerator> sessions;
    ASSERT_EQ(speakerSessions->GetSessionEnumerator(sessions.put()), S_OK);
    Ref<IAudioSessionControl> control;
    ASSERT_EQ(sessions->GetSession(0, control.put()), S_OK);
    Ref<IAudioSessionControl2> control2;
    ASSERT_EQ(control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid()), S_OK);
    LPWSTR text = nullptr;
    ASSERT_EQ(control->GetDisplayName(&text), S_OK);
    EXPECT_EQ(WideString(text), u"Tune");
    // The caller owns the returned string, and text is reused for the next call, so it must be
    // freed first.
    CoTaskMemFree(text);
    ASSERT_EQ(control2->GetSessionInstanceIdentifier(&text), S_OK);
    // Finding the prefix at position 0 is a starts-with test, so whatever follows "%b" is left
    // open. The identifier carries the device form of the path, not the drive letter.
    EXPECT_EQ(WideString(text).rfind(widenLossless(std::string(kSpeakers) + "|\\Device\\HarddiskVolume3\\Games\\X.exe%b"), 0),
              0u);
    CoTaskMemFree(text);
    auto* events = new CountingSink;
    ASSERT_EQ(control->RegisterAudioSessionNotification(events), S_OK);
    ASSERT_EQ(runSimTool({"session-state", "1", "inactive"}).exitCode, 0);
    SimMachine::syncCurrent();
    EXPECT_EQ(events->stateChanges.load(), 1);
    ASSERT_EQ(runSimTool({"session-move", "1", kHeadphones}).exitCode, 0);
    SimMachine::syncCurrent();
    // To its own listener a move looks like a disconnection, while the new endpoint reports a
    // created session. The headphones' count of exactly 1 also shows that the earlier opening on
    // the speakers was not reported there.
    EXPECT_EQ(events->disconnected.load(), 1);
    EXPECT_EQ(onHeadphones->created.load(), 1);
    EXPECT_TRUE(sessionsOf(kSpeakers).empty());
    // Sinks are unregistered before their last Release here, so no registration is left pointing
    // at them.
    EXPECT_EQ(control->UnregisterAudioSessionNotification(events), S_OK);
    EXPECT_EQ(speakerSessions->UnregisterSessionNotification(onSpeakers), S_OK);
    EXPECT_EQ(headphoneSessions->UnregisterSessionNotification(onHeadphones), S_OK);
    events->Release();
    onSpeakers->Release();
    onHeadphones->Release();
}

TEST_F(AudioSessions, ThisProcesssStartIsAPastMomentOfTheSystemClock) {
    FILETIME creation{}, exit{}, kernel{}, user{}, now{};
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
    // Read after the creation time, so the start can be at most equal to now.
    GetSystemTimeAsFileTime(&now);
    // Joins the halves into one count of 100 ns ticks since 1601. The high half is widened before
    // the shift, because shifting a 32-bit value by 32 is undefined.
    const auto ticks = [](const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_GT(ticks(creation), 116444736000000000ull) << "after 1970";
    EXPECT_LE(ticks(creation), ticks(now));
    // One hour is 3600 s times 10,000,000 ticks, or 36,000,000,000. The subtraction is unsigned,
    // so a start later than now would wrap to a huge value and fail here too.
    EXPECT_LT(ticks(now) - ticks(creation), 36000000000ull) << "this test process started within the hour";
}

}  // namespace

}  // namespace audio_sessions_test
