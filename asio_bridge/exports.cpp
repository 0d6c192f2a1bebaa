// The library's four exports: how hosts reach the class factory, whether the
// library may be unloaded, and registration for the regsvr32 stand-in.
#include <new>
#include <string>

#include "asio_bridge/bridge_clsid.h"
#include "asio_bridge/class_factory.h"
#include "asio_bridge/module_counts.h"
#include "platform/win/inproc_server.h"
#include "platform/win/registry.h"
#include "platform/win/text.h"

std::atomic<uint32_t> g_objectCount{0};
std::atomic<uint32_t> g_lockCount{0};
HMODULE g_module = nullptr;

namespace {

// The library's entry point: it remembers its module on load.
__attribute__((constructor)) void rememberModule() {
    // The reference count is left unchanged, so remembering the handle does not itself keep the
    // library loaded.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&rememberModule), &g_module);
}

// Wraps a registry status as an HRESULT: access denied, 5, becomes 0x80070005.
HRESULT fromStatus(LSTATUS status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(status)); }

// The size is in bytes and includes the terminator: "Both" is stored as (4 + 1) * 2 = 10 bytes. A
// null name sets the key's default value.
LSTATUS setString(HKEY key, const char16_t* name, const WideString& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          DWORD((value.size() + 1) * sizeof(WCHAR)));
}

WideString clsidText() { return widenLossless(guidToString(kVocariAsioDriverClsid)); }

// Writes the class key, then InprocServer32 with the library's path and threading model. The first
// failure skips the remaining steps and is returned; values already written stay.
LSTATUS registerClass(const WideString& path) {
    WideString classKey = u"CLSID\\" + clsidText();
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, classKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = setString(key, nullptr, u"Vocari");
    HKEY server = nullptr;
    if (status == ERROR_SUCCESS)
        status = RegCreateKeyExW(key, u"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                 &server, nullptr);
    if (status == ERROR_SUCCESS) status = setString(server, nullptr, path);
    if (status == ERROR_SUCCESS) status = setString(server, u"ThreadingModel", u"Both");
    // Still null when the subkey could not be created.
    if (server) RegCloseKey(server);
    RegCloseKey(key);
    return status;
}

// ASIO hosts list drivers from the subkeys of SOFTWARE\ASIO and create the one chosen by its CLSID
// value, so this text must match the class key's.
LSTATUS registerAsioEntry() {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Vocari", 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = setString(key, u"CLSID", clsidText());
    if (status == ERROR_SUCCESS) status = setString(key, u"Description", u"Vocari");
    RegCloseKey(key);
    return status;
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(clsid == kVocariAsioDriverClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) VocariClassFactory;
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(iid, out);
    // Drops the creator's reference. After a successful QueryInterface the host's reference keeps
    // the factory alive; after a failed one this deletes it.
    factory->Release();
    return hr;
}

// Both counts must be zero before an unload is allowed: one living object or one LockServer lock
// is enough for S_FALSE.
STDAPI DllCanUnloadNow() { return g_objectCount.load() != 0 || g_lockCount.load() != 0 ? S_FALSE : S_OK; }

STDAPI DllRegisterServer() {
    WCHAR path[261];
    DWORD length = GetModuleFileNameW(g_module, path, 261);
    // A result equal to the buffer size means the path was cut, so the longest path accepted is
    // 260 characters plus the terminator.
    if (length == 0 || length >= 261) return HRESULT_FROM_WIN32(GetLastError());
    if (LSTATUS status = registerClass(WideString(path, length)); status != ERROR_SUCCESS) return fromStatus(status);
    // An entry under the name earlier versions used would list the bridge twice.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Vocari ASIO Bridge");
    return fromStatus(registerAsioEntry());
}

// The results of the deletions are ignored, so removing a registration that is partly or wholly
// absent still reports success.
STDAPI DllUnregisterServer() {
    WideString classKey = u"CLSID\\" + clsidText();
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (classKey + u"\\InprocServer32").c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Vocari");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Vocari ASIO Bridge");
    return S_OK;
}
