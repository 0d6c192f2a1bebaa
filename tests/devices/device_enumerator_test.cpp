/*
 * Runs enumerateDevices and readDeviceInfo on the simulated machine and checks the records, the
 * error text and what is printed. A test first bends the machine, by changing endpoints or
 * injecting call failures, and enumerates afterwards, since the list holds what was found during
 * the call. Two tests also deal with COM apartments, which belong to a thread and must be left as
 * they were found. The string conversion at the end needs no machine.
 */
#include "engine/devices/device_enumerator.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/devices/com_ref.h"
#include "engine/devices/device_details.h"
#include "engine/devices/wide_z_to_utf8.h"
#include "platform/sim/machine_control.h"
#include "tests/devices/device_machine.h"
#include "tests/support/output_capture.h"

namespace device_enumerator_test {

namespace {

class DeviceEnumeration : public DeviceMachine {};

// A count of 1 fails one call and lets the next through; the default of -1 serves the tests where
// a failure has to last until clearFailures. Giving an endpoint aims the failure at that device.
FailureSpec failure(const std::string& call, HRESULT hr, int64_t count = -1, const std::string& endpoint = "") {
    FailureSpec f;
    f.call = call;
    f.hr = hr;
    f.count = count;
    f.endpoint = endpoint;
    return f;
}

// Comparing the ids as one vector checks count, membership and order together.
std::vector<std::string> ids(const std::vector<DeviceInfo>& list) {
    std::vector<std::string> out;
    for (const DeviceInfo& d : list) out.push_back(d.id);
    return out;
}

TEST_F(DeviceEnumeration, ReadsEveryEndpointWithItsPropertiesAndFormat) {
    const DeviceList list = enumerateDevices();
    ASSERT_EQ(list.error, "");
    // These checks are fatal because the code below indexes into both lists and would run past the
    // end of a shorter one.
    ASSERT_EQ(ids(list.inputs), (std::vector<std::string>{kUsbMicId, kStudioId, kJapaneseMicId}));
    ASSERT_EQ(ids(list.outputs), (std::vector<std::string>{kSpeakersId, kHeadphonesId}));

    const DeviceInfo& usb = list.inputs[0];
    EXPECT_EQ(usb.name, "Microphone (USB Audio Device)");
    EXPECT_TRUE(usb.isDefault);
    EXPECT_EQ(usb.formFactor, 4);
    EXPECT_EQ(usb.enumerator, "USB");
    EXPECT_EQ(usb.containerId, "{5A3C1E72-94B8-4D0F-A6E2-7C1B8D9F3E41}");

    const DeviceInfo& studio = list.inputs[1];
    // The escapes belong to the C++ literal: the name itself holds two quotes and one backslash,
    // and has to arrive unchanged.
    EXPECT_EQ(studio.name, "Studio \"Vox\" C:\\Mic");
    EXPECT_FALSE(studio.isDefault);
    EXPECT_EQ(studio.enumerator, "");
    EXPECT_EQ(studio.containerId, "") << "an all-zero container id reads as none";
    EXPECT_EQ(list.inputs[2].name, "\xe3\x83\x9e\xe3\x82\xa4\xe3\x82\xaf (USB)");
    EXPECT_TRUE(list.outputs[0].isDefault);
    EXPECT_FALSE(list.outputs[1].isDefault);

    // The start-up detail text of every endpoint: extensible with valid bits,
    // plain 18-byte format, and a 17-byte blob.
    const std::pair<const DeviceInfo*, std::string> details[] = {
        {&usb, "  (id=" + kUsbMicId + ", native 48000 Hz 16-bit pcm, 2 ch)"},
        {&studio, "  (id=" + kStudioId + ", native 44100 Hz 16-bit pcm, 1 ch)"},
        {&list.inputs[2], "  (id=" + kJapaneseMicId + ", native format unreadable)"},
        {&list.outputs[0], "  (id=" + kSpeakersId + ", native 48000 Hz 32-bit (24 valid) pcm, 2 ch)"},
        {&list.outputs[1], "  (id=" + kHeadphonesId + ", native 44100 Hz 16-bit pcm, 2 ch)"},
    };
    for (const auto& [info, text] : details) EXPECT_EQ(formatDeviceDetails(*info), text);
}

TEST_F(DeviceEnumeration, MissingOrMistypedPropertiesKeepTheirFallbacks) {
    ASSERT_EQ(editEndpoint(kSpeakersId,
                           [](EndpointSpec& e) {
                               // Every property is present but null or of the wrong type. The
                               // container id even has well-formed text, so only its type can rule
                               // it out.
                               e.properties = {{"friendlyName", nullptr},
                                               {"formFactor", {{"type", "lpwstr"}, {"value", "speakers"}}},
                                               {"enumeratorName", {{"type", "ui4"}, {"value", 7}}},
                                               {"deviceFormat", {{"type", "lpwstr"}, {"value", "48000"}}},
                                               {"containerId", {{"type", "lpwstr"}, {"value", "{5A3C1E72-94B8-4D0F-A6E2-7C1B8D9F3E41}"}}}};
                           }),
              "");
    // The second output loses its whole property store, so one loop covers both ways of ending up
    // with the fallbacks.
    ASSERT_EQ(injectFailure(failure("IMMDevice::OpenPropertyStore", E_ACCESSDENIED, -1, kHeadphonesId)), "");
    const DeviceList list = enumerateDevices();
    ASSERT_EQ(list.outputs.size(), 2u);
    for (const DeviceInfo& d : list.outputs) {
        SCOPED_TRACE(d.id);
        // The id stands in for a name that cannot be read. The form factor of 10 is the one a
        // freshly reset record holds too.
        EXPECT_EQ(d.name, d.id);
        EXPECT_EQ(d.formFactor, 10);
        EXPECT_EQ(d.enumerator, "");
        EXPECT_EQ(d.sampleRate, 0);
        EXPECT_EQ(d.channels, 0);
        EXPECT_EQ(d.containerId, "");
    }
    EXPECT_TRUE(list.outputs[0].isDefault) << "a record is never dropped for its properties";
}

TEST_F(DeviceEnumeration, ComFailuresAreReportedInTheListOnly) {
    ASSERT_EQ(injectFailure(failure("CoCreateInstance(MMDeviceEnumerator)", REGDB_E_CLASSNOTREG)), "");
    OutputCapture capture;
    const DeviceList list = enumerateDevices();
    // Read before the first check, so the text of a failing EXPECT cannot get into it.
    const std::string printed = capture.out() + capture.err();
    EXPECT_EQ(list.error, "CoCreateInstance(MMDeviceEnumerator) failed (hr=0x80040154)");
    EXPECT_TRUE(list.inputs.empty());
    EXPECT_TRUE(list.outputs.empty());
    EXPECT_EQ(printed, "");

    // A thread already in the single-threaded model enumerates and stays in it.
    ASSERT_EQ(clearFailures(), "");
    // An apartment belongs to one thread, so a new thread starts with none, whatever the test's
    // own thread has done. A failing ASSERT in here leaves only the lambda.
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        const DeviceList sta = enumerateDevices();
        EXPECT_EQ(sta.error, "");
        EXPECT_EQ(sta.inputs.size(), 3u);
        // S_FALSE says the thread is already initialised in this model; had the enumeration closed
        // the apartment, this would be S_OK. Both successful calls count, S_FALSE included, so two
        // CoUninitialize calls follow.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE) << "the call left the apartment";
        CoUninitialize();
        CoUninitialize();
        // And a thread with no apartment leaves none behind.
        enumerateDevices();
        // S_OK means the thread had no apartment at this point. One left behind would give
        // S_FALSE, or RPC_E_CHANGED_MODE if it were multithreaded.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
}

TEST_F(DeviceEnumeration, OneFlowFailingLeavesTheOtherListed) {
    // Only the first EnumAudioEndpoints call fails. That the inputs are the empty list below shows
    // they are asked for first.
    ASSERT_EQ(injectFailure(failure("IMMDeviceEnumerator::EnumAudioEndpoints", E_OUTOFMEMORY, 1)), "");
    OutputCapture capture;
    const DeviceList list = enumerateDevices();
    // A lost flow goes to stderr and leaves the error empty, the reverse of a lost enumerator,
    // because the other flow is still usable.
    EXPECT_EQ(capture.err(), "[DeviceEnumerator] EnumAudioEndpoints failed: 0x8007000e\n");
    EXPECT_EQ(list.error, "");
    EXPECT_TRUE(list.inputs.empty());
    EXPECT_EQ(list.outputs.size(), 2u);
}

TEST_F(DeviceEnumeration, NoDefaultOrNoEndpointsOfAFlow) {
    // This failure has to hit the lookup for both flows, so it is not limited to one call.
    ASSERT_EQ(injectFailure(failure("IMMDeviceEnumerator::GetDefaultAudioEndpoint", E_NOT_FOUND)), "");
    DeviceList list = enumerateDevices();
    for (const auto* flow : {&list.inputs, &list.outputs})
        for (const DeviceInfo& d : *flow) EXPECT_FALSE(d.isDefault) << d.id;

    ASSERT_EQ(clearFailures(), "");
    // One output is removed and the other only disabled. Both must drop out, and a flow with
    // nothing left is an empty list, not an error.
    ASSERT_EQ(removeEndpoint(kSpeakersId), "");
    ASSERT_EQ(setEndpointState(kHeadphonesId, DEVICE_STATE_DISABLED), "");
    list = enumerateDevices();
    EXPECT_EQ(list.error, "");
    EXPECT_TRUE(list.outputs.empty());
    EXPECT_EQ(list.inputs.size(), 3u);
}

TEST_F(DeviceEnumeration, ReadDeviceInfoResetsTheRecordAndNeverMarksADefault) {
    // Stale values go in first, so the checks show that a null device still resets the record
    // although the call returns false.
    DeviceInfo info;
    info.id = "stale";
    info.isDefault = true;
    info.sampleRate = 1;
    EXPECT_FALSE(readDeviceInfo(nullptr, info));
    EXPECT_EQ(info.id, "");
    EXPECT_FALSE(info.isDefault);
    EXPECT_EQ(info.sampleRate, 0);
    EXPECT_EQ(info.formFactor, 10);

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        // The inner block ends the life of both ComRef objects before CoUninitialize, as COM
        // pointers must be released while the apartment still exists.
        ComRef<IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   enumerator.putVoid()),
                  S_OK);
        EXPECT_EQ(defaultEndpointId(enumerator.get(), eCapture), kUsbMicId);
        ComRef<IMMDevice> device;
        ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()), S_OK);
        // The device is the default output and the flag is set beforehand, yet it must come back
        // false: a caller that wants the mark has to set it after this call.
        info.isDefault = true;
        EXPECT_TRUE(readDeviceInfo(device.get(), info));
        EXPECT_EQ(info.id, kSpeakersId);
        EXPECT_FALSE(info.isDefault);
        EXPECT_EQ(info.validBitsPerSample, 24);
    }
    CoUninitialize();
}

TEST(WideZToUtf8, ConvertsWholeStringsAndSubstitutesLoneSurrogates) {
    // 0xD83D is a high surrogate with no low one after it. It becomes U+FFFD, bytes EF BF BD, and
    // the b behind it must survive. The expected literal is split before that b, which would
    // otherwise be read as one more hex digit.
    const WCHAR loneHigh[] = {u'a', 0xD83D, u'b', 0};
    // A valid pair makes one character: 0x10000 + 0x3C x 0x400 + 0x3A4 = 0x1F3A4, four bytes in
    // UTF-8.
    const WCHAR pair[] = {0xD83C, 0xDFA4, 0};
    struct Case {
        const WCHAR* wide;
        std::string utf8;
    } cases[] = {
        {nullptr, ""},
        {u"", ""},
        {u"Mic", "Mic"},
        {u"\u30de\u30a4\u30af", "\xe3\x83\x9e\xe3\x82\xa4\xe3\x82\xaf"},
        {pair, "\xf0\x9f\x8e\xa4"},
        {loneHigh, "a\xef\xbf\xbd" "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(wideZToUtf8(c.wide), c.utf8);
}

}  // namespace

}  // namespace device_enumerator_test
