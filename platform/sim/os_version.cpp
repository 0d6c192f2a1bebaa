/*
 * Answers lookups of system functions on the simulated machine. simulatedSystemModule turns a DLL
 * name into a marker address, and GetProcAddress compares the handle with those markers to hand
 * out the simulated function. The Windows version is looked up in the "os" section at each call.
 */
#include "platform/win/os_version.h"

#include <cstring>

#include "platform/sim/driver_config.h"
#include "platform/sim/sim_processes.h"
#include "platform/win/text.h"

namespace {

constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);

// Stand for the loaded ntdll and kernel32: only their address identity matters.
char ntdllIdentity;
char kernel32Identity;

NTSTATUS simulatedRtlGetVersion(OSVERSIONINFOW* info) {
    // The caller must set the size before the call; with any other size nothing is written.
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) return kStatusUnsuccessful;
    const nlohmann::json os = machineDescriptionSection("os");
    if (os.is_object() && os.value("versionUnavailable", false)) return kStatusUnsuccessful;
    // Without an "os" section the version is 10.0.22631. A section may give just some fields:
    // {"build": 19045} reports 10.0.19045.
    const bool described = os.is_object();
    info->dwMajorVersion = described ? os.value("major", 10u) : 10u;
    info->dwMinorVersion = described ? os.value("minor", 0u) : 0u;
    info->dwBuildNumber = described ? os.value("build", 22631u) : 22631u;
    info->dwPlatformId = 2;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    return 0;
}

// Only a is folded to lower case, and only for A to Z, so b must be passed in lower case.
bool equalsIgnoringCase(LPCWSTR a, const char16_t* b) {
    for (; *a && *b; ++a, ++b) {
        char16_t x = *a >= u'A' && *a <= u'Z' ? char16_t(*a + 32) : *a;
        if (x != *b) return false;
    }
    // Equal only when both strings end together: "ntdll" against "ntdll.dll" stops with '.' left
    // in b.
    return *a == *b;
}

}  // namespace

HMODULE simulatedSystemModule(LPCWSTR name) {
    if (name && equalsIgnoringCase(name, u"ntdll.dll")) return reinterpret_cast<HMODULE>(&ntdllIdentity);
    if (name && equalsIgnoringCase(name, u"kernel32.dll")) return reinterpret_cast<HMODULE>(&kernel32Identity);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (module == reinterpret_cast<HMODULE>(&ntdllIdentity) && name && std::strcmp(name, "RtlGetVersion") == 0)
        return reinterpret_cast<FARPROC>(&simulatedRtlGetVersion);
    if (module == reinterpret_cast<HMODULE>(&kernel32Identity) && name &&
        std::strcmp(name, "GetApplicationUserModelId") == 0)
        return reinterpret_cast<FARPROC>(&simGetApplicationUserModelId);
    SetLastError(127);  // ERROR_PROC_NOT_FOUND
    return nullptr;
}
