// vocari-sim commands for the per-app audio policy, the Windows build it
// depends on, and Windows' record of applications with audio settings.
#include "platform/sim/audio_policy_state.h"
#include "platform/sim/sim_packages.h"
#include "platform/sim/sim_recorded_apps.h"
#include "platform/sim/tool/option_values.h"
#include "platform/sim/tool/sim_command.h"
#include "platform/win/types.h"

namespace {

// The position in the table is the role number, in the order of Windows' ERole: 0 console, 1
// multimedia, 2 communications. Keep that order. A number outside 0 to 2 gives "?" instead of
// reading past the table.
const char* roleName(int role) {
    static const char* const names[] = {"console", "multimedia", "communications"};
    return role >= 0 && role < 3 ? names[role] : "?";
}

int osBuild(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim os-build <build>|unavailable\n";
        return kUsageExit;
    }
    // Zero means "unavailable". The word skips the number check and leaves build at 0, while a
    // typed 0 is refused because the range starts at 1, so the two cannot be confused. The upper
    // bound is the largest DWORD, which keeps the cast below from cutting digits off.
    int64_t build = 0;
    if (pos[0] != "unavailable" && !readWholeNumber(pos[0], 1, 0xFFFFFFFFLL, build))
        return refuseValue("build", "a build number or unavailable", pos[0], err);
    if (int rc = report(setOsBuild(DWORD(build)), err)) return rc;
    // The same zero picks the message: 22621 prints "Windows build 22621", and unavailable prints
    // that the version cannot be read.
    out << (build ? "Windows build " + std::to_string(build) : std::string("the Windows version cannot be read")) << "\n";
    return 0;
}

int policyActivation(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() != 1 || (pos[0] != "ok" && pos[0] != "failing")) {
        err << "usage: vocari-sim policy-activation ok|failing\n";
        return kUsageExit;
    }
    // The word was checked above, so anything but "failing" is "ok" here and turns the failure off
    // again.
    if (int rc = report(setPolicyActivationFailing(pos[0] == "failing"), err)) return rc;
    out << "per-app audio policy activation " << pos[0] << "\n";
    return 0;
}

int policyRefuse(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim policy-refuse access-denied|invalid-arg|none|0x<hr>\n";
        return kUsageExit;
    }
    // An empty optional means no refusal, which is what "none" leaves in place. A plain HRESULT
    // could not say that, since its zero is S_OK, an answer in its own right.
    std::optional<HRESULT> hr;
    if (pos[0] == "access-denied") hr = E_ACCESSDENIED;
    else if (pos[0] == "invalid-arg") hr = E_INVALIDARG;
    else if (pos[0].rfind("0x", 0) == 0) hr = HRESULT(std::stoul(pos[0], nullptr, 16));
    else if (pos[0] != "none") return refuseValue("answer", "access-denied, invalid-arg, none or 0x<hr>", pos[0], err);
    if (int rc = report(setPolicyRefusal(hr), err)) return rc;
    // Tests whether an answer is set, not which one it is.
    out << (hr ? "per-app endpoint changes are refused" : "per-app endpoint changes take") << "\n";
    return 0;
}

int persistedEndpointsShow(const SimArgs&, std::ostream& out, std::ostream&) {
    // Prints one line for each pair of application and role, so an application with no roles
    // stored does not show up.
    for (const auto& [app, roles] : persistedEndpoints())
        for (const auto& [role, id] : roles) out << app << " " << roleName(role) << " " << id << "\n";
    return 0;
}

int recordedAdd(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim recorded-add <exe path>\n";
        return kUsageExit;
    }
    // The line on success comes after report has returned 0, so a caller that sees "recorded" can
    // rely on the call having succeeded.
    if (int rc = report(recordAppAudioSettings(pos[0]), err)) return rc;
    out << "recorded " << pos[0] << "\n";
    return 0;
}

int recordedShow(const SimArgs&, std::ostream& out, std::ostream&) {
    for (const std::string& value : recordedAppValues()) out << value << "\n";
    return 0;
}

int fileWrite(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    // The text must arrive as one argument. A manifest with spaces in it has to be quoted in the
    // shell, or its words count as further positionals and the usage line is printed.
    if (pos.size() != 2) {
        err << "usage: vocari-sim file-write <drive path> <text>\n";
        return kUsageExit;
    }
    if (int rc = report(writeSimDriveFile(pos[0], pos[1]), err)) return rc;
    out << "wrote " << pos[0] << "\n";
    return 0;
}

int packageAdd(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() < 2 || pos.size() > 3) {
        err << "usage: vocari-sim package-add <name> <publisher> [<version>]\n";
        return kUsageExit;
    }
    // Name and publisher are required. The version is set only when a third word is given, and
    // otherwise keeps the default that SimPackage gives it.
    SimPackage package{pos[0], pos[1]};
    if (pos.size() == 3) package.version = pos[2];
    if (int rc = report(installSimPackage(package), err)) return rc;
    // The family name is made from name and publisher alone, without the version, so two versions
    // of one package share a family while the full name is taken from the whole package.
    out << "installed " << simPackageFullName(package) << " (family " << simPackageFamilyName(package.name, package.publisher)
        << ")\n";
    return 0;
}

int packagesShow(const SimArgs&, std::ostream& out, std::ostream&) {
    // Uses the same two name functions as package-add, so a package is listed under the names
    // printed when it was installed.
    for (const SimPackage& p : simPackages())
        out << simPackageFullName(p) << " family " << simPackageFamilyName(p.name, p.publisher) << "\n";
    return 0;
}

}  // namespace

// A new command needs a handler with the same three parameters and an entry here: word, arguments,
// help text, handler. The argument text is written separately from each handler's usage line, so a
// change to the syntax has to be made in both.
std::vector<SimCommand> policyCommands() {
    return {
        {"os-build", "<build>|unavailable", "set the Windows build the kernel reports", osBuild},
        {"policy-activation", "ok|failing", "hand out the per-app audio policy, or fail every activation",
         policyActivation},
        {"policy-refuse", "access-denied|invalid-arg|none|0x<hr>", "make every per-app endpoint change answer hr",
         policyRefuse},
        {"persisted-endpoints", "", "show each application's persisted endpoints per role", persistedEndpointsShow},
        {"recorded-add", "<exe path>", "record an application as having per-app audio settings", recordedAdd},
        {"recorded", "", "show the recorded applications' entries", recordedShow},
        {"file-write", "<drive path> <text>", "write a file (a package manifest) on a simulated drive", fileWrite},
        {"package-add", "<name> <publisher> [<version>]",
         "install a package, so its family counts as installed; prints its family name", packageAdd},
        {"packages", "", "show the installed packages and their family names", packagesShow},
    };
}
