#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/sim/registry_store.h"
#include "platform/win/inproc_server.h"
#include "platform/win/module.h"
#include "platform/win/text.h"

namespace {

std::string serverPath(REFCLSID clsid) {
    std::string path;
    if (!registryGetString("HKCR\\CLSID\\" + guidToString(clsid) + "\\InprocServer32", "", path)) return "";
    return path;
}

}  // namespace

HRESULT createInprocServerObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::string path = serverPath(clsid);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    // Loaded libraries stay loaded, as servers whose objects are alive must.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return HRESULT_FROM_WIN32(126);  // ERROR_MOD_NOT_FOUND
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(lib, "DllGetClassObject"));
    if (!getClassObject) return HRESULT_FROM_WIN32(127);  // ERROR_PROC_NOT_FOUND
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateInstance(nullptr, iid, out);
    factory->Release();
    return hr;
}

void installInprocServerLoader() {
    static std::once_flag once;
    std::call_once(once, [] { setClassLookupHook(createInprocServerObject); });
}

int runRegsvr32(int argc, const char* const* argv) {
    bool unregister = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0) unregister = true;
        else if (std::strcmp(argv[i], "/s") == 0 || std::strcmp(argv[i], "-s") == 0) continue;
        else library = argv[i];
    }
    if (!library) return 1;
    std::string path = library;
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 3;
    auto fn = reinterpret_cast<DllRegisterServerFn>(::dlsym(lib, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
    if (!fn) return 4;
    return SUCCEEDED(fn()) ? 0 : 5;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
    if (!module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    Dl_info info{};
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || !::dladdr(name, &info) || !info.dli_fbase) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size) {
    std::string file;
    if (!module) {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) file.assign(buf, size_t(n));
    } else {
        Dl_info info{};
        if (::dladdr(module, &info) && info.dli_fname) file = info.dli_fname;
    }
    if (file.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WideString w = widenLossless(file);
    if (!path || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (w.size() + 1 > size) {
        std::copy(w.begin(), w.begin() + (size - 1), path);
        path[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(w.begin(), w.end(), path);
    path[w.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return DWORD(w.size());
}
