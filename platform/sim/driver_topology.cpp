/*
 * Builds the small graph of COM objects a caller walks from an endpoint to the device ids behind
 * its filter. The endpoint's topology gives its one connector, which leads to filter connector 0
 * and from there to a filter topology covering all the ids. The objects hold no pointers to each
 * other: each is made on request and shares one immutable Wiring, so no reference cycles arise and
 * asking twice yields two distinct objects.
 */
#include "platform/sim/driver_topology.h"

#include <memory>

#include "platform/sim/device_database.h"
#include "platform/win/text.h"

const IID IID_IDeviceTopology = {0x2A07407E, 0x6497, 0x4A18, {0x97, 0x87, 0x32, 0xF7, 0x9B, 0xD0, 0xD9, 0x8F}};
const IID IID_IConnector = {0x9C2C4058, 0x23F5, 0x41DE, {0x87, 0x7A, 0xDF, 0x3A, 0xF2, 0x36, 0xA0, 0x9E}};
const IID IID_IPart = {0xAE2DE0E4, 0x5BCA, 0x4F2D, {0xAA, 0x46, 0x5D, 0x13, 0xF8, 0xFD, 0xB3, 0xA9}};

namespace {

struct Wiring {
    WideString endpointId;
    // Entry i is the device id behind filter connector i. An empty list means the endpoint's
    // connector is not connected.
    std::vector<WideString> filterIds;
};
using WiringPtr = std::shared_ptr<const Wiring>;

// Hands out a terminated copy that the caller frees with CoTaskMemFree.
HRESULT taskString(const WideString& s, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (!*out) return E_OUTOFMEMORY;
    std::copy(s.begin(), s.end(), *out);
    (*out)[s.size()] = 0;
    return S_OK;
}

// QueryInterface of an object with a connector and a part face, or a topology.
HRESULT answerConnector(IConnector* c, IPart* p, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown gets the connector face, so identity comparisons see one pointer per object.
    if (iid == IID_IUnknown || iid == IID_IConnector) *out = c;
    else if (iid == IID_IPart) *out = p;
    else return E_NOINTERFACE;
    // c and p are faces of the same object, so a reference taken through c covers either one.
    c->AddRef();
    return S_OK;
}

HRESULT answerTopology(IDeviceTopology* t, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IDeviceTopology)) return E_NOINTERFACE;
    *out = t;
    t->AddRef();
    return S_OK;
}

// Passes the reference an object is created with on to the caller. With a null out it releases the
// object instead, so callers may write give(new ...) without a check of their own.
template <typename I>
HRESULT give(I* object, I** out) {
    if (!out) {
        object->Release();
        return E_POINTER;
    }
    *out = object;
    return S_OK;
}

class EndpointTopology;
class FilterTopology;

// index must be below filterIds.size(), as GetDeviceIdConnectedTo uses it unchecked. Both creators
// see to this: FilterTopology checks the range, and EndpointConnector uses 0 only when the list is
// not empty.
class FilterConnector : public ComObject<IConnector, IPart> {
public:
    FilterConnector(WiringPtr w, UINT i) : wiring(std::move(w)), index(i) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return answerConnector(this, this, iid, out);
    }
    HRESULT IsConnected(BOOL* connected) override {
        if (!connected) return E_POINTER;
        *connected = TRUE;
        return S_OK;
    }
    // No connector object stands for the far side; a caller goes on through
    // GetDeviceIdConnectedTo.
    HRESULT GetConnectedTo(IConnector** to) override {
        if (to) *to = nullptr;
        return E_NOT_FOUND;
    }
    HRESULT GetDeviceIdConnectedTo(LPWSTR* id) override { return taskString(wiring->filterIds[index], id); }
    HRESULT GetTopologyObject(IDeviceTopology** topology) override;

private:
    WiringPtr wiring;
    UINT index;
};

class FilterTopology : public ComObject<IDeviceTopology> {
public:
    explicit FilterTopology(WiringPtr w) : wiring(std::move(w)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return answerTopology(this, iid, out);
    }
    HRESULT GetConnectorCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = UINT(wiring->filterIds.size());
        return S_OK;
    }
    HRESULT GetConnector(UINT i, IConnector** connector) override {
        if (connector) *connector = nullptr;
        // The index is judged before the pointer: a bad index with a null connector gives
        // E_INVALIDARG, a good one gives E_POINTER from give.
        if (i >= wiring->filterIds.size()) return E_INVALIDARG;
        return give<IConnector>(new FilterConnector(wiring, i), connector);
    }
    // front() needs at least one id. That holds because a FilterTopology is made only by a
    // FilterConnector, which exists only when the list has an entry.
    HRESULT GetDeviceId(LPWSTR* id) override { return taskString(wiring->filterIds.front(), id); }

private:
    WiringPtr wiring;
};

// Defined here, since creating a FilterTopology needs its complete type.
HRESULT FilterConnector::GetTopologyObject(IDeviceTopology** topology) {
    if (topology) *topology = nullptr;
    return give<IDeviceTopology>(new FilterTopology(wiring), topology);
}

class EndpointConnector : public ComObject<IConnector, IPart> {
public:
    explicit EndpointConnector(WiringPtr w) : wiring(std::move(w)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return answerConnector(this, this, iid, out);
    }
    HRESULT IsConnected(BOOL* connected) override {
        if (!connected) return E_POINTER;
        *connected = wiring->filterIds.empty() ? FALSE : TRUE;
        return S_OK;
    }
    HRESULT GetConnectedTo(IConnector** to) override {
        if (to) *to = nullptr;
        if (wiring->filterIds.empty()) return E_NOT_FOUND;
        // Leads to filter connector 0 however many ids there are; the rest are reached through
        // that connector's topology object.
        return give<IConnector>(new FilterConnector(wiring, 0), to);
    }
    HRESULT GetDeviceIdConnectedTo(LPWSTR* id) override {
        if (id) *id = nullptr;
        // Must come before front(), which is undefined on an empty list.
        if (wiring->filterIds.empty()) return E_NOT_FOUND;
        return taskString(wiring->filterIds.front(), id);
    }
    HRESULT GetTopologyObject(IDeviceTopology** topology) override;

private:
    WiringPtr wiring;
};

class EndpointTopology : public ComObject<IDeviceTopology> {
public:
    explicit EndpointTopology(WiringPtr w) : wiring(std::move(w)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return answerTopology(this, iid, out);
    }
    HRESULT GetConnectorCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetConnector(UINT i, IConnector** connector) override {
        if (connector) *connector = nullptr;
        if (i != 0) return E_INVALIDARG;
        return give<IConnector>(new EndpointConnector(wiring), connector);
    }
    HRESULT GetDeviceId(LPWSTR* id) override { return taskString(wiring->endpointId, id); }

private:
    WiringPtr wiring;
};

HRESULT EndpointConnector::GetTopologyObject(IDeviceTopology** topology) {
    if (topology) *topology = nullptr;
    return give<IDeviceTopology>(new EndpointTopology(wiring), topology);
}

}  // namespace

HRESULT createEndpointTopology(const WideString& endpointId, const std::vector<WideString>& filterConnectorDeviceIds,
                               REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* t = new EndpointTopology(std::make_shared<const Wiring>(Wiring{endpointId, filterConnectorDeviceIds}));
    // A successful query adds the caller's reference and the Release drops the creating one. With
    // an unsupported iid the Release destroys the object, and *out stays null.
    HRESULT hr = t->QueryInterface(iid, out);
    t->Release();
    return hr;
}

HRESULT createVirtualDriverEndpointTopology(const WideString& endpointId, const std::string& referenceString,
                                            REFIID iid, void** out) {
    // Passes a list of exactly one id, so the endpoint's connector reports itself connected and
    // the filter has a single connector.
    return createEndpointTopology(endpointId, {widenLossless(virtualDriverInterfacePath(referenceString))}, iid, out);
}
