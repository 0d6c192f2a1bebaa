// vocari-sim commands for what the driver setup tool meets: the session's
// elevation, the device database's failures and the policy interface that
// stores endpoint formats.
#include <algorithm>
#include <cctype>

#include "platform/sim/device_database.h"
#include "platform/sim/policy_config_state.h"
#include "platform/sim/session_state.h"
#include "platform/sim/sim_endpoint.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/tool/option_values.h"
#include "platform/sim/tool/sim_command.h"

namespace {

int elevated(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    // With no word at all, the refusal shows an empty value, since pos[0] cannot be read then.
    if (pos.size() != 1 || (pos[0] != "yes" && pos[0] != "no")) return refuseValue("elevated", "yes or no", pos.empty() ? "" : pos[0], err);
    setSessionElevated(pos[0] == "yes");
    out << "programs run " << (pos[0] == "yes" ? "elevated" : "not elevated") << "\n";
    return 0;
}

int deviceFail(const SimArgs& args, std::ostream& out, std::ostream& err) {
    // The names accepted, matched exactly and with case. A call missing from this list is refused
    // below, even if the device database could fail it.
    static const std::vector<std::string> calls = {"SetupDiGetClassDevs", "SetupDiCreateDeviceInfoList",
                                                   "SetupDiCreateDeviceInfo", "SetupDiCallClassInstaller",
                                                   "DiInstallDriver", "UpdateDriverForPlugAndPlayDevices",
                                                   "DiUninstallDevice"};
    SimArgs pos = positionals(args);
    if (pos.size() != 2) {
        err << "usage: vocari-sim device-fail <call> <error>   (error 0 clears)\n";
        return 2;
    }
    if (std::find(calls.begin(), calls.end(), pos[0]) == calls.end()) {
        // Built from the list when a name is refused, so the message always matches what is
        // accepted. The separator is left out before the first name.
        std::string names;
        for (const auto& c : calls) names += (names.empty() ? "" : ", ") + c;
        return refuseValue("device-fail", "a call name (" + names + ")", pos[0], err);
    }
    int64_t error = 0;
    // Zero is valid here and clears the failure, unlike in the fail command. The upper bound is
    // the largest uint32_t, so the cast below loses nothing. For DiInstallDriver, 5 prints
    // "failing DiInstallDriver with error 5" and 0 prints "DiInstallDriver succeeds again".
    if (!readWholeNumber(pos[1], 0, 0xFFFFFFFFll, error))
        return refuseValue("<error>", "a Windows error number from 0 to 4294967295", pos[1], err);
    injectDeviceDatabaseFailure(pos[0], uint32_t(error));
    out << (error ? "failing " + pos[0] + " with error " + std::to_string(error) : pos[0] + " succeeds again") << "\n";
    return 0;
}

int policy(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    const char* usage =
        "usage: vocari-sim policy available|unavailable\n"
        "       vocari-sim policy refuse <endpoint> [--hr 0x...]   (writes answer hr and store nothing; 0x0: S_OK)\n"
        "       vocari-sim policy accept <endpoint>\n"
        "       vocari-sim policy format <endpoint> --rate N --bits N [--pcm]\n";
    // The one-word form is handled first because it concerns the whole interface and names no
    // endpoint. The forms after it need exactly two words, the second an endpoint.
    if (pos.size() == 1 && (pos[0] == "available" || pos[0] == "unavailable")) {
        setPolicyConfigAvailable(pos[0] == "available");
        out << "the policy interface is " << pos[0] << "\n";
        return 0;
    }
    if (pos.size() != 2) {
        err << usage;
        return 2;
    }
    // Runs before the first word is checked, so an unknown word with an unknown endpoint exits
    // with 1 for the endpoint, not with 2 and the usage text.
    std::string endpoint = resolveAnyEndpoint(pos[1], err);
    if (endpoint.empty()) return 1;
    if (pos[0] == "refuse" || pos[0] == "accept") {
        // The starting value and the --hr default are the same code, E_ACCESSDENIED. For accept it
        // goes unused.
        HRESULT hr = E_ACCESSDENIED;
        if (pos[0] == "refuse" && !parseHresult(optionValue(args, "--hr", "0x80070005"), hr)) {
            err << "bad --hr value\n";
            return 2;
        }
        // Whether a value is present decides if writes are refused, not the value itself: "--hr
        // 0x0" still refuses, answering S_OK while nothing is stored, and accept passes nullopt to
        // lift the refusal.
        setPolicyWriteRefusal(endpoint, pos[0] == "refuse" ? std::optional<HRESULT>(hr) : std::nullopt);
        out << "writes to " << endpoint << (pos[0] == "refuse" ? " do not take" : " take") << "\n";
        return 0;
    }
    if (pos[0] != "format") {
        err << usage;
        return 2;
    }
    int64_t rate = 0, bits = 0;
    if (!readWholeNumber(optionValue(args, "--rate", "48000"), kMinStreamRate, kMaxStreamRate, rate))
        return refuseValue("--rate", "a rate from 8000 to 384000", optionValue(args, "--rate"), err);
    // The range alone would let 20 through, so the remainder test keeps to whole bytes: 8, 16, 24
    // and 32 pass, 12 and 20 are refused.
    if (!readWholeNumber(optionValue(args, "--bits", "32"), 8, 32, bits) || bits % 8)
        return refuseValue("--bits", "8, 16, 24 or 32", optionValue(args, "--bits"), err);
    bool pcm = hasFlag(args, "--pcm");
    // Both formats share the rate, but --bits and --pcm shape the device format alone. With
    // "--rate 44100 --bits 16 --pcm" the device format is 44100 Hz with 16 bits, and the mix
    // format is 44100 Hz with 32.
    FormatSpec device{uint32_t(rate), 2, uint16_t(bits), 0, !pcm, true};
    FormatSpec mix{uint32_t(rate), 2, 32, 0, true, true};
    if (int rc = report(storeEndpointFormats(endpoint, device, mix), err)) return rc;
    out << endpoint << " stores " << describeFormat(device) << "\n";
    return 0;
}

}  // namespace

// The policy entry packs its three forms into one argument text, since a single handler tells them
// apart by word count and first word.
std::vector<SimCommand> setupCommands() {
    return {
        {"elevated", "yes|no", "whether programs run elevated (the setup tool's check)", elevated},
        {"device-fail", "<call> <error>", "make a device database call fail with a Windows error (0 clears)", deviceFail},
        {"policy", "available|unavailable | refuse|accept <endpoint> [--hr H] | format <endpoint> --rate N --bits N [--pcm]",
         "the policy interface that stores endpoint formats", policy},
    };
}
