/*
 * Implements IPolicyConfig over the simulated machine. The format getters share handOut, which
 * finds the endpoint and allocates a copy of the chosen format. SetDeviceFormat checks its
 * arguments, then a configured refusal, and only then stores both formats. Endpoints are looked up
 * in the current machine at each call, so the object keeps no state of its own.
 */
#include "platform/sim/policy_config_object.h"

#include "platform/sim/policy_config_state.h"
#include "platform/sim/sim_endpoint.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_text.h"
#include "platform/win/policy_config.h"

namespace {

// Comes out as 0x80070490, 1168 being 0x490.
const HRESULT kNotFound = HRESULT_FROM_WIN32(1168);  // ERROR_NOT_FOUND

class SimPolicyConfig final : public ComObject<IPolicyConfig> {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IPolicyConfig) {
            *out = static_cast<IPolicyConfig*>(this);
            // The pointer handed out carries its own reference, which the caller must release.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT GetMixFormat(LPCWSTR deviceId, WAVEFORMATEX** format) override {
        return handOut(deviceId, format, [](const EndpointSpec& e) { return e.mixFormat; });
    }

    // The driver's default is what the engine mixes at; the stored one is the device format.
    HRESULT GetDeviceFormat(LPCWSTR deviceId, BOOL useDefault, WAVEFORMATEX** format) override {
        return handOut(deviceId, format,
                       [useDefault](const EndpointSpec& e) { return useDefault ? e.mixFormat : e.deviceFormat; });
    }

    HRESULT ResetDeviceFormat(LPCWSTR) override { return E_NOTIMPL; }

    HRESULT SetDeviceFormat(LPCWSTR deviceId, WAVEFORMATEX* endpointFormat, WAVEFORMATEX* mixFormat) override {
        if (!deviceId || !endpointFormat) return E_POINTER;
        std::string id = simUtf8Of(deviceId);
        if (!endpointOf(id)) return kNotFound;
        FormatSpec device, mix;
        if (!formatFromWave(endpointFormat, device)) return E_INVALIDARG;
        // Without a mix format, the device format is stored for both.
        if (!mixFormat) mix = device;
        else if (!formatFromWave(mixFormat, mix)) return E_INVALIDARG;
        // Asked after the argument checks, so a null pointer, unknown endpoint or bad format gets
        // its own error even where writes are refused.
        if (auto refusal = policyWriteRefusal(id)) return *refusal;
        try {
            // An empty string means the formats were stored; the text of a failure is dropped here
            // and only E_FAIL is returned.
            return storeEndpointFormats(id, device, mix).empty() ? S_OK : E_FAIL;
        } catch (const SimRefusal& refused) {
            // The machine's file or its lock cannot be used: nothing was stored.
            reportSimRefusal(refused.what());
            return E_ACCESSDENIED;
        }
    }

private:
    static std::shared_ptr<const EndpointSpec> endpointOf(const std::string& id) {
        auto ep = SimMachine::current()->find(id);
        // A removed endpoint is treated like one that was never there, so callers report not found
        // for both.
        return ep && !ep->removed() ? ep->description() : nullptr;
    }

    // Clears *format before the lookup, so an unknown endpoint leaves the caller with null rather
    // than a stale pointer.
    template <typename Pick>
    static HRESULT handOut(LPCWSTR deviceId, WAVEFORMATEX** format, Pick pick) {
        if (!deviceId || !format) return E_POINTER;
        *format = nullptr;
        auto e = endpointOf(simUtf8Of(deviceId));
        if (!e) return kNotFound;
        *format = allocWaveFormat(pick(*e));
        return S_OK;
    }
};

}  // namespace

HRESULT createSimPolicyConfig(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!policyConfigAvailable()) return REGDB_E_CLASSNOTREG;
    auto* object = new SimPolicyConfig();
    HRESULT hr = object->QueryInterface(iid, out);
    // Drops the creation reference: after a successful QueryInterface the caller's reference keeps
    // the object alive, otherwise this one was the last.
    object->Release();
    return hr;
}
