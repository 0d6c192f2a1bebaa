/*
 * Turns a registered driver name into a live driver object: the name leads through the machine
 * registry to a class id, and COM creates the object from that id. Whichever step fails leaves its
 * reason in the caller's error string.
 */
#include "tools/asio_host/asio_host.h"

#include "platform/win/inproc_server.h"
#include "platform/win/registry.h"
#include "platform/win/text.h"

namespace {

bool readClsid(const std::string& name, CLSID& clsid, std::string& error) {
    HKEY key = nullptr;
    WideString path = u"SOFTWARE\\ASIO\\" + widenLossless(name);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        error = "no ASIO driver named " + name + " is registered";
        return false;
    }
    WCHAR text[64] = {};
    // One character of the zeroed buffer is held back, so the text stays terminated even if the
    // stored value has no terminator.
    DWORD bytes = sizeof text - sizeof(WCHAR);
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(key, u"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
    RegCloseKey(key);
    std::string clsidText;
    for (const WCHAR* c = text; *c; ++c) clsidText += char(*c);
    if (status != ERROR_SUCCESS || type != REG_SZ || !guidFromString(clsidText, clsid)) {
        error = "the ASIO entry of " + name + " has no valid CLSID";
        return false;
    }
    return true;
}

}  // namespace

// COM must already be initialised on the calling thread. The caller owns the returned reference
// and gives it back with Release().
IASIO* loadRegisteredAsioDriver(const std::string& name, std::string& error) {
    CLSID clsid{};
    if (!readClsid(name, clsid, error)) return nullptr;
    installInprocServerLoader();
    void* object = nullptr;
    // ASIO hosts pass the class id as the interface id too.
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    if (FAILED(hr) || !object) {
        char text[64];
        std::snprintf(text, sizeof text, "the driver could not be created (hr=0x%08x)", unsigned(hr));
        error = text;
        return nullptr;
    }
    return static_cast<IASIO*>(object);
}
