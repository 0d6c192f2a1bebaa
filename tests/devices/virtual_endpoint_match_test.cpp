/*
 * Checks how an audio endpoint is traced to a virtual driver's bus or source number, from 1 to 6,
 * with 0 for no match. Two parsers read the number from the last part of a filter path, and a
 * separate test of hardware ids decides whether the filter belongs to the driver.
 * endpointVirtualNumber applies both to the filters behind an endpoint's connectors, and
 * fillVirtualSlots does so for a whole collection. The parser tests need no machine; the others
 * run on a simulated one whose device database the fixture extends before each test.
 */
#include "engine/devices/virtual_endpoint_match.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/devices/wide_z_to_utf8.h"
#include "platform/sim/device_database.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/text.h"
#include "tests/support/temp_dir.h"

namespace virtual_endpoint_match_test {

namespace {

// Must stay above the two paths below, which are built from it: constants in one source file are
// initialized in the order they are defined.
const std::string kClass = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
// A filter of another vendor's driver that names its pins like ours.
const std::string kLookalikePath = "\\\\?\\USB#LOOKALIKE#0001#" + kClass + "\\wavebus4";
// A composite device that lists our hardware id, upper-cased, after its own.
const std::string kCompositePath = "\\\\?\\USB#COMPOSITE#0001#" + kClass + "\\wavebus5";

WideString wide(const std::string& s) { return widenLossless(s); }

std::string driverFilterPath(const std::string& reference) { return virtualDriverInterfacePath(reference); }

class VirtualEndpointMatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before COM starts and before the database is edited, so that both work in this
        // test's own directory.
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        withDeviceDatabase(true, [](nlohmann::json& db) {
            // The path ends in wavebus4 like a real bus, so the hardware id is all that gives this
            // device away.
            db["devices"].push_back({{"instanceId", "USB\\LOOKALIKE\\0001"},
                                     {"hardwareIds", {"USB\\VID_1234&PID_0001"}},
                                     {"present", true},
                                     {"interfaces", {kLookalikePath}}});
            // The driver's id comes second and in capitals. A check that read just the first id,
            // or that minded case, would reject this device.
            db["devices"].push_back({{"instanceId", "USB\\COMPOSITE\\0001"},
                                     {"hardwareIds", {"USB\\VID_9999&PID_0002", "ROOT\\VOCARI_AUDIO"}},
                                     {"present", true},
                                     {"interfaces", {kCompositePath}}});
        });
    }
    void TearDown() override {
        CoUninitialize();
        // Drops the machine held for this process, so that the next test starts from its own
        // directory instead of this one's state.
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
    }

    // A capture endpoint whose filter's connectors lead to these device ids.
    ComRef<IMMDevice> endpointWithTopology(const std::string& id, std::vector<std::string> filterIds) {
        EndpointSpec e = plainEndpoint(id, eCapture, id);
        e.topology = std::move(filterIds);
        EXPECT_EQ(addEndpoint(e), "");
        return endpoint(id);
    }

    // Returns an empty reference if either the enumerator or the device cannot be had, so callers
    // that need the device have to check it.
    ComRef<IMMDevice> endpoint(const std::string& id) {
        ComRef<IMMDeviceEnumerator> enumerator;
        ComRef<IMMDevice> device;
        if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       enumerator.putVoid())))
            enumerator->GetDevice(wide(id).c_str(), device.put());
        return device;
    }

    static std::string idOf(IMMDevice* device) {
        if (!device) return "";
        LPWSTR id = nullptr;
        if (FAILED(device->GetId(&id))) return "";
        // GetId hands over memory that the caller must free with CoTaskMemFree, so the text is
        // copied out before the release.
        std::string text = wideZToUtf8(id);
        CoTaskMemFree(id);
        return text;
    }

    TempDir root;
};

}  // namespace

TEST(VirtualFilterPath, ReferenceStringsGiveTheirNumbers) {
    // The id has text ahead of the interface path, so the parsers must look for the prefix inside
    // the string and not just at its start.
    const std::u16string base = u"{2}.\\\\?\\root#media#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\";
    struct Case {
        std::u16string id;
        int bus;
        int source;
    };
    // Each id goes through both parsers, so a bus name must also give 0 as a source and the
    // reverse. Desktop is source 1, communications 2 and the plain cable 3; a numbered cable adds
    // two, so wavecable4 gives 6. Cables 1 and 5 are refused, and wavebus12 must not be read as
    // bus 1.
    const Case cases[] = {
        {base + u"WaveBus3", 3, 0},
        {base + u"wAVEbUS6", 6, 0},
        {base + u"wavebus1", 1, 0},
        {base + u"wavebus0", 0, 0},
        {base + u"wavebus7", 0, 0},
        {base + u"wavebus12", 0, 0},
        {base + u"wavebus", 0, 0},
        {base + u"wavedesktop", 0, 1},
        {base + u"WaveCommunications", 0, 2},
        {base + u"wavecable", 0, 3},
        {base + u"wavecable2", 0, 4},
        {base + u"wavecable4", 0, 6},
        {base + u"wavecable5", 0, 0},
        {base + u"wavecable1", 0, 0},
        {base + u"wavedesktop2", 0, 0},
        {u"root#media#0000\\wavebus3", 0, 0},  // no interface path prefix
        {base, 0, 0},                           // ends in a backslash
        {u"\\\\?\\", 0, 0},                    // the prefix alone ends in a backslash
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wideZToUtf8(c.id.c_str()));
        EXPECT_EQ(busFromFilterPath(c.id), c.bus);
        EXPECT_EQ(sourceFromFilterPath(c.id), c.source);
    }
}

TEST(VirtualFilterPath, FilterPathIsHandedOutOnlyOnAMatch) {
    const std::u16string path = u"\\\\?\\ROOT#Media#0000#{x}\\WaveCable2";
    std::u16string out = u"untouched";
    // A cable path is no bus, so the bus parser has to leave the caller's string alone. The source
    // parser then takes the same path as cable 2, source 4.
    EXPECT_EQ(busFromFilterPath(u"{0.0.0}." + path, &out), 0);
    EXPECT_EQ(out, u"untouched");
    EXPECT_EQ(sourceFromFilterPath(u"{0.0.0}." + path, &out), 4);
    EXPECT_EQ(out, path);  // from the prefix on, in its own case
    EXPECT_EQ(sourceFromFilterPath(path), 4);  // the out-parameter is optional
}

TEST_F(VirtualEndpointMatch, HardwareIdDecidesWhetherAFilterIsOurs) {
    struct Case {
        std::string path;
        bool ours;
    };
    // The last path names a device that is not in the database. Its ending looks right, but with
    // no hardware id to compare it counts as foreign.
    const Case cases[] = {
        {driverFilterPath("wavebus1"), true},
        {driverFilterPath("wavecable4"), true},
        {kCompositePath, true},
        {kLookalikePath, false},
        {"\\\\?\\USB#NOWHERE#0001#" + kClass + "\\wavebus1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isVirtualDeviceInterface(wide(c.path)), c.ours);
    }
}

TEST_F(VirtualEndpointMatch, EndpointsResolveThroughTheirFilter) {
    // The lane index starts at 0 and the number in the path at 1, so index 2 is bus 3 and source
    // index 1 is source 2.
    auto bus3 = endpoint(virtualDriverEndpointId(LaneKind::Bus, 2));
    auto source2 = endpoint(virtualDriverEndpointId(LaneKind::Source, 1));
    ASSERT_TRUE(bus3 && source2);
    EXPECT_EQ(endpointVirtualNumber(bus3.get(), isVirtualDeviceInterface, busFromFilterPath), 3);
    EXPECT_EQ(endpointVirtualNumber(bus3.get(), isVirtualDeviceInterface, sourceFromFilterPath), 0);
    EXPECT_EQ(endpointVirtualNumber(source2.get(), isVirtualDeviceInterface, sourceFromFilterPath), 2);
    EXPECT_EQ(endpointVirtualNumber(bus3.get(), nullptr, busFromFilterPath), 0);

    // The look-alike filter is passed over and the search goes on to the next connector.
    auto behindLookalike = endpointWithTopology("{0.0.1.00000000}.{behind-lookalike}",
                                                {kLookalikePath, driverFilterPath("wavebus4")});
    // Both connectors name bus 4, so this result alone does not tell which one was used. The
    // look-alike by itself gives 0 below, which shows that the 4 comes from the second connector.
    EXPECT_EQ(endpointVirtualNumber(behindLookalike.get(), isVirtualDeviceInterface, busFromFilterPath), 4);
    auto lookalikeOnly = endpointWithTopology("{0.0.1.00000000}.{lookalike}", {kLookalikePath});
    EXPECT_EQ(endpointVirtualNumber(lookalikeOnly.get(), isVirtualDeviceInterface, busFromFilterPath), 0);
    auto composite = endpointWithTopology("{0.0.1.00000000}.{composite}", {kCompositePath});
    EXPECT_EQ(endpointVirtualNumber(composite.get(), isVirtualDeviceInterface, busFromFilterPath), 5);
    auto unconnected = endpointWithTopology("{0.0.1.00000000}.{unconnected}", {});
    EXPECT_EQ(endpointVirtualNumber(unconnected.get(), isVirtualDeviceInterface, busFromFilterPath), 0);

    // Comes after the other bus 3 checks because it makes that endpoint's Activate fail. The same
    // device gave 3 above and must now give 0, so the number has to be worked out anew on each
    // call.
    FailureSpec noTopology;
    noTopology.call = "IMMDevice::Activate";
    noTopology.endpoint = virtualDriverEndpointId(LaneKind::Bus, 2);
    ASSERT_EQ(injectFailure(noTopology), "");
    EXPECT_EQ(endpointVirtualNumber(bus3.get(), isVirtualDeviceInterface, busFromFilterPath), 0);
}

TEST_F(VirtualEndpointMatch, SlotsHoldEachNumbersOnlyEndpoint) {
    // A second endpoint claiming bus 2 makes bus 2 ambiguous.
    endpointWithTopology("{0.0.1.00000000}.{second-bus2}", {driverFilterPath("wavebus2")});
    VirtualSlots buses;
    ComRef<IMMDeviceCollection> captures;
    *captures.put() = activeCaptureCollection();
    ASSERT_TRUE(captures);
    fillVirtualSlots(captures.get(), isVirtualDeviceInterface, busFromFilterPath, buses);
    // Slot b holds number b + 1, so b == 1 is the doubly claimed bus 2. Neither claimant is kept,
    // not even the first one found, and the other five slots are unaffected.
    for (uint32_t b = 0; b < 6; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(idOf(buses[b].get()), b == 1 ? "" : virtualDriverEndpointId(LaneKind::Bus, b));
    }

    VirtualSlots sources;
    ComRef<IMMDeviceCollection> renders;
    *renders.put() = activeRenderCollection();
    fillVirtualSlots(renders.get(), isVirtualDeviceInterface, sourceFromFilterPath, sources);
    for (uint32_t s = 0; s < 6; ++s) EXPECT_EQ(idOf(sources[s].get()), virtualDriverEndpointId(LaneKind::Source, s));

    // A refresh without a collection empties every slot.
    fillVirtualSlots(nullptr, isVirtualDeviceInterface, sourceFromFilterPath, sources);
    for (auto& slot : sources) EXPECT_FALSE(slot);
}

}  // namespace virtual_endpoint_match_test
