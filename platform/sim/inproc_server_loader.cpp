/*
 * Creates COM objects from libraries named in the simulated registry, and registers such libraries
 * the way regsvr32 does. An object request goes from class id to registry path, to a loaded
 * library, to its class factory and then to the object. Loaded libraries sit in one mutex-guarded
 * map keyed by path until CoFreeUnusedLibraries drops them. installInprocServerLoader must run
 * before class lookups are routed here. The regsvr32 part opens its library separately and closes
 * it again before returning.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/sim/registry_store.h"
#include "platform/sim/sim_refusal.h"
#include "platform/win/inproc_server.h"
#include "platform/win/library_search.h"

namespace {

// Libraries loaded for CoCreateInstance, each held by one reference until
// CoFreeUnusedLibraries finds it willing to unload.
std::mutex& loadedLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, void*>& loadedServers() {
    static std::map<std::string, void*> servers;
    return servers;
}

void* loadServer(const std::string& path) {
    // The lock stays held through dlopen, so threads asking for one path at the same time load it
    // once and the map holds a single reference.
    std::lock_guard<std::mutex> guard(loadedLock());
    auto [it, added] = loadedServers().try_emplace(path, nullptr);
    if (added) {
        const std::string file = libraryFileToLoad(path);
        it->second = file.empty() ? nullptr : ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    void* lib = it->second;
    // A failed load leaves no entry, so the next request tries again; `lib` was read first because
    // erasing invalidates `it`.
    if (!lib) loadedServers().erase(it);
    return lib;
}

std::string serverPath(REFCLSID clsid) {
    std::string path;
    try {
        if (!registryGetString("HKCR\\CLSID\\" + guidToString(clsid) + "\\InprocServer32", "", path)) return "";
    } catch (const SimRefusal& refused) {
        // A registry that cannot be read registers no class.
        reportSimRefusal(refused.what());
        return "";
    }
    return path;
}

constexpr const char* kRegsvr32Usage = "usage: regsvr32 [/u] [/s] LIBRARY\n";

}  // namespace

HRESULT createInprocServerObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::string path = serverPath(clsid);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    void* lib = loadServer(path);
    if (!lib) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(lib, "DllGetClassObject"));
    if (!getClassObject) return HRESULT_FROM_WIN32(127);  // ERROR_PROC_NOT_FOUND
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // Covers a server that reports success without giving a factory.
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateInstance(nullptr, iid, out);
    // The factory was needed only to make the object, which carries its own reference in `out`.
    factory->Release();
    return hr;
}

void installInprocServerLoader() {
    static std::once_flag once;
    std::call_once(once, [] { setClassLookupHook(createInprocServerObject); });
}

namespace {

constexpr const char* kRegsvr32Help =
    "usage: regsvr32 [/u] [/s] LIBRARY\n"
    "  registers an in-process server library by calling its DllRegisterServer\n"
    "  /u  unregister instead, by calling DllUnregisterServer\n"
    "  /s  silent: say nothing, answer only by the exit code\n"
    "  exit codes: 0 done, 1 bad arguments, 3 the library does not load, 4 it lacks the entry point,\n"
    "              5 the entry point failed\n";

constexpr const char* kNotInSearch =
    "no such file in the program's folder, the system folder, the current folder or a folder of PATH";

bool isHelpWord(const char* word) {
    return std::strcmp(word, "/?") == 0 || std::strcmp(word, "-?") == 0 || std::strcmp(word, "--help") == 0 ||
           std::strcmp(word, "/h") == 0;
}

// What the Windows program shows in its message box, on standard error.
int registerLibrary(const std::string& path, bool unregister, bool silent) {
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    const std::string file = libraryFileToLoad(path);
    void* lib = file.empty() ? nullptr : ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror describes the most recent dl failure, so it is read before any other dl call; a
        // file that was never found has no such message.
        const char* why = file.empty() ? kNotInSearch : ::dlerror();
        if (!silent) std::fprintf(stderr, "regsvr32: the module \"%s\" failed to load: %s\n", path.c_str(), why ? why : "");
        return 3;
    }
    auto fn = reinterpret_cast<DllRegisterServerFn>(::dlsym(lib, entry));
    // The entry point must run before dlclose. A missing one is told apart below by `fn`, not by
    // this S_OK.
    const HRESULT hr = fn ? fn() : S_OK;
    ::dlclose(lib);
    if (!fn) {
        if (!silent)
            std::fprintf(stderr, "regsvr32: the module \"%s\" was loaded, but the entry point %s was not found\n",
                         path.c_str(), entry);
        return 4;
    }
    if (FAILED(hr)) {
        if (!silent)
            std::fprintf(stderr, "regsvr32: the module \"%s\" was loaded, but the call to %s failed with error code 0x%08X\n",
                         path.c_str(), entry, unsigned(hr));
        return 5;
    }
    if (!silent) std::fprintf(stderr, "regsvr32: %s in %s succeeded\n", entry, path.c_str());
    return 0;
}

}  // namespace

int runRegsvr32(int argc, const char* const* argv) {
    bool unregister = false;
    bool silent = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        // Help ends the run with 0 at once, even if other arguments follow.
        if (isHelpWord(argv[i])) {
            std::fputs(kRegsvr32Help, stdout);
            return 0;
        }
        // A leading slash is ambiguous: "/x" is refused as an option unless a file of that name
        // exists, while "/opt/a.dll" has a second slash and counts as the library. Of several
        // library names the last one wins.
        if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0) unregister = true;
        else if (std::strcmp(argv[i], "/s") == 0 || std::strcmp(argv[i], "-s") == 0) silent = true;
        else if (argv[i][0] == '/' && !std::strchr(argv[i] + 1, '/') && ::access(argv[i], F_OK) != 0) {
            // A word like "/x" that names no file is an option this regsvr32 lacks.
            std::fprintf(stderr, "regsvr32: unknown option %s\n%s", argv[i], kRegsvr32Usage);
            return 1;
        } else library = argv[i];
    }
    if (!library) {
        std::fprintf(stderr, "regsvr32: no library named\n%s", kRegsvr32Usage);
        return 1;
    }
    std::string path = library;
    // Strips quotes that reached the program as part of the argument. The length test keeps a lone
    // quote from counting as both ends.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    return registerLibrary(path, unregister, silent);
}

void CoFreeUnusedLibraries() {
    std::lock_guard<std::mutex> guard(loadedLock());
    for (auto it = loadedServers().begin(); it != loadedServers().end();) {
        // A library without DllCanUnloadNow is kept, as is one that answers anything but S_OK.
        auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(it->second, "DllCanUnloadNow"));
        if (canUnload && canUnload() == S_OK) {
            ::dlclose(it->second);
            // erase returns the following entry, so the loop must not advance as well.
            it = loadedServers().erase(it);
        } else {
            ++it;
        }
    }
}
