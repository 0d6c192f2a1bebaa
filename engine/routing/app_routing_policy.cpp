// Obtaining Windows' per-app audio policy on the routing worker, once, and
// why it is missing when it is: an old Windows build, or Windows refusing.
#include <cstdio>

#include "engine/routing/app_routing.h"
#include "engine/routing/audio_policy.h"
#include "platform/win/os_version.h"

namespace {

// From this build on the New interface id is asked for first. Below it, and when the build is
// unknown (0), the Old one goes first.
constexpr DWORD kNewInterfaceBuild = 21390;
constexpr DWORD kLastUnsupportedBuild = 15062;

// Asks ntdll directly because the documented version calls can answer according to the program's
// manifest. Returns 0 when the module, the export or the call fails.
DWORD windowsBuild() {
    const HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    if (!ntdll) return 0;
    const auto getVersion = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"));
    if (!getVersion) return 0;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (getVersion(&info) != 0) return 0;
    return info.dwBuildNumber;
}

}  // namespace

// Leaves either policyFactory set or both unavailable texts filled. Build 22000 tries New then
// Old, build 19045 tries Old then New, so a wrong guess from the build number costs only one extra
// call.
void AppRouting::activatePolicyConfig() {
    const DWORD build = windowsBuild();
    const IID& first = build >= kNewInterfaceBuild ? IID_IAudioPolicyConfigFactoryNew : IID_IAudioPolicyConfigFactoryOld;
    const IID& second = build >= kNewInterfaceBuild ? IID_IAudioPolicyConfigFactoryOld : IID_IAudioPolicyConfigFactoryNew;
    HSTRING className = nullptr;
    const std::u16string name = kAudioPolicyConfigClass;
    const HRESULT made = WindowsCreateString(name.c_str(), UINT32(name.size()), &className);
    if (FAILED(made)) {
        unavailableCode = "interface_unavailable";
        unavailableMessage = "could not create the activation string (" + hresultHexText(made) + ")";
        return;
    }
    // This result is kept apart from the second try's, because the message below reports the code
    // of the interface expected for this build.
    const HRESULT firstTry = RoGetActivationFactory(className, first, reinterpret_cast<void**>(&policyFactory));
    if (FAILED(firstTry)) {
        policyFactory = nullptr;
        if (FAILED(RoGetActivationFactory(className, second, reinterpret_cast<void**>(&policyFactory))))
            policyFactory = nullptr;
    }
    WindowsDeleteString(className);
    if (policyFactory) return;
    // Build 15062 is reported as unsupported, 15063 as a refusal by Windows. The lower bound keeps
    // an unknown build (0) from being called too old.
    if (build >= 1 && build <= kLastUnsupportedBuild) {
        unavailableCode = "unsupported_build";
        unavailableMessage = "This Windows build (" + std::to_string(build) +
                             ") does not support per-app audio device selection. Use Windows Sound settings instead.";
    } else {
        unavailableCode = "interface_unavailable";
        unavailableMessage = "Windows would not hand over the per-app audio interface (" + hresultHexText(firstTry) +
                             "). Use Windows Sound settings instead.";
    }
}

HRESULT AppRouting::applyAppEndpoint(uint32_t pid, const WideString& endpoint, bool clear, const std::string& identity) {
    return setAppEndpoint(policyFactory, pid, endpoint, clear, identity);
}
