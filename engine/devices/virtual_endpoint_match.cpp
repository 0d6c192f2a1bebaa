/*
 * Finds which of six buses or sources an audio endpoint belongs to. fillVirtualSlots asks
 * endpointVirtualNumber about each endpoint; that walks to the attached filter, hands the device
 * id behind each connector to a parser, and accepts the number only if the hardware check confirms
 * the filter path. Parser and check come in as function pointers, so buses and sources share one
 * walk.
 */
#include "engine/devices/virtual_endpoint_match.h"

#include <vector>

#include "platform/win/setupapi.h"

namespace {

constexpr char16_t kInterfacePrefix[] = u"\\\\?\\";
constexpr char16_t kVirtualHardwareId[] = u"Root\\vocari_audio";
// The row plus one is the source number, so wavecable2 is source 4. Entries must be lower case,
// because the id's last segment is lowered before the compare.
constexpr const char16_t* kSourceReferences[6] = {u"wavedesktop", u"wavecommunications", u"wavecable",
                                                  u"wavecable2",  u"wavecable3",         u"wavecable4"};

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

bool equalsIgnoringCase(const char16_t* a, const char16_t* b) {
    for (; *a && *b; ++a, ++b)
        if (lowerAscii(*a) != lowerAscii(*b)) return false;
    // The loop stops where either string ends, so this is true only when both ended together; a
    // mere prefix fails.
    return *a == *b;
}

// The filter path and its lower-cased last segment; false when the id holds
// no interface path or the path has no segment after its last backslash.
bool splitFilterPath(const WideString& deviceId, WideString& path, WideString& reference) {
    size_t at = deviceId.find(kInterfacePrefix);
    if (at == WideString::npos) return false;
    path = deviceId.substr(at);
    size_t slash = path.rfind(u'\\');
    // An id that holds only the prefix ends in a backslash and is refused here.
    if (slash == WideString::npos || slash + 1 == path.size()) return false;
    reference = path.substr(slash + 1);
    for (char16_t& c : reference) c = lowerAscii(c);
    return true;
}

int busNumberOf(const WideString& reference) {
    // The length of 8 leaves room for one digit: wavebus3 gives 3, while wavebus10 and wavebus7
    // give 0.
    if (reference.size() != 8 || reference.compare(0, 7, u"wavebus") != 0) return 0;
    char16_t digit = reference[7];
    return digit >= u'1' && digit <= u'6' ? digit - u'0' : 0;
}

int sourceNumberOf(const WideString& reference) {
    for (int row = 0; row < 6; ++row)
        if (reference == kSourceReferences[row]) return row + 1;
    return 0;
}

int parseWith(int (*numberOf)(const WideString&), const WideString& deviceId, WideString* filterPath) {
    WideString path, reference;
    if (!splitFilterPath(deviceId, path, reference)) return 0;
    int n = numberOf(reference);
    // filterPath is written only on a match; otherwise the caller's string stays as it was.
    if (n && filterPath) *filterPath = path;
    return n;
}

// Destroys the device information set however the check leaves.
struct DeviceInfoSet {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ~DeviceInfoSet() {
        if (valid()) SetupDiDestroyDeviceInfoList(set);
    }
    bool valid() const { return set && set != INVALID_DEVINFO_HANDLE; }
};

// True when the REG_MULTI_SZ list holds the virtual hardware id; the buffer
// carries extra zeroed bytes so an unterminated list still ends.
bool multiStringHoldsVirtualId(const std::vector<BYTE>& buffer) {
    // Half the byte count plus two covers an odd size and keeps a zero at the end: 5 bytes get 4
    // characters, of which the last stays 0.
    std::vector<char16_t> text(buffer.size() / 2 + 2, 0);
    std::copy(buffer.begin(), buffer.end(), reinterpret_cast<BYTE*>(text.data()));
    // Each step skips a string and its terminator; an empty string ends the list.
    for (const char16_t* entry = text.data(); *entry; entry += std::char_traits<char16_t>::length(entry) + 1)
        if (equalsIgnoringCase(entry, kVirtualHardwareId)) return true;
    return false;
}

// The topology of the filter the endpoint's connector 0 is attached to.
ComRef<IDeviceTopology> attachedFilterTopology(IMMDevice* endpoint) {
    // Goes from the endpoint's own topology over connector 0 to the connector on the other side,
    // whose part leads to the filter's topology. A failed hop returns an empty reference, so the
    // caller need only test for that.
    ComRef<IDeviceTopology> endpointTopology, filter;
    ComRef<IConnector> own, connectedTo;
    ComRef<IPart> part;
    if (FAILED(endpoint->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, endpointTopology.putVoid())) ||
        !endpointTopology)
        return filter;
    if (FAILED(endpointTopology->GetConnector(0, own.put())) || !own) return filter;
    if (FAILED(own->GetConnectedTo(connectedTo.put())) || !connectedTo) return filter;
    if (FAILED(connectedTo->QueryInterface(IID_IPart, part.putVoid())) || !part) return filter;
    if (FAILED(part->GetTopologyObject(filter.put()))) filter.reset();
    return filter;
}

IMMDeviceCollection* activeCollection(EDataFlow flow) {
    ComRef<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                enumerator.putVoid())) ||
        !enumerator)
        return nullptr;
    ComRef<IMMDeviceCollection> collection;
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put()))) return nullptr;
    // The reference passes to the caller, who must release it.
    return collection.detach();
}

}  // namespace

int busFromFilterPath(const WideString& deviceId, WideString* filterPath) {
    return parseWith(busNumberOf, deviceId, filterPath);
}

int sourceFromFilterPath(const WideString& deviceId, WideString* filterPath) {
    return parseWith(sourceNumberOf, deviceId, filterPath);
}

bool isVirtualDeviceInterface(const WideString& interfacePath) {
    DeviceInfoSet info;
    if (!info.valid()) return false;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiOpenDeviceInterfaceW(info.set, interfacePath.c_str(), 0, &iface)) return false;

    DWORD detailBytes = 0;
    // This call only asks for the size and is expected to fail, so its result is ignored and
    // detailBytes is checked instead.
    SetupDiGetDeviceInterfaceDetailW(info.set, &iface, nullptr, 0, &detailBytes, nullptr);
    if (detailBytes < kDeviceInterfaceDetailFixedSize) return false;
    // DWORD-aligned storage: the detail record starts with its size field.
    std::vector<DWORD> detailStorage((detailBytes + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailStorage.data());
    // Windows wants the size of the fixed part here, not of the whole buffer, which the next call
    // gets as detailBytes.
    detail->cbSize = kDeviceInterfaceDetailFixedSize;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // Also fills device, which the registry reads below need.
    if (!SetupDiGetDeviceInterfaceDetailW(info.set, &iface, detail, detailBytes, nullptr, &device)) return false;

    DWORD idBytes = 0;
    SetupDiGetDeviceRegistryPropertyW(info.set, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &idBytes);
    if (idBytes == 0) return false;
    std::vector<BYTE> ids(size_t(idBytes) + 4, 0);
    // Passing idBytes and not the vector's size keeps the four added bytes zero.
    if (!SetupDiGetDeviceRegistryPropertyW(info.set, &device, SPDRP_HARDWAREID, nullptr, ids.data(), idBytes,
                                           nullptr))
        return false;
    return multiStringHoldsVirtualId(ids);
}

int endpointVirtualNumber(IMMDevice* endpoint, VirtualHardwareCheck check, VirtualPathParser parser) {
    if (!endpoint || !parser) return 0;
    ComRef<IDeviceTopology> filter = attachedFilterTopology(endpoint);
    UINT connectors = 0;
    if (!filter || FAILED(filter->GetConnectorCount(&connectors))) return 0;
    for (UINT i = 0; i < connectors; ++i) {
        ComRef<IConnector> connector;
        if (FAILED(filter->GetConnector(i, connector.put())) || !connector) continue;
        LPWSTR id = nullptr;
        // A connector with nothing attached fails here and is skipped; a later one may still
        // match.
        if (FAILED(connector->GetDeviceIdConnectedTo(&id)) || !id) continue;
        WideString filterPath;
        int n = parser(WideString(id), &filterPath);
        CoTaskMemFree(id);
        // A reference string alone proves nothing: another driver may name its filters alike.
        if (n >= 1 && check && check(filterPath)) return n;
    }
    return 0;
}

void fillVirtualSlots(IMMDeviceCollection* endpoints, VirtualHardwareCheck check, VirtualPathParser parser,
                      VirtualSlots& slots) {
    // Cleared first, so a null or failing collection leaves no endpoints from an earlier fill.
    for (auto& slot : slots) slot.reset();
    std::array<int, 6> hits{};
    UINT count = 0;
    if (!endpoints || FAILED(endpoints->GetCount(&count))) return;
    for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> endpoint;
        if (FAILED(endpoints->Item(i, endpoint.put())) || !endpoint) continue;
        int n = endpointVirtualNumber(endpoint.get(), check, parser);
        if (n < 1 || n > 6) continue;
        // Only the first claimant is stored, later ones are just counted. Two endpoints numbered 3
        // give hits[2] = 2, and the last loop empties slots[2].
        if (hits[n - 1]++ == 0) slots[n - 1] = std::move(endpoint);
    }
    for (size_t n = 0; n < slots.size(); ++n)
        if (hits[n] > 1) slots[n].reset();
}

IMMDeviceCollection* activeCaptureCollection() { return activeCollection(eCapture); }

IMMDeviceCollection* activeRenderCollection() { return activeCollection(eRender); }
