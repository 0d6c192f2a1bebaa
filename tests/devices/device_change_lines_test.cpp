/*
 * Checks how endpoint notifications become console lines, without running the monitor's worker.
 * The tests call a notification client directly, it fills private queues, and the monitor's static
 * drain functions turn those queues into lines through a fake endpoint reader. Names and formats
 * are looked up at drain time, so a test can alter the fake machine between a notice and its
 * drain. Format drains also share a map of the last line for each endpoint, which has to survive
 * from one drain to the next. The last test instead reads records from the simulated machine
 * through COM.
 */
#include "engine/devices/device_change_lines.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "engine/devices/com_ref.h"
#include "engine/devices/device_change_monitor.h"
#include "engine/devices/notification_client.h"
#include "tests/devices/device_machine.h"

namespace device_change_lines_test {

namespace {

// Endpoints the fake reader knows, by id; any other id cannot be read.
struct FakeMachine {
    std::map<WideString, EndpointSnapshot> endpoints;

    // Adding an id that already exists replaces its snapshot, which is how a test changes an
    // endpoint's format.
    void add(const WideString& id, bool capture, const std::string& name, int rate = 0, int bits = 0, int channels = 0) {
        EndpointSnapshot s;
        s.readable = true;
        s.isCapture = capture;
        // Narrowing character by character keeps the id intact only for ASCII, which the ids here
        // are.
        s.info.id = std::string(id.begin(), id.end());
        s.info.name = name;
        s.info.sampleRate = rate;
        s.info.bitsPerSample = s.info.validBitsPerSample = bits;
        s.info.channels = channels;
        endpoints[id] = s;
    }
    EndpointReader reader() {
        // The reader keeps a pointer to this machine, which must outlive it. The enumerator is
        // ignored, so the drains can pass null. An unknown id overwrites the output with a blank
        // snapshot, so nothing from an earlier lookup remains.
        return [this](IMMDeviceEnumerator*, const WideString& id, EndpointSnapshot& out) {
            auto it = endpoints.find(id);
            out = it == endpoints.end() ? EndpointSnapshot{} : it->second;
            return out.readable;
        };
    }
};

struct Lines {
    std::vector<std::string> lines;
    LineSink sink() {
        // The sink points back at this object, so it may be used only while the object lives.
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// A notification client on private queues, as the sim's threads would call it.
struct Client {
    // The queues are shared with the client, so a test can inspect and drain what the client
    // wrote.
    std::shared_ptr<ChangeQueue> changes = std::make_shared<ChangeQueue>();
    std::shared_ptr<FormatQueue> formats = std::make_shared<FormatQueue>();
    NotificationClient* client = new NotificationClient(nullptr, formats, changes);
    // The client is a reference-counted COM object, so its creator gives up its reference with
    // Release() instead of deleting it.
    ~Client() { client->Release(); }
};

class DeviceChangeLines : public ::testing::Test {
protected:
    void SetUp() override {
        machine.add(u"mic", true, "USB Mic");
        machine.add(u"spk", false, "Speakers", 48000, 32, 2);
    }
    // Each call collects into a fresh list, so the result holds the lines of this drain alone.
    std::vector<std::string> drainDevices() {
        Lines out;
        DeviceChangeMonitor::drainDeviceChanges(*c.changes, machine.reader(), nullptr, out.sink());
        return out.lines;
    }
    std::vector<std::string> drainFormats() {
        Lines out;
        DeviceChangeMonitor::drainFormatChanges(*c.formats, lastFormatLine, machine.reader(), nullptr, out.sink());
        return out.lines;
    }

    FakeMachine machine;
    Client c;
    // Kept across drains: a format line equal to the one stored for its endpoint is not printed
    // again. A new map for each drain would print every repeat.
    std::map<WideString, std::string> lastFormatLine;
};

// Twelve notices become eight lines. Repeats merge even when another kind of change came between
// them, as with added, removed, added, and the lines keep the order in which each change was first
// seen.
TEST_F(DeviceChangeLines, MergesRepeatsAndGathersTheRolesOfADefaultChange) {
    IMMNotificationClient* n = c.client;
    n->OnDeviceAdded(u"mic");
    n->OnDeviceRemoved(u"mic");
    n->OnDeviceAdded(u"mic");                          // repeat
    n->OnDeviceStateChanged(u"spk", DEVICE_STATE_UNPLUGGED);
    n->OnDeviceStateChanged(u"spk", DEVICE_STATE_UNPLUGGED);  // repeat
    n->OnDeviceStateChanged(u"spk", DEVICE_STATE_ACTIVE);     // another state: its own line
    // 16 is not one of the named states, so the line shows the number.
    n->OnDeviceStateChanged(u"spk", 16);
    n->OnDefaultDeviceChanged(eCapture, eConsole, u"mic");
    n->OnDefaultDeviceChanged(eCapture, eCommunications, u"mic");
    n->OnDefaultDeviceChanged(eCapture, eConsole, u"mic");    // role already named
    // A null id means that no endpoint is the default now, which differs from an endpoint that
    // cannot be read.
    n->OnDefaultDeviceChanged(eRender, eMultimedia, nullptr);
    n->OnDeviceAdded(u"gone");
    EXPECT_EQ(drainDevices(), (std::vector<std::string>{
                                  "[DeviceChangeMonitor] added: [in]  USB Mic",
                                  "[DeviceChangeMonitor] removed: [in]  USB Mic",
                                  "[DeviceChangeMonitor] state changed: [out] Speakers -> unplugged",
                                  "[DeviceChangeMonitor] state changed: [out] Speakers -> active",
                                  "[DeviceChangeMonitor] state changed: [out] Speakers -> state 16",
                                  "[DeviceChangeMonitor] default input (console, communications) is now: [in]  USB Mic",
                                  "[DeviceChangeMonitor] default output (multimedia) is now: no device",
                                  "[DeviceChangeMonitor] added: an endpoint that cannot be read now (id=gone)",
                              }));
    EXPECT_TRUE(drainDevices().empty()) << "a drain takes everything";
}

TEST_F(DeviceChangeLines, NamesOfStatesRolesAndFlows) {
    // The whole value is matched, not its bits: 3 combines active and disabled, yet it reads as
    // "state 3".
    const std::pair<uint32_t, std::string> states[] = {
        {1, "active"}, {2, "disabled"}, {4, "not present"}, {8, "unplugged"}, {0, "state 0"}, {3, "state 3"}};
    for (const auto& [value, name] : states) EXPECT_EQ(stateText(value), name);
    // Values without a name of their own fall back to "console" for a role and "output" for a
    // flow.
    EXPECT_STREQ(roleText(7), "console");
    EXPECT_STREQ(flowText(eAll), "output");
    // Kinds the monitor never queues read as state changes.
    DeviceChange odd{9, u"spk", 2, 0, 0};
    // With nothing read, the line can give only the id, while the state still comes from the
    // change itself.
    EndpointSnapshot none;
    EXPECT_EQ(DeviceChangeMonitor::describeChange(odd, "", none),
              "[DeviceChangeMonitor] state changed: an endpoint that cannot be read now (id=spk) -> disabled");
}

TEST_F(DeviceChangeLines, QueuesHoldSixtyFourAndCountTheRest) {
    // Merging happens at the drain, not on arrival, so 70 notices with only two distinct states
    // still fill all 64 places and 6 are dropped.
    for (int i = 0; i < 70; ++i) c.client->OnDeviceStateChanged(u"spk", i % 2 ? DEVICE_STATE_ACTIVE : DEVICE_STATE_DISABLED);
    EXPECT_EQ(c.changes->pendingChanges.size(), 64u);
    EXPECT_EQ(c.changes->changesDropped, 6u);
    const auto lines = drainDevices();
    // The 64 queued notices merge into one disabled line and one active line, and the overflow
    // line comes last.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[DeviceChangeMonitor] 6 more device changes than the queue holds; not named");
    // The drain resets the count, so the same 6 are not reported again.
    EXPECT_EQ(c.changes->changesDropped, 0u);
    // The drained queue keeps its storage, so refilling it up to 64 entries needs no reallocation.
    EXPECT_GE(c.changes->pendingChanges.capacity(), 64u);

    for (int i = 0; i < 67; ++i) {
        // Each id must be different, because the format queue holds an id only once. The 67
        // distinct ids overflow it by 3.
        const WideString id = u"ep" + WideString(1, static_cast<char16_t>(u'A' + i));
        c.client->OnPropertyValueChanged(id.c_str(), PKEY_AudioEngine_DeviceFormat);
    }
    const auto formats = drainFormats();
    ASSERT_EQ(formats.size(), 65u);
    EXPECT_EQ(formats.back(), "[DeviceChangeMonitor] format changed on 3 more endpoints than the queue holds; not read");
}

TEST_F(DeviceChangeLines, FormatLinesPrintOnlyWhatChanged) {
    IMMNotificationClient* n = c.client;
    for (int i = 0; i < 3; ++i) n->OnPropertyValueChanged(u"spk", PKEY_AudioEngine_DeviceFormat);
    n->OnPropertyValueChanged(u"spk", PKEY_Device_FriendlyName);
    // Same property set but another pid: both parts of the key must match for a notice to count as
    // a format change.
    PROPERTYKEY otherPid = PKEY_AudioEngine_DeviceFormat;
    otherPid.pid = 1;
    n->OnPropertyValueChanged(u"mic", otherPid);
    n->OnPropertyValueChanged(nullptr, PKEY_AudioEngine_DeviceFormat);
    // Three notices for one endpoint leave one entry; the other property keys and the null id
    // leave none.
    EXPECT_EQ(c.formats->pendingFormatIds, std::vector<WideString>{u"spk"});

    const std::string at48 = "[DeviceChangeMonitor] format changed: [out] Speakers  (id=spk, native 48000 Hz 32-bit pcm, 2 ch)";
    const std::string at44 = "[DeviceChangeMonitor] format changed: [out] Speakers  (id=spk, native 44100 Hz 16-bit pcm, 2 ch)";
    EXPECT_EQ(drainFormats(), std::vector<std::string>{at48});
    n->OnPropertyValueChanged(u"spk", PKEY_AudioEngine_DeviceFormat);
    EXPECT_TRUE(drainFormats().empty()) << "the same line again prints nothing";
    machine.add(u"spk", false, "Speakers", 44100, 16, 2);
    n->OnPropertyValueChanged(u"spk", PKEY_AudioEngine_DeviceFormat);
    EXPECT_EQ(drainFormats(), std::vector<std::string>{at44});
    machine.add(u"spk", false, "Speakers", 48000, 32, 2);
    n->OnPropertyValueChanged(u"spk", PKEY_AudioEngine_DeviceFormat);
    // Only the latest line is remembered, so going from 48000 to 44100 and back prints the 48000
    // line a second time.
    EXPECT_EQ(drainFormats(), std::vector<std::string>{at48}) << "changing back prints again";

    machine.endpoints.erase(u"spk");
    n->OnPropertyValueChanged(u"spk", PKEY_AudioEngine_DeviceFormat);
    EXPECT_EQ(drainFormats(), std::vector<std::string>{
                                  "[DeviceChangeMonitor] format changed on an endpoint that cannot be read now (id=spk)"});
    // Without a reader nothing can be read.
    n->OnDeviceAdded(u"mic");
    Lines out;
    DeviceChangeMonitor::drainDeviceChanges(*c.changes, nullptr, nullptr, out.sink());
    EXPECT_EQ(out.lines, std::vector<std::string>{
                             "[DeviceChangeMonitor] added: an endpoint that cannot be read now (id=mic)"});
}

// Gives the test its own suite name on the shared simulated machine.
class ReadEndpointById : public DeviceMachine {};

TEST_F(ReadEndpointById, ReadsRecordAndFlowFromTheMachine) {
    EndpointSnapshot s;
    // Set beforehand so that the check after the failed read proves the function clears it.
    s.readable = true;
    EXPECT_FALSE(readEndpointById(nullptr, u"x", s));
    EXPECT_FALSE(s.readable);

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        // The inner block releases the enumerator before CoUninitialize(), since COM objects must
        // not be released after their apartment is gone.
        ComRef<IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   enumerator.putVoid()),
                  S_OK);
        const WideString studio(kStudioId.begin(), kStudioId.end());
        ASSERT_TRUE(readEndpointById(enumerator.get(), studio, s));
        // Quotes and backslashes in a friendly name appear in the label as they are, without
        // escapes.
        EXPECT_EQ(endpointLabel(studio, s), "[in]  Studio \"Vox\" C:\\Mic");
        const WideString speakers(kSpeakersId.begin(), kSpeakersId.end());
        ASSERT_TRUE(readEndpointById(enumerator.get(), speakers, s));
        EXPECT_EQ(endpointLabel(speakers, s), "[out] Speakers (High Definition Audio Device)");
        EXPECT_FALSE(readEndpointById(enumerator.get(), u"{0.0.0.00000000}.{nope}", s));
        EXPECT_EQ(endpointLabel(u"{0.0.0.00000000}.{nope}", s),
                  "an endpoint that cannot be read now (id={0.0.0.00000000}.{nope})");
    }
    CoUninitialize();
}

}  // namespace

}  // namespace device_change_lines_test
