/*
 * Keeps the process's table of built-in classes and each thread's apartment state, and creates
 * objects from them. CoCreateInstance needs an apartment entered on the calling thread, looks for
 * a built-in factory first and falls back to the lookup hook. The table and the hook share one
 * mutex; the apartment is thread-local and needs none.
 */
#include "platform/win/com.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

struct Apartment {
    int depth = 0;
    DWORD model = 0;
};
thread_local Apartment apartment;

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return guidToString(a) < guidToString(b); }
};

std::mutex classesMutex;
// Built on first use, so a registration made while other files' statics are being initialized
// finds it ready.
std::map<GUID, BuiltinClassFactory, GuidLess>& builtinClasses() {
    static std::map<GUID, BuiltinClassFactory, GuidLess> m;
    return m;
}
ClassLookupHook& lookupHook() {
    static ClassLookupHook h;
    return h;
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD coInit) {
    DWORD model = coInit & COINIT_APARTMENTTHREADED;
    // Entering with 0x2 inside a 0x0 apartment fails and leaves depth as it was, so such a call
    // must not be paired with CoUninitialize.
    if (apartment.depth > 0 && apartment.model != model) return RPC_E_CHANGED_MODE;
    apartment.model = model;
    return apartment.depth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (apartment.depth > 0) --apartment.depth;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (apartment.depth == 0) return CO_E_NOTINITIALIZED;
    BuiltinClassFactory factory;
    // Copies are taken under the lock and called after it is released: a factory that registers or
    // creates a class would otherwise lock the same mutex twice.
    ClassLookupHook hook;
    {
        std::lock_guard<std::mutex> lock(classesMutex);
        auto it = builtinClasses().find(clsid);
        if (it != builtinClasses().end()) factory = it->second;
        hook = lookupHook();
    }
    if (factory) return factory(iid, out);
    if (hook) return hook(clsid, iid, out);
    return REGDB_E_CLASSNOTREG;
}

// Zero bytes still ask for one, so null means failure alone.
void* CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

void registerBuiltinClass(const CLSID& clsid, BuiltinClassFactory factory) {
    std::lock_guard<std::mutex> lock(classesMutex);
    builtinClasses()[clsid] = std::move(factory);
}

void setClassLookupHook(ClassLookupHook hook) {
    std::lock_guard<std::mutex> lock(classesMutex);
    lookupHook() = std::move(hook);
}

std::string guidToString(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

bool guidFromString(const std::string& text, GUID& out) {
    unsigned d1, d2, d3, b[8];
    int used = 0;
    if (text.size() != 38) return false;
    // %n is not counted in the 11; it is reached only past the closing brace, so used stays 0 when
    // that is missing.
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                    &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 || used != 38)
        return false;
    out.Data1 = d1;
    out.Data2 = static_cast<uint16_t>(d2);
    out.Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid) {
    if (!text || !clsid) return E_INVALIDARG;
    std::string narrow;
    for (const WCHAR* p = text; *p; ++p) {
        // Narrowing would cut U+0130 to 0x30, the digit 0, and let a wrong text pass.
        if (*p > 0x7F) return CO_E_CLASSSTRING;
        narrow.push_back(static_cast<char>(*p));
    }
    return guidFromString(narrow, *clsid) ? S_OK : CO_E_CLASSSTRING;
}
