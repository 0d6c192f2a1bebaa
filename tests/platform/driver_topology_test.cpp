/*
 * Checks that an audio endpoint's device topology leads to the right driver filter. For each
 * reference string of the virtual driver, a topology is created, walked through its connectors to
 * the id of the filter behind it, and that id is then opened as a device interface to confirm the
 * hardware id of its device. An endpoint with nothing behind it is the opposite case, where the
 * walk must stop at the first connector.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/device_database.h"
#include "platform/sim/driver_topology.h"
#include "platform/win/setupapi.h"
#include "tests/platform/sim_machine_fixture.h"

namespace driver_topology_test {

namespace {

// The walk the endpoint matching makes: connector 0 -> connected connector ->
// its part's topology -> each connector's connected device id.
std::vector<std::u16string> filterIdsOf(IDeviceTopology* endpoint) {
    std::vector<std::u16string> ids;
    // All pointers start null because the chain below may stop at any step; the release loop then
    // skips whatever was not obtained.
    IConnector* c0 = nullptr;
    IConnector* to = nullptr;
    IPart* part = nullptr;
    IDeviceTopology* filter = nullptr;
    UINT count = 0;
    // Each call needs the pointer the one before it produced, so the first failure ends the walk
    // and the caller gets an empty list.
    if (SUCCEEDED(endpoint->GetConnector(0, &c0)) && SUCCEEDED(c0->GetConnectedTo(&to)) &&
        SUCCEEDED(to->QueryInterface(IID_IPart, reinterpret_cast<void**>(&part))) &&
        SUCCEEDED(part->GetTopologyObject(&filter)) && SUCCEEDED(filter->GetConnectorCount(&count))) {
        for (UINT i = 0; i < count; ++i) {
            IConnector* c = nullptr;
            if (FAILED(filter->GetConnector(i, &c))) continue;
            LPWSTR id = nullptr;
            if (SUCCEEDED(c->GetDeviceIdConnectedTo(&id)) && id) {
                ids.emplace_back(id);
                // The returned string belongs to the caller and must go back to the COM allocator
                // once copied.
                CoTaskMemFree(id);
            }
            c->Release();
        }
    }
    for (IUnknown* u : std::initializer_list<IUnknown*>{filter, part, to, c0})
        if (u) u->Release();
    return ids;
}

bool interfaceHasVirtualId(const std::u16string& path) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    bool ok = false;
    if (SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &iface)) {
        DWORD need = 0;
        // With no buffer this call cannot deliver the path; it is made only for the size it stores
        // in need, so its result is ignored.
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr);
        std::vector<BYTE> buf(need, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
        // This is the size of the fixed structure on a 64-bit build, not of the buffer: 4 bytes of
        // size field and one 2-byte character, padded to 8.
        detail->cbSize = 8;
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        BYTE ids[256] = {};
        // Holding back 4 of the 256 bytes keeps two zero characters at the end, so the string
        // built from the buffer is terminated. A hardware id property is a list of strings, and
        // only its first entry is compared.
        ok = SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need, nullptr, &dev) &&
             SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, nullptr, ids, sizeof ids - 4, nullptr) &&
             std::u16string(reinterpret_cast<const char16_t*>(ids)) == u"Root\\vocari_audio";
    }
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

}  // namespace

using DriverTopologyTest = SimMachineTest;

TEST_F(DriverTopologyTest, DriverEndpointsLeadToTheirWaveFilters) {
    const auto& refs = virtualDriverReferenceStrings();
    ASSERT_EQ(refs.size(), 12u);
    for (const std::string& ref : refs) {
        SCOPED_TRACE(ref);
        IDeviceTopology* t = nullptr;
        ASSERT_EQ(createVirtualDriverEndpointTopology(u"{0.0.1.00000000}.{x}", ref, IID_IDeviceTopology,
                                                      reinterpret_cast<void**>(&t)),
                  S_OK);
        auto ids = filterIdsOf(t);
        t->Release();
        ASSERT_EQ(ids.size(), 1u);
        std::u16string tail = u"\\" + std::u16string(ref.begin(), ref.end());
        // Without this check a shorter id would make the subtraction below wrap around and substr
        // throw.
        ASSERT_GE(ids[0].size(), tail.size());
        EXPECT_EQ(ids[0].substr(ids[0].size() - tail.size()), tail);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(ids[0].rfind(u"\\\\?\\", 0), 0u);
        EXPECT_TRUE(interfaceHasVirtualId(ids[0]));
    }
}

TEST_F(DriverTopologyTest, UnconnectedEndpoint) {
    IDeviceTopology* t = nullptr;
    ASSERT_EQ(createEndpointTopology(u"{0.0.0.00000000}.{y}", {}, IID_IDeviceTopology, reinterpret_cast<void**>(&t)),
              S_OK);
    IConnector* c0 = nullptr;
    ASSERT_EQ(t->GetConnector(0, &c0), S_OK);
    IConnector* to = nullptr;
    // Connector 0 exists even here; only the request for its partner fails, and the out pointer
    // must stay null so that nobody releases it.
    EXPECT_EQ(c0->GetConnectedTo(&to), E_NOT_FOUND);
    EXPECT_EQ(to, nullptr);
    c0->Release();
    t->Release();
}

}  // namespace driver_topology_test
