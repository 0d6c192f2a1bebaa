#include "platform/win/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/win/text.h"

namespace {

// The library at `path` if it is loaded, with one more reference on it.
void* openLoaded(const char* path) { return ::dlopen(path, RTLD_NOW | RTLD_NOLOAD); }

// The file mapped at `address`, as the kernel names it: by its full path,
// whatever name it was opened by and wherever the process is now.
std::string mappedFileAt(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // "start-end perms offset dev inode   /path": the path is the first slash on.
        const size_t dash = line.find('-'), slash = line.find('/');
        if (dash == std::string::npos || slash == std::string::npos) continue;
        const uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
        const uintptr_t end = std::stoull(line.substr(dash + 1), nullptr, 16);
        if (at >= start && at < end) return line.substr(slash);
    }
    return {};
}

// Windows names a module by the full path it was loaded from; the loader keeps
// the name a library was opened by, which may be relative to a folder the
// process has long left.
std::string moduleFile(HMODULE module) {
    Dl_info info{};
    if (!::dladdr(module, &info) || !info.dli_fname || !*info.dli_fname) return {};
    if (info.dli_fname[0] == '/') return info.dli_fname;
    return mappedFileAt(info.dli_fbase);
}

}  // namespace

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
    // Opening a loaded library again by its path is what counts a reference.
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && !openLoaded(info.dli_fname)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
}

BOOL FreeLibrary(HMODULE module) {
    Dl_info info{};
    void* lib = module && ::dladdr(module, &info) && info.dli_fname ? openLoaded(info.dli_fname) : nullptr;
    if (!lib) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    ::dlclose(lib);  // the reference the lookup just took
    ::dlclose(lib);
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size) {
    std::string file;
    if (!module) {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) file.assign(buf, size_t(n));
    } else {
        file = moduleFile(module);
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
