/*
 * Tests the ASIO bridge the way a host meets it: found through the registry, loaded as a COM
 * object and called through IASIO. The fixture registers the bridge before each test, load() keeps
 * the driver pointer in the fixture, and TearDown releases it. From there the tests ask for the
 * driver's shape, rates, names and buffers, and the last two go below IASIO to the library's
 * exports and its registry entries.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "asio_bridge/bridge_clsid.h"
#include "platform/sim/registry_store.h"
#include "platform/win/registry.h"
#include "tests/asio_bridge/bridge_fixture.h"
#include "tests/support/pages_in_memory.h"

namespace driver_object_test {

namespace {

void noSwitch(long, ASIOBool) {}

// Only the buffer switch callback is set, and it does nothing. The object is global, so a pointer
// to it stays valid for as long as a driver may hold it.
ASIOCallbacks g_quietCallbacks{noSwitch, nullptr, nullptr, nullptr};

bool keyExists(HKEY root, const char16_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A missing ASIO key gives the same empty list as a key without entries, so the check after
// unregistering passes in either state.
std::vector<std::u16string> asioEntries() {
    std::vector<std::u16string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    WCHAR name[128];
    for (DWORD i = 0;; ++i) {
        // Holds the buffer's capacity on entry and the name's length without terminator on return,
        // so it must be set again for each key.
        DWORD length = 128;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

}  // namespace

TEST_F(BridgeTest, HostFindsTheRegisteredBridgeAndReadsItsShape) {
    IASIO* d = load();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->init(nullptr), ASIOTrue);
    long in = 0, out = 0;
    EXPECT_EQ(d->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 12);
    EXPECT_EQ(out, 12);
    // Granularity starts at -1 because 0 is the expected answer; a call that left it alone would
    // otherwise pass.
    long minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    EXPECT_EQ(d->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(std::vector<long>({minSize, maxSize, preferred, granularity}), std::vector<long>({64, 1024, 128, 0}));
    // No buffers exist yet, and the answers equal those for 48000 Hz and 128 frames in
    // LatenciesFollowRateAndBufferSize: the starting rate and the preferred size.
    long inLatency = 0, outLatency = 0;
    EXPECT_EQ(d->getLatencies(&inLatency, &outLatency), ASE_OK);
    EXPECT_EQ(inLatency, 3280);
    EXPECT_EQ(outLatency, 3200);
    char name[32] = "x";
    d->getDriverName(name);
    EXPECT_STREQ(name, "Vocari");
    EXPECT_EQ(d->getChannels(nullptr, &out), ASE_InvalidParameter);
    EXPECT_EQ(d->getLatencies(&inLatency, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(d->future(1, nullptr), ASE_NotPresent);
}

TEST_F(BridgeTest, InitFailsWithoutTheControlDevice) {
    // Loading depends on the registration alone, so it still succeeds without the device and the
    // failure shows up in init.
    removeDriver();
    IASIO* d = load();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->init(nullptr), ASIOFalse);
    installDriver();
    // The same object is asked again: a failed init must not stop a later one from succeeding.
    EXPECT_EQ(d->init(nullptr), ASIOTrue);
}

TEST_F(BridgeTest, LatenciesFollowRateAndBufferSize) {
    struct Case {
        double rate;
        long frames;
        long input, output;
    } cases[] = {{48000, 128, 3280, 3200}, {44100, 128, 3035, 2951}, {48000, 1024, 5072, 6064}};
    IASIO* d = load();
    ASSERT_NE(d, nullptr);
    for (const Case& c : cases) {
        // One input channel is enough, since only the rate and the frame count vary between cases.
        ASIOBufferInfo info{ASIOTrue, 0, {}};
        ASSERT_EQ(d->setSampleRate(c.rate), ASE_OK);
        ASSERT_EQ(d->createBuffers(&info, 1, c.frames, &g_quietCallbacks), ASE_OK);
        long in = 0, out = 0;
        d->getLatencies(&in, &out);
        EXPECT_EQ(in, c.input) << c.rate << " Hz, " << c.frames << " frames";
        EXPECT_EQ(out, c.output) << c.rate << " Hz, " << c.frames << " frames";
        // Drops the buffers so that the next case sets its rate with none in place.
        d->disposeBuffers();
    }
}

TEST_F(BridgeTest, ChannelInfoNamesSourcesAndBuses) {
    // Channels come in stereo pairs: the group is the channel divided by 2, and odd channels are
    // the right side, so channel 11 is group 5, R. Inputs carry the names of sources and outputs
    // those of buses.
    struct Case {
        bool input;
        long channel;
        const char* name;
        long group;
    } cases[] = {{true, 0, "Vocari Desktop L", 0},
                 {true, 3, "Vocari Communications R", 1},
                 {true, 11, "Vocari Cable 4 R", 5},
                 {false, 0, "Vocari Bus 1 L", 0},
                 {false, 11, "Vocari Bus 6 R", 5}};
    IASIO* d = load();
    ASSERT_NE(d, nullptr);
    for (const Case& c : cases) {
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.input;
        ASSERT_EQ(d->getChannelInfo(&info), ASE_OK);
        EXPECT_STREQ(info.name, c.name);
        EXPECT_EQ(info.channelGroup, c.group) << c.name;
        EXPECT_EQ(info.type, ASIOSTFloat32LSB) << c.name;
        // Expected to be active although no buffers were created.
        EXPECT_EQ(info.isActive, ASIOTrue) << c.name;
    }
    // Valid channels are 0 to 11, so these are the nearest numbers outside at each end.
    for (long bad : {12L, -1L}) {
        ASIOChannelInfo info{};
        info.channel = bad;
        EXPECT_EQ(d->getChannelInfo(&info), ASE_InvalidParameter) << bad;
    }
    EXPECT_EQ(d->getChannelInfo(nullptr), ASE_InvalidParameter);
}

TEST_F(BridgeTest, RatesAndClocks) {
    IASIO* d = load();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->canSampleRate(96000.0), ASE_NoClock);
    // A refused rate must leave the current one in place, which the next read confirms.
    EXPECT_EQ(d->setSampleRate(96000.0), ASE_NoClock);
    ASIOSampleRate rate = 0;
    d->getSampleRate(&rate);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(d->canSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(d->setSampleRate(44100.0), ASE_OK);
    d->getSampleRate(&rate);
    EXPECT_EQ(rate, 44100.0);

    ASIOClockSource clock{};
    std::strcpy(clock.name, "untouched");
    // On entry the count is the room in the caller's array, on return the number of sources. With
    // room for 0 the driver reports 1 and must not write to the array.
    long count = 0;
    EXPECT_EQ(d->getClockSources(&clock, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(clock.name, "untouched");
    count = 4;
    EXPECT_EQ(d->getClockSources(&clock, &count), ASE_OK);
    EXPECT_STREQ(clock.name, "Vocari Internal");
    EXPECT_EQ(clock.isCurrentSource, ASIOTrue);
    EXPECT_EQ(d->getClockSources(&clock, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(d->setClockSource(0), ASE_OK);
    EXPECT_EQ(d->setClockSource(1), ASE_InvalidParameter);

    // Starts from 7 so that the zeros expected before streaming must have been written by the
    // driver.
    ASIOSamples position{7, 7};
    ASIOTimeStamp stamp{7, 7};
    EXPECT_EQ(d->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.hi | position.lo, 0u);
    EXPECT_EQ(stamp.hi | stamp.lo, 0u);
}

TEST_F(BridgeTest, CreateBuffersRejectsBadRequests) {
    IASIO* d = load();
    ASSERT_NE(d, nullptr);
    std::vector<ASIOBufferInfo> infos(25);
    // Entries 0 to 11 are inputs, 12 to 23 are outputs 0 to 11, and entry 24 is output 0 once
    // more, one beyond the 24 channels there are.
    for (size_t i = 0; i < infos.size(); ++i) infos[i] = ASIOBufferInfo{ASIOBool(i < 12), long(i % 12), {}};
    // The frame counts 32 and 2048 lie outside the 64 to 1024 range. The accepted request comes
    // last because the checks below need its buffers.
    struct Case {
        long channels, frames;
        ASIOError expected;
    } cases[] = {{2, 32, ASE_InvalidParameter}, {2, 2048, ASE_InvalidParameter}, {0, 128, ASE_InvalidParameter},
                 {25, 128, ASE_InvalidParameter}, {24, 64, ASE_OK}};
    for (const Case& c : cases)
        EXPECT_EQ(d->createBuffers(infos.data(), c.channels, c.frames, &g_quietCallbacks), c.expected)
            << c.channels << " channels, " << c.frames << " frames";
    // Stops at 24, the number of channels in the accepted request; the last entry was not part of
    // it.
    for (const ASIOBufferInfo& info : std::vector<ASIOBufferInfo>(infos.begin(), infos.begin() + 24)) {
        ASSERT_NE(info.buffers[0], nullptr);
        ASSERT_NE(info.buffers[1], nullptr);
        // Index 63 is the last of 64 frames, so the second half must be allocated to its end and
        // silent there.
        EXPECT_EQ(static_cast<float*>(info.buffers[1])[63], 0.0f);
    }
    ASIOBufferInfo twelve{ASIOFalse, 12, {}};
    EXPECT_EQ(d->createBuffers(&twelve, 1, 128, &g_quietCallbacks), ASE_InvalidParameter);
    // The channel itself is valid, input 0, so the missing callbacks are the only reason to
    // refuse.
    EXPECT_EQ(d->createBuffers(infos.data(), 1, 128, nullptr), ASE_InvalidParameter);
    // The refused request disposed the old buffers, so nothing is left to start.
    EXPECT_EQ(d->start(), ASE_InvalidMode);
}

// A page first touched by the timing thread is a fault in the middle of a
// buffer switch; the host's thread takes them all in createBuffers.
TEST_F(BridgeTest, CreatedBuffersAreInMemoryBeforeTheFirstSwitch) {
    IASIO* d = load();
    ASSERT_NE(d, nullptr);
    // The largest request the driver takes: 24 channels * 2 halves * 1024 frames * 4 bytes =
    // 196608 bytes.
    std::vector<ASIOBufferInfo> infos;
    for (long c = 0; c < 24; ++c) infos.push_back(ASIOBufferInfo{ASIOBool(c < 12), c % 12, {}});
    ASSERT_EQ(d->createBuffers(infos.data(), 24, 1024, &g_quietCallbacks), ASE_OK);
    for (const ASIOBufferInfo& info : infos)
        for (int half = 0; half < 2; ++half)
            EXPECT_EQ(pagesNotInMemory(info.buffers[half], 1024 * 4), 0u)
                << (info.isInput ? "input " : "output ") << info.channelNum << " half " << half;
}

TEST_F(BridgeTest, ClassFactoryAndExports) {
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    using CanUnload = HRESULT (*)();
    // Must come first: bridgeExport only finds a library that is already loaded, and its pointers
    // are valid only while that lasts.
    ASSERT_NE(load(), nullptr);
    auto getClassObject = bridgeExport<GetClassObject>("DllGetClassObject");
    auto canUnload = bridgeExport<CanUnload>("DllCanUnloadNow");
    ASSERT_TRUE(getClassObject && canUnload);

    // Any non-null value will do; it shows that a failed request sets the result to null.
    void* out = this;
    EXPECT_EQ(getClassObject(IID_IUnknown, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(getClassObject(kVocariAsioDriverClsid, IID_IClassFactory, nullptr), E_POINTER);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kVocariAsioDriverClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The driver stands in as an outer object only to ask for aggregation, which the factory
    // refuses.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(driver), kVocariAsioDriverClsid, &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAsioCommon, &out), S_OK);
    // Gives back the second instance at once; left alive, it would keep the final unload check
    // from reaching S_OK.
    static_cast<IASIO*>(out)->Release();

    EXPECT_EQ(canUnload(), S_FALSE);
    driver->Release();
    // Cleared so that TearDown does not release the driver a second time.
    driver = nullptr;
    // With the driver and then the factory gone, only this lock keeps the library from being
    // unloadable.
    factory->LockServer(TRUE);
    factory->Release();
    EXPECT_EQ(canUnload(), S_FALSE);
    // The unlock goes through a newly requested factory, so the lock has to be counted for the
    // library and not for one factory object.
    ASSERT_EQ(getClassObject(kVocariAsioDriverClsid, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
    factory->LockServer(FALSE);
    factory->Release();
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(BridgeTest, RegistrationReplacesTheOldNameAndUnregistrationRemovesEverything) {
    // Plants an entry under the old name, which the next registration has to remove.
    HKEY old = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Vocari ASIO Bridge", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &old, nullptr),
              LSTATUS(ERROR_SUCCESS));
    RegCloseKey(old);
    ASSERT_EQ(regsvr32({"/s"}), 0);
    // SetUp has registered once already; repeating it must still leave a single entry.
    ASSERT_EQ(regsvr32({"/s"}), 0);
    EXPECT_EQ(asioEntries(), std::vector<std::u16string>({u"Vocari"}));
    // The class id read here leads from the ASIO entry to the class key, the same path a host
    // follows to the library.
    std::string clsid;
    ASSERT_TRUE(registryGetString("HKLM\\SOFTWARE\\ASIO\\Vocari", "CLSID", clsid));
    EXPECT_EQ(clsid, guidToString(kVocariAsioDriverClsid));
    std::string path, threading, description;
    EXPECT_TRUE(registryGetString("HKCR\\CLSID\\" + clsid + "\\InprocServer32", "", path));
    EXPECT_EQ(path, kBridgeLibrary);
    EXPECT_TRUE(registryGetString("HKCR\\CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", threading));
    EXPECT_EQ(threading, "Both");
    EXPECT_TRUE(registryGetString("HKLM\\SOFTWARE\\ASIO\\Vocari", "Description", description));
    EXPECT_EQ(description, "Vocari");

    ASSERT_EQ(regsvr32({"/u", "/s"}), 0);
    EXPECT_TRUE(asioEntries().empty());
    // A class id in text form is plain ASCII, so copying it character by character into UTF-16 is
    // exact.
    std::u16string classKey = u"CLSID\\" + std::u16string(clsid.begin(), clsid.end());
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, classKey.c_str()));
    std::string error;
    // Called directly because the fixture's load() expects to find a driver.
    EXPECT_EQ(loadRegisteredAsioDriver("Vocari", error), nullptr);
    EXPECT_EQ(error, "no ASIO driver named Vocari is registered");
}

}  // namespace driver_object_test
