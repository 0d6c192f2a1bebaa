/*
 * Puts the Windows device-enumeration interfaces over the simulated machine. The enumerator finds
 * endpoints and hands them out as devices, directly or through a collection; a device then opens
 * its property store or activates a topology, session manager or audio client. Many of the calls
 * first ask the machine's fault table, by call name, whether to fail, and do so before judging
 * state or searching. Devices share the live endpoint, so their state follows the machine, while
 * collections and property stores are snapshots taken when they are made.
 */
#include "platform/sim/endpoint_objects.h"

#include "platform/sim/audio_policy_state.h"

#include <cstring>
#include <vector>

#include "platform/sim/call_log.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_machine.h"
#include "platform/win/audio_client.h"
#include "platform/win/device_topology.h"
#include "platform/win/text.h"

namespace {

// One property value, held in plain form and copied out as a PROPVARIANT.
struct PropValue {
    // Selects which field below holds the value. VT_EMPTY makes endpointProperties leave the
    // property out.
    VARTYPE vt = VT_EMPTY;
    ULONG ul = 0;
    WideString text;
    std::vector<BYTE> blob;
    GUID guid{};
};

// The copy belongs to the caller, who frees it with CoTaskMemFree; null if allocation fails. T
// must be trivially copyable, since the bytes are copied raw.
template <typename T>
T* taskCopy(const T* src, size_t count) {
    auto* p = static_cast<T*>(CoTaskMemAlloc(count * sizeof(T)));
    if (p && count) std::memcpy(p, src, count * sizeof(T));
    return p;
}

// Appends one byte per pair of digits: "0aff" adds 0x0A and 0xFF. An odd length returns false with
// out untouched, and a pair like "zz" makes std::stoi throw, which overrideValue catches.
bool hexBytes(const std::string& hex, std::vector<BYTE>& out) {
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return true;
}

// A property override from the machine description: null = absent, else a typed value.
bool overrideValue(const nlohmann::json& props, const char* name, PropValue& v) {
    auto it = props.find(name);
    // Without an override v is left as passed in, so the endpoint's natural value stands.
    if (it == props.end()) return false;
    // Clears the natural value first, so that null, any other non-object or an unknown type ends
    // as VT_EMPTY.
    v = PropValue{};
    if (!it->is_object()) return true;
    std::string type = it->value("type", "empty");
    try {
        if (type == "ui4") {
            v.vt = VT_UI4;
            v.ul = it->value("value", 0u);
        } else if (type == "lpwstr") {
            v.vt = VT_LPWSTR;
            v.text = widenLossless(it->value("value", ""));
        } else if (type == "blob") {
            v.vt = VT_BLOB;
            hexBytes(it->value("hex", ""), v.blob);
        } else if (type == "clsid") {
            v.vt = VT_CLSID;
            guidFromString(it->value("value", ""), v.guid);
        }
    } catch (const std::exception&) {
        // vt may already be set when a value of the wrong JSON type or bad hex throws. Resetting
        // the whole value makes the property absent rather than half filled.
        v = PropValue{};
    }
    return true;
}

// Builds the list in a fixed order, which becomes the index order of GetAt. Each value is derived
// from the endpoint's description and then passed through add, where an override of that name can
// replace or remove it.
std::vector<std::pair<PROPERTYKEY, PropValue>> endpointProperties(const EndpointSpec& s) {
    std::vector<std::pair<PROPERTYKEY, PropValue>> out;
    auto add = [&](const PROPERTYKEY& key, const char* name, PropValue natural) {
        PropValue v = natural;
        overrideValue(s.properties, name, v);
        // Dropping empty values here keeps them out of GetCount and GetAt as well.
        if (v.vt != VT_EMPTY) out.emplace_back(key, std::move(v));
    };
    PropValue name;
    name.vt = VT_LPWSTR;
    name.text = widenLossless(s.friendlyName);
    add(PKEY_Device_FriendlyName, "friendlyName", name);
    PropValue ff;
    ff.vt = VT_UI4;
    ff.ul = static_cast<ULONG>(s.formFactor);
    add(PKEY_AudioEndpoint_FormFactor, "formFactor", ff);
    PropValue en;
    en.vt = VT_LPWSTR;
    en.text = widenLossless(s.enumeratorName);
    add(PKEY_Device_EnumeratorName, "enumeratorName", en);
    PropValue fmt;
    fmt.vt = VT_BLOB;
    WAVEFORMATEXTENSIBLE w = toWaveFormat(s.deviceFormat);
    auto* bytes = reinterpret_cast<const BYTE*>(&w);
    // WAVEFORMATEXTENSIBLE begins with a WAVEFORMATEX, so for a plain format the leading part
    // alone is a complete value. The blob length tells readers which form they have.
    fmt.blob.assign(bytes, bytes + (s.deviceFormat.extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX)));
    add(PKEY_AudioEngine_DeviceFormat, "deviceFormat", fmt);
    PropValue cid;
    // With no container id, or one that does not parse, vt stays VT_EMPTY and the property is left
    // out unless an override supplies it.
    if (!s.containerId.empty() && guidFromString(s.containerId, cid.guid)) cid.vt = VT_CLSID;
    add(PKEY_Device_ContainerId, "containerId", cid);
    PropValue policyId;
    policyId.vt = VT_LPWSTR;
    policyId.text = widenLossless(policyIdOfEndpoint(s.id));
    add(PKEY_Endpoint_PolicyId, "policyId", policyId);
    return out;
}

// Owns its values from construction on, so a store already open does not show later changes to the
// endpoint; opening another one does.
class SimPropertyStore final : public ComObject<IPropertyStore> {
public:
    explicit SimPropertyStore(std::vector<std::pair<PROPERTYKEY, PropValue>> v) : values(std::move(v)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IPropertyStore) {
            *out = static_cast<IPropertyStore*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetCount(DWORD* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<DWORD>(values.size());
        return S_OK;
    }
    HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
        if (!key) return E_POINTER;
        if (index >= values.size()) return E_INVALIDARG;
        *key = values[index].first;
        return S_OK;
    }
    HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
        if (!pv) return E_POINTER;
        // Done before the search so that a missing key leaves a valid VT_EMPTY value in pv.
        PropVariantInit(pv);
        for (const auto& [k, v] : values) {
            if (!(k == key)) continue;
            pv->vt = v.vt;
            // String, blob and GUID are copied anew for each call, so the caller can release them
            // with PropVariantClear without touching the store.
            switch (v.vt) {
                case VT_UI4: pv->ulVal = v.ul; break;
                // The extra character is the terminator.
                case VT_LPWSTR: pv->pwszVal = taskCopy(v.text.c_str(), v.text.size() + 1); break;
                case VT_BLOB:
                    pv->blob.cbSize = static_cast<ULONG>(v.blob.size());
                    pv->blob.pBlobData = taskCopy(v.blob.data(), v.blob.size());
                    break;
                case VT_CLSID: pv->puuid = taskCopy(&v.guid, 1); break;
                default: break;
            }
            return S_OK;
        }
        // A key that is not held is no error: the caller gets S_OK and must look at vt.
        return S_OK;
    }
    // The store is read-only, whatever access mode OpenPropertyStore was given.
    HRESULT SetValue(REFPROPERTYKEY, const PROPVARIANT*) override { return E_ACCESSDENIED; }
    HRESULT Commit() override { return E_ACCESSDENIED; }

private:
    std::vector<std::pair<PROPERTYKEY, PropValue>> values;
};

// Shares ownership of the endpoint, so a device held by a caller stays usable after the endpoint
// is removed; it then reports DEVICE_STATE_NOTPRESENT and refuses activation.
class SimDevice final : public ComObject<IMMDevice, IMMEndpoint> {
public:
    explicit SimDevice(std::shared_ptr<SimEndpoint> ep) : endpoint(std::move(ep)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        // The two interfaces have different addresses within the object, hence the casts. IUnknown
        // goes out through IMMDevice, so both faces report the same identity.
        if (iid == IID_IUnknown || iid == IID_IMMDevice) *out = static_cast<IMMDevice*>(this);
        else if (iid == IID_IMMEndpoint) *out = static_cast<IMMEndpoint*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Comes before the state check, so an injected error wins even on a removed or inactive
        // endpoint.
        if (HRESULT hr = endpoint->faults().check("IMMDevice::Activate", endpoint->id); FAILED(hr)) return hr;
        // Applies to each interface below, the topology included: an unplugged or disabled
        // endpoint activates nothing.
        if (endpoint->removed() || endpoint->state() != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (iid == IID_IDeviceTopology) return activateEndpointTopology(*endpoint->description(), iid, out);
        if (iid == IID_IAudioSessionManager2) return activateSessionManager(endpoint->id, iid, out);
        // Any iid not matched above is left to createSimAudioClient to judge.
        return createSimAudioClient(endpoint, iid, out);
    }
    HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
        if (!store) return E_POINTER;
        *store = nullptr;
        // An injected failure returns with *store null. Otherwise a new store is filled from the
        // description as it is at this moment.
        if (HRESULT hr = endpoint->faults().check("IMMDevice::OpenPropertyStore", endpoint->id); FAILED(hr)) return hr;
        *store = new SimPropertyStore(endpointProperties(*endpoint->description()));
        return S_OK;
    }
    HRESULT GetId(LPWSTR* id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        if (HRESULT hr = endpoint->faults().check("IMMDevice::GetId", endpoint->id); FAILED(hr)) return hr;
        *id = taskCopy(endpoint->wideId.c_str(), endpoint->wideId.size() + 1);
        return S_OK;
    }
    // Removal overrides the endpoint's own state value. Unlike GetId, this call and GetDataFlow
    // consult no faults.
    HRESULT GetState(DWORD* state) override {
        if (!state) return E_POINTER;
        *state = endpoint->removed() ? DEVICE_STATE_NOTPRESENT : endpoint->state();
        return S_OK;
    }
    HRESULT GetDataFlow(EDataFlow* flow) override {
        if (!flow) return E_POINTER;
        *flow = endpoint->flow;
        return S_OK;
    }

private:
    std::shared_ptr<SimEndpoint> endpoint;
};

// Membership is fixed at enumeration: an endpoint that changes state or is removed afterwards
// keeps its index, and its device reports the new state.
class SimCollection final : public ComObject<IMMDeviceCollection> {
public:
    explicit SimCollection(std::vector<std::shared_ptr<SimEndpoint>> e) : items(std::move(e)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMMDeviceCollection) {
            *out = static_cast<IMMDeviceCollection*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<UINT>(items.size());
        return S_OK;
    }
    // Each call makes a new device whose first reference goes to the caller, so asking twice for
    // index 0 gives two objects over one endpoint.
    HRESULT Item(UINT index, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (index >= items.size()) return E_INVALIDARG;
        *device = new SimDevice(items[index]);
        return S_OK;
    }

private:
    std::vector<std::shared_ptr<SimEndpoint>> items;
};

class SimEnumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    explicit SimEnumerator(std::shared_ptr<SimMachine> m) : machine(std::move(m)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMMDeviceEnumerator) {
            *out = static_cast<IMMDeviceEnumerator*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = nullptr;
        if (HRESULT hr = machine->faults().check("IMMDeviceEnumerator::EnumAudioEndpoints", ""); FAILED(hr)) return hr;
        // Refuses a flow outside eRender to eAll, an empty mask and unknown state bits: with
        // DEVICE_STATEMASK_ALL being 0xF, a mask of 0x10 fails.
        if (flow < eRender || flow > eAll || (mask & ~DEVICE_STATEMASK_ALL) || !mask) return E_INVALIDARG;
        std::vector<std::shared_ptr<SimEndpoint>> found;
        // An endpoint matches when its state bit is in the mask: 0x9 takes active (1) and
        // unplugged (8) ones. No match still succeeds, with an empty collection.
        for (auto& ep : machine->endpoints())
            if ((flow == eAll || ep->flow == flow) && (ep->state() & mask)) found.push_back(ep);
        *devices = new SimCollection(std::move(found));
        return S_OK;
    }
    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override {
        if (!endpoint) return E_POINTER;
        *endpoint = nullptr;
        if (HRESULT hr = machine->faults().check("IMMDeviceEnumerator::GetDefaultAudioEndpoint", ""); FAILED(hr))
            return hr;
        // eAll is refused here though EnumAudioEndpoints takes it, because a default belongs to
        // one direction.
        if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
        auto ep = machine->defaultEndpoint(flow, role);
        if (!ep) return E_NOT_FOUND;
        *endpoint = new SimDevice(ep);
        return S_OK;
    }
    HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (!id || !device) return E_POINTER;
        *device = nullptr;
        // With length -1 the count includes the terminator: a four-character id gives n = 5, and
        // the resize below cuts the text back to 4. If conversion fails, n is 0 and the
        // one-character buffer shrinks to an empty string.
        int n = WideCharToMultiByte(CP_ACP, 0, id, -1, nullptr, 0, nullptr, nullptr);
        std::string text(n > 0 ? n : 1, '\0');
        if (n > 0) WideCharToMultiByte(CP_ACP, 0, id, -1, text.data(), n, nullptr, nullptr);
        text.resize(text.size() - 1);
        // The id is converted first because the fault check takes it, letting a fault depend on
        // the device asked for.
        if (HRESULT hr = machine->faults().check("IMMDeviceEnumerator::GetDevice", text); FAILED(hr)) return hr;
        auto ep = machine->find(text);
        if (!ep) return E_NOT_FOUND;
        *device = new SimDevice(ep);
        return S_OK;
    }
    HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (!client) return E_POINTER;
        HRESULT hr = machine->faults().check("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", "");
        // An injected failure skips the registration, so the client is not added. The result is
        // logged either way.
        if (SUCCEEDED(hr)) hr = machine->notifications().add(client);
        logSimCall("RegisterEndpointNotificationCallback hr=" + hresultText(hr));
        return hr;
    }
    HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (!client) return E_POINTER;
        return machine->notifications().remove(client);
    }

private:
    std::shared_ptr<SimMachine> machine;
};

}  // namespace

// Entry point for creating the enumerator; each call makes a new one over the current machine.
HRESULT createSimDeviceEnumerator(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::shared_ptr<SimMachine> machine;
    try {
        // Loading the machine can throw, and an exception must not cross the COM boundary, so it
        // is logged and turned into E_FAIL.
        machine = SimMachine::current();
    } catch (const std::exception& e) {
        logSimCall(std::string("CoCreateInstance(MMDeviceEnumerator) failed: ") + e.what());
        return E_FAIL;
    }
    // Can run only now, because the fault table belongs to the machine.
    if (HRESULT hr = machine->faults().check("CoCreateInstance(MMDeviceEnumerator)", ""); FAILED(hr)) return hr;
    auto* e = new SimEnumerator(machine);
    HRESULT hr = e->QueryInterface(iid, out);
    // Drops the creating reference. After a successful query the caller holds the only one; after
    // a failed query this destroys the enumerator.
    e->Release();
    return hr;
}
