/*
 * Turns Windows module calls into the Linux loader's own. Loading goes through the folder search
 * to dlopen, and lookup walks the loaded objects by file name. Both give a library's load address
 * as its module handle, not dlopen's handle, so the two agree for the same library.
 */
#include "platform/win/library_load.h"

#include <dlfcn.h>
#include <link.h>

#include <string>

#include "platform/sim/ascii_lower.h"
#include "platform/win/library_search.h"
#include "platform/win/text.h"

HMODULE simulatedSystemModule(LPCWSTR name);

namespace {

std::string bytesOf(LPCWSTR wide) {
    const int need = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator because the length is -1: "abc" needs 4 and is trimmed to
    // 3. One or less means an empty name or a failed conversion.
    if (need <= 1) return {};
    std::string bytes(static_cast<size_t>(need), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, bytes.data(), need, nullptr, nullptr);
    bytes.resize(static_cast<size_t>(need - 1));
    return bytes;
}

struct NameSearch {
    std::string name;
    HMODULE found = nullptr;
};

// Runs once per loaded object; a non-zero return ends the walk, so the first match wins. An object
// with an empty name, as the program usually has, is skipped.
int matchLoaded(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<NameSearch*>(data);
    const std::string path = info->dlpi_name ? info->dlpi_name : "";
    const size_t slash = path.find_last_of('/');
    if (path.empty() || !asciiEqualIgnoringCase(slash == std::string::npos ? path : path.substr(slash + 1), search->name))
        return 0;
    search->found = reinterpret_cast<HMODULE>(info->dlpi_addr);
    return 1;
}

// The loader lists the program first; its image starts at its lowest loaded segment.
HMODULE programImageBase() {
    uintptr_t base = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            // A program linked at 0x400000 has dlpi_addr 0 and lowest 0x400000, giving 0x400000; a
            // position-independent one usually has lowest 0, giving dlpi_addr itself.
            uintptr_t lowest = UINTPTR_MAX;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
                    lowest = info->dlpi_phdr[i].p_vaddr;
            *static_cast<uintptr_t*>(out) = info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest);
            return 1;
        },
        &base);
    return reinterpret_cast<HMODULE>(base);
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
    const std::string bytes = path ? bytesOf(path) : std::string();
    if (bytes.empty() || file || (flags & ~LOAD_WITH_ALTERED_SEARCH_PATH)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A path with a folder never searches: the library and what it needs come
    // from where the caller said, as the altered search path does. A bare
    // name is looked for where Windows looks.
    const std::string found = libraryFileToLoad(bytes);
    void* lib = found.empty() ? nullptr : ::dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    if (!lib || ::dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(map->l_addr);
}

HMODULE GetModuleHandleW(LPCWSTR name) {
    if (!name) return programImageBase();
    // The simulated modules are asked first, so they win over a loaded file of the same name.
    if (HMODULE system = simulatedSystemModule(name)) return system;
    NameSearch search{name ? bytesOf(name) : std::string()};
    if (!search.name.empty()) ::dl_iterate_phdr(matchLoaded, &search);
    if (!search.found) SetLastError(ERROR_MOD_NOT_FOUND);
    return search.found;
}
