/*
 * Sets, clears and reads the default render endpoints Windows remembers for a process, through a
 * policy factory the caller passes in and keeps. The browser test decides whether role 2,
 * communications, goes along with roles 0 and 1. The same test shapes the role list given out as
 * JSON and guards the one-time move of a browser's calls. No state is kept here: the set of
 * browsers already looked at belongs to the caller.
 */
#include "engine/routing/audio_policy.h"

#include <cstdio>

#include "engine/routing/app_identity.h"
#include "platform/win/propvariant.h"
#include "platform/win/property_store.h"
#include "engine/base/console_line.h"

namespace {

constexpr uint32_t kRenderFlow = 0;
// Entries must be lower case, because isBrowserExe lowers the name it is given before comparing.
const char* const kBrowsers[] = {"chrome.exe",    "msedge.exe",   "firefox.exe", "brave.exe",   "opera.exe",
                                 "vivaldi.exe",   "arc.exe",      "zen.exe",     "librewolf.exe", "waterfox.exe",
                                 "floorp.exe",    "chromium.exe", "thorium.exe", "whale.exe"};

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) { return toLowerAscii(a) == toLowerAscii(b); }

}  // namespace

// A failure does not stop the loops: the remaining roles are still tried, and the last failing
// HRESULT is returned.
HRESULT setAppEndpoint(IAudioPolicyConfigFactory* factory, uint32_t pid, const WideString& endpoint, bool clear,
                       const std::string& identity) {
    if (!factory) return E_NOINTERFACE;
    HSTRING text = nullptr;
    if (!clear) {
        // Made before any role is touched, so a failure here leaves the old assignment as it was.
        const HRESULT made = WindowsCreateString(endpoint.c_str(), UINT32(endpoint.size()), &text);
        if (FAILED(made)) return made;
    }
    HRESULT result = S_OK;
    // A null string erases a role's entry. All three go first, so a communications entry left from
    // before does not survive for an app that is given only roles 0 and 1.
    for (uint32_t role = 0; role < 3; ++role) {
        const HRESULT hr = factory->SetPersistedDefaultAudioEndpoint(pid, kRenderFlow, role, nullptr);
        if (FAILED(hr)) result = hr;
    }
    if (!clear) {
        // When setting, failures of the erasing pass no longer count; only the calls below decide
        // the result.
        result = S_OK;
        // chrome.exe gets roles 0, 1 and 2; player.exe gets 0 and 1, and its communications role
        // stays erased.
        const uint32_t roles = isBrowserExe(identity) ? 3 : 2;
        for (uint32_t role = 0; role < roles; ++role) {
            const HRESULT hr = factory->SetPersistedDefaultAudioEndpoint(pid, kRenderFlow, role, text);
            if (FAILED(hr)) result = hr;
        }
    }
    if (text) WindowsDeleteString(text);
    return result;
}

std::string getAppEndpoint(IAudioPolicyConfigFactory* factory, uint32_t pid, uint32_t role) {
    if (!factory || pid == 0) return {};
    HSTRING endpoint = nullptr;
    const HRESULT hr = factory->GetPersistedDefaultAudioEndpoint(pid, kRenderFlow, role, &endpoint);
    std::string text;
    if (SUCCEEDED(hr) && endpoint) text = wideToUtf8(WindowsGetStringRawBuffer(endpoint, nullptr));
    if (endpoint) WindowsDeleteString(endpoint);
    return text;
}

std::string endpointStringProperty(IMMDeviceEnumerator* enumerator, const std::string& endpointId, bool* isRender) {
    // Set before the first return, so a failed look-up reads as not a render endpoint.
    if (isRender) *isRender = false;
    if (!enumerator || endpointId.empty()) return {};
    IMMDevice* device = nullptr;
    if (FAILED(enumerator->GetDevice(utf8ToWide(endpointId).c_str(), &device)) || !device) return {};
    std::string result;
    IPropertyStore* store = nullptr;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store)) && store) {
        PROPVARIANT value;
        PropVariantInit(&value);
        // Reading an absent property can succeed with an empty variant, so the type is checked
        // before the pointer is used.
        if (SUCCEEDED(store->GetValue(PKEY_Endpoint_PolicyId, &value)) && value.vt == VT_LPWSTR)
            result = wideToUtf8(value.pwszVal);
        PropVariantClear(&value);
        store->Release();
    }
    if (isRender) {
        IMMEndpoint* endpoint = nullptr;
        if (SUCCEEDED(device->QueryInterface(IID_IMMEndpoint, reinterpret_cast<void**>(&endpoint))) && endpoint) {
            EDataFlow flow = eCapture;
            if (SUCCEEDED(endpoint->GetDataFlow(&flow))) *isRender = flow == eRender;
            endpoint->Release();
        }
    }
    device->Release();
    return result;
}

bool isBrowserExe(const std::string& identityOrPath) {
    const std::string name = toLowerAscii(fileNameOfPath(identityOrPath));
    for (const char* browser : kBrowsers)
        if (name == browser) return true;
    return false;
}

nlohmann::json rolesJson(const std::string& identity) {
    nlohmann::json roles = {"console", "multimedia"};
    if (isBrowserExe(identity)) roles.push_back("communications");
    return roles;
}

bool moveBrowserCallsOnce(IAudioPolicyConfigFactory* factory, std::set<std::string>& checked,
                          const std::string& identity, bool assigned, uint32_t pid, const std::string& consoleEndpoint,
                          const std::function<std::string()>& communicationsEndpoint) {
    if (!factory || !isBrowserExe(identity)) return false;
    // The browser is marked before the outcome is known, so one that needed no move, was not
    // assigned or failed is not tried again while the caller keeps the same set.
    if (!checked.insert(identity).second) return false;
    const std::string calls = communicationsEndpoint();
    if (!assigned || consoleEndpoint.empty() || equalIgnoringAsciiCase(calls, consoleEndpoint)) return false;
    const WideString wide = utf8ToWide(consoleEndpoint);
    HSTRING text = nullptr;
    HRESULT hr = WindowsCreateString(wide.c_str(), UINT32(wide.size()), &text);
    if (SUCCEEDED(hr)) hr = factory->SetPersistedDefaultAudioEndpoint(pid, kRenderFlow, 2, text);
    if (text) WindowsDeleteString(text);
    lassoLog(std::string("lasso: a browser's calls ") + (SUCCEEDED(hr) ? "now go with it" : "were not moved with it") +
             " (" + hresultHexText(hr) + ")");
    return SUCCEEDED(hr);
}

void lassoLog(const std::string& line) {
    printOutLine("[vocari-engine] " + line);
}

std::string hresultHexText(HRESULT hr) {
    char text[16];
    // The step through uint32_t keeps a negative HRESULT at eight digits where long has 64 bits:
    // E_NOINTERFACE gives 0x80004002, S_OK gives 0x00000000.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return text;
}

std::string appsResultJson(const std::string& requestId, const std::string& identity, const std::string& code,
                           const std::string& message) {
    const nlohmann::json reply = {{"code", code},   {"identity", identity},   {"message", message},
                                  {"ok", false},    {"requestId", requestId}, {"type", "apps_assign_result"}};
    // The texts must be valid UTF-8, or dump throws.
    return reply.dump();
}
