/*
 * Checks what audio clients see when an endpoint is unplugged, disabled, removed, held by another
 * process or made to fail by injection. A recorder registered with the enumerator stores
 * notifications under a lock, and the tests poll it because they arrive on a different thread.
 * Changes come either from control calls in this process or from a separate tool process, and the
 * tests compare the notices with the answers of streams that were already open. A registered
 * recorder is unregistered before the test releases it.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/sim/machine_control.h"
#include "platform/win/process_env.h"
#include "platform/win/sync.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/tool_runner.h"

namespace device_faults_test {

namespace {

// Records every notification with the thread it arrived on.
class Recorder final : public ComObject<IMMNotificationClient> {
public:
    // The meaning of value depends on kind: the new state, the flow and role of a default change,
    // the property's pid, or 0 for added and removed.
    struct Notice {
        std::string kind;
        std::string id;
        DWORD value = 0;
        DWORD thread = 0;
    };
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IMMNotificationClient) {
            *out = static_cast<IMMNotificationClient*>(this);
            // The pointer handed out counts as a reference of its own, which the receiver
            // releases.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        // The out pointer is cleared on refusal, as COM requires, so a caller never sees a stale
        // one.
        return E_NOINTERFACE;
    }
    HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD state) override { return note("state", id, state); }
    HRESULT OnDeviceAdded(LPCWSTR id) override { return note("added", id, 0); }
    HRESULT OnDeviceRemoved(LPCWSTR id) override { return note("removed", id, 0); }
    HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        // Packs two values into one number: eCapture is 1, so the capture defaults for roles 0 to
        // 2 are noted as 10, 11 and 12.
        return note("default", id, static_cast<DWORD>(flow * 10 + role));
    }
    // Only the pid is kept, so two keys that differ just in their fmtid look the same here.
    HRESULT OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override { return note("property", id, key.pid); }

    // Waits up to 2 s for a notice of this kind and id and value.
    bool waitFor(const std::string& kind, const std::string& id, DWORD value, Notice* found = nullptr) {
        // 200 rounds of 10 ms make the 2 s. Notices are never removed, so one that arrived before
        // the call also satisfies it; a test that waits for a repeat of the same notice would pass
        // at once.
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& n : notices)
                    if (n.kind == kind && n.id == id && n.value == value) {
                        if (found) *found = n;
                        return true;
                    }
            }
            // The sleep lies outside the lock's block; otherwise the notifying thread could hardly
            // get in to add what is being waited for.
            Sleep(10);
        }
        return false;
    }

private:
    // Common end of the callbacks. A null id is stored as empty text, and the thread id is taken
    // here, on the thread that delivers the notice.
    HRESULT note(const char* kind, LPCWSTR id, DWORD value) {
        std::string text;
        for (LPCWSTR p = id; p && *p; ++p) text.push_back(static_cast<char>(*p));
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back({kind, text, value, GetCurrentThreadId()});
        return S_OK;
    }
    // Guards notices, which the notifying thread appends to while the test thread searches.
    std::mutex mutex;
    std::vector<Notice> notices;
};

class DeviceFaults : public SimFixture {};

TEST_F(DeviceFaults, UnplugInvalidatesOpenStreamsAndNotifiesOnAnotherThread) {
    auto* recorder = new Recorder;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(recorder), S_OK);

    Ref<IAudioClient3> c;
    activate(kUsbMic, c);
    auto fmt = float48kStereo();
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The duration is in units of 100 ns, so 30000 asks for 3 ms.
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88040000, 30000, 0, &fmt.Format, nullptr), S_OK);
    ASSERT_EQ(c->SetEventHandle(ev), S_OK);
    Ref<IAudioCaptureClient> capture;
    ASSERT_EQ(c->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    // The stream has to be seen delivering audio first, so that the errors after the unplugging
    // can be put down to it.
    ASSERT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);
    std::vector<TakenPacket> packets;
    ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
    ASSERT_FALSE(packets.empty());

    // The control calls return an error text, and an empty one means success.
    ASSERT_EQ(setEndpointState(kUsbMic, DEVICE_STATE_UNPLUGGED), "");
    BYTE* data;
    UINT32 frames, padding;
    DWORD flags;
    // Both the capture service and the client it came from must report the loss, not only the
    // object used first.
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(capture->GetNextPacketSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(c->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
    Recorder::Notice n;
    // The notice is copied out so that its thread can be compared with this one.
    ASSERT_TRUE(recorder->waitFor("state", kUsbMic, DEVICE_STATE_UNPLUGGED, &n));
    EXPECT_NE(n.thread, GetCurrentThreadId());
    // The mic was the default for every role: the headset takes over.
    for (DWORD role = 0; role < 3; ++role) EXPECT_TRUE(recorder->waitFor("default", kHeadsetMic, 10 + role));
    Ref<IMMDevice> dev;
    device(kUsbMic, dev);
    Ref<IAudioClient3> refused;
    // The device object can still be fetched while unplugged; it is the activation that is
    // refused.
    EXPECT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, refused.putVoid()), AUDCLNT_E_DEVICE_INVALIDATED);

    ASSERT_EQ(setEndpointState(kUsbMic, DEVICE_STATE_ACTIVE), "");
    EXPECT_TRUE(recorder->waitFor("state", kUsbMic, DEVICE_STATE_ACTIVE));
    EXPECT_TRUE(recorder->waitFor("default", kUsbMic, 10));
    // Re-plugging does not revive the old stream; a new one opens.
    EXPECT_EQ(capture->GetNextPacketSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
    Ref<IAudioClient3> fresh;
    activate(kUsbMic, fresh);
    EXPECT_EQ(fresh->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &fmt.Format, nullptr), S_OK);

    // Adding, removing and property changes are notified too.
    ASSERT_EQ(addEndpoint(plainEndpoint("extra-mic", eCapture, "Extra")), "");
    EXPECT_TRUE(recorder->waitFor("added", "extra-mic", 0));
    ASSERT_EQ(editEndpoint("extra-mic", [](EndpointSpec& e) { e.friendlyName = "Renamed"; }), "");
    EXPECT_TRUE(recorder->waitFor("property", "extra-mic", PKEY_Device_FriendlyName.pid));
    ASSERT_EQ(removeEndpoint("extra-mic"), "");
    EXPECT_TRUE(recorder->waitFor("removed", "extra-mic", 0));

    // Unregistering comes first, so that the enumerator is done with the recorder before the test
    // gives up its reference.
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(recorder), S_OK);
    recorder->Release();
    CloseHandle(ev);
}

// Shows how a failure is aimed: by call name, by endpoint and by count. Calls outside that aim
// must answer as usual.
TEST_F(DeviceFaults, InjectedFailuresHitTheNamedCallsOnly) {
    FailureSpec reg;
    reg.call = "IMMDeviceEnumerator::RegisterEndpointNotificationCallback";
    reg.hr = E_OUTOFMEMORY;
    ASSERT_EQ(injectFailure(reg), "");
    FailureSpec init;
    // The method name alone is enough here, while the failure above is named with its interface.
    init.call = "Initialize";
    init.endpoint = kSpeakers;
    init.hr = AUDCLNT_E_DEVICE_IN_USE;
    // One failure only: the first client on the speakers is refused and the second succeeds. The
    // headphones in between are untouched because the endpoint does not match.
    init.count = 1;
    ASSERT_EQ(injectFailure(init), "");

    auto* recorder = new Recorder;
    // The registration failed, so there is nothing to unregister and only the test's own reference
    // is released.
    EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(recorder), E_OUTOFMEMORY);
    recorder->Release();
    auto fmt = float48kStereo();
    Ref<IAudioClient3> a, b, h;
    activate(kSpeakers, a);
    EXPECT_EQ(a->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &fmt.Format, nullptr), AUDCLNT_E_DEVICE_IN_USE);
    activate(kHeadphones, h);
    EXPECT_EQ(h->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &fmt.Format, nullptr), S_OK);
    activate(kSpeakers, b);
    EXPECT_EQ(b->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &fmt.Format, nullptr), S_OK);

    // A failure of a buffer call is answered on the real-time path too.
    FailureSpec pad;
    // Set without endpoint or count, so it meets the stream b that is already running, and the
    // test lifts it with clearFailures.
    pad.call = "GetCurrentPadding";
    pad.hr = AUDCLNT_E_DEVICE_INVALIDATED;
    ASSERT_EQ(injectFailure(pad), "");
    UINT32 padding;
    EXPECT_EQ(b->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
    ASSERT_EQ(clearFailures(), "");
    EXPECT_EQ(b->GetCurrentPadding(&padding), S_OK);
}

// A failure can wait for the calls that come first: an open's second
// Initialize fails while its first succeeds.
TEST_F(DeviceFaults, AnInjectedFailureLetsItsFirstCallsThrough) {
    FailureSpec second;
    second.call = "IAudioClient::Initialize";
    second.endpoint = kSpeakers;
    second.hr = AUDCLNT_E_BUFFER_TOO_LARGE;
    // One call passes, then count makes one fail: the three opens below give success, failure,
    // success.
    second.after = 1;
    second.count = 1;
    ASSERT_EQ(injectFailure(second), "");
    auto fmt = float48kStereo();
    const HRESULT expected[] = {S_OK, AUDCLNT_E_BUFFER_TOO_LARGE, S_OK};
    for (HRESULT hr : expected) {
        // A new client for each round, because an audio client can be initialized successfully
        // only once.
        Ref<IAudioClient3> client;
        activate(kSpeakers, client);
        EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &fmt.Format, nullptr), hr);
    }
}

TEST_F(DeviceFaults, HolderInAnotherProcessAndChangesFromTheToolReachThisProcess) {
    auto* recorder = new Recorder;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(recorder), S_OK);
    auto fmt = float48kStereo();
    {
        // The tool holds the endpoint while this object lives; leaving the block ends the hold,
        // and the same open then succeeds.
        RunningTool holder({"hold", "Headphones"});
        // Without waiting for this line the open below could come before the hold and succeed.
        ASSERT_TRUE(holder.waitForLine("holding "));
        Ref<IAudioClient3> c;
        activate(kHeadphones, c);
        EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &fmt.Format, nullptr),
                  AUDCLNT_E_DEVICE_IN_USE);
    }
    Ref<IAudioClient3> c;
    activate(kHeadphones, c);
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &fmt.Format, nullptr), S_OK);

    // The change is made in another process, yet the notice and the invalidated stream must both
    // show up in this one.
    ASSERT_EQ(runSimTool({"disable", "Headphones"}).exitCode, 0);
    EXPECT_TRUE(recorder->waitFor("state", kHeadphones, DEVICE_STATE_DISABLED));
    UINT32 padding;
    EXPECT_EQ(c->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(recorder), S_OK);
    recorder->Release();
}

}  // namespace

}  // namespace device_faults_test
