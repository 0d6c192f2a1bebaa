// vocari-sim commands that show and change endpoints, defaults and formats.
#include <cstdio>
#include <filesystem>

#include "platform/sim/endpoint_provider.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/virtual_driver.h"
#include "platform/sim/tool/option_values.h"
#include "platform/sim/tool/sim_command.h"

namespace {

// These ranges both check the value and word the refusal, so a changed limit shows up in the
// message by itself.
const WholeRange kRates{kMinStreamRate, kMaxStreamRate, "a rate in Hz"};
const WholeRange kChannels{1, kMaxStreamChannels, "a channel count"};
// Runs from the first to the last value of the Windows enumeration, 0 to 10.
const WholeRange kFormFactors{RemoteNetworkDevice, UnknownFormFactor, "an EndpointFormFactor value"};
// Device periods in 100-ns units: a second is far beyond any device's.
const WholeRange kPeriods{1, 10'000'000, "a period in 100-ns units"};
const DecimalRange kClockErrors{-kMaxClockErrorPpm, kMaxClockErrorPpm, "a clock error in ppm"};
// The container sizes of the sample formats the simulator writes and reads.
const char* const kBitsAccepted = "8, 16, 24 or 32";

// Numbers are formatted in a fixed buffer, where snprintf cuts off what does not fit. A wav path
// can be of any length, so it is joined as a string instead.
std::string sourceText(const SourceSpec& s) {
    char buf[64];
    if (s.type == "sine") {
        std::snprintf(buf, sizeof buf, "sine %g Hz level %g", s.frequency, s.level);
        return buf;
    }
    if (s.type == "wav") return "wav " + s.path;
    if (s.type == "silence") return "silence";
    std::snprintf(buf, sizeof buf, "%s level %g", s.type.c_str(), s.level);
    return buf;
}

void showEndpoint(const EndpointSpec& e, const MachineDescription& m, std::ostream& out) {
    // Collects the roles this endpoint is the default for, separated by commas; an empty result
    // leaves out the whole default(...) part.
    std::string roles;
    for (int r = 0; r < 3; ++r)
        if (m.defaults[e.flow][r] == e.id) roles += std::string(roles.empty() ? "" : ",") + roleName(r);
    char periods[64];
    // Periods are stored in 100-ns units, and 10,000 of them make a millisecond: 101,587 prints as
    // 10.16 ms.
    std::snprintf(periods, sizeof periods, "period %.2f/%.2f ms", e.defaultPeriod / 1e4, e.minimumPeriod / 1e4);
    char ppm[32];
    // The plus in the format prints the sign of positive errors too, so fast and slow clocks are
    // easy to tell apart.
    std::snprintf(ppm, sizeof ppm, "clock %+g ppm", e.clockPpm);
    out << "  " << e.id << "\n    \"" << e.friendlyName << "\" " << flowName(e.flow) << " " << stateName(e.state)
        << (roles.empty() ? "" : " default(" + roles + ")") << "\n    mix " << describeFormat(e.mixFormat)
        << ", device " << describeFormat(e.deviceFormat) << ", " << periods << ", " << ppm << "\n";
    // Only capture endpoints have their source shown, since it is what they record.
    if (e.flow == eCapture) out << "    source " << sourceText(e.source) << "\n";
    if (!e.tap.empty()) out << "    tap " << e.tap << "\n";
}

// Reads the machine once and takes both the described and the contributed endpoints from that one
// document, so the two lists belong to the same state.
int show(const SimArgs&, std::ostream& out, std::ostream&) {
    nlohmann::json doc = loadMachineJson();
    MachineDescription m = parseMachine(doc);
    std::vector<ContributedEndpoint> contributed = contributedEndpoints(doc);
    for (EDataFlow flow : {eCapture, eRender}) {
        out << flowName(flow) << " endpoints:\n";
        for (const auto& e : m.endpoints)
            if (e.flow == flow) showEndpoint(e, m, out);
        // A contributed endpoint whose id is also in the machine's own list was printed above
        // already and is left out here.
        for (const auto& c : contributed)
            if (c.description.flow == flow && !m.find(c.description.id)) {
                showEndpoint(c.description, m, out);
                out << "    (contributed by a module of the simulated machine)\n";
            }
    }
    if (!m.failures.empty()) {
        out << "injected failures:\n";
        // A failure without an endpoint is printed with the call alone. A negative count means
        // that it goes on for good, shown as "always"; otherwise the count is shown, as in x3.
        for (const auto& f : m.failures)
            out << "  " << f.call << (f.endpoint.empty() ? "" : " on " + f.endpoint) << " -> " << hresultText(f.hr)
                << (f.count < 0 ? " always" : " x" + std::to_string(f.count)) << "\n";
    }
    return 0;
}

// Starts from a plain endpoint and lays the options over it. It shares its name with the
// one-argument addEndpoint, which stores the result at the end.
int addEndpoint(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.size() != 2 || (pos[0] != "capture" && pos[0] != "render")) {
        err << "usage: vocari-sim add capture|render <id> [--name N] [--rate R] [--channels C] [--form-factor F]\n";
        return 2;
    }
    EDataFlow flow = pos[0] == "capture" ? eCapture : eRender;
    // Without --name the id doubles as the friendly name.
    EndpointSpec e = plainEndpoint(pos[1], flow, optionValue(args, "--name", pos[1]));
    // The fallback is the plain endpoint's own rate as text, so a default passes through the same
    // reading and range check as a typed value.
    auto rate = wholeOption(args, "--rate", std::to_string(e.mixFormat.rate), kRates, err);
    if (!rate) return kUsageExit;
    auto channels = wholeOption(args, "--channels", std::to_string(e.mixFormat.channels), kChannels, err);
    if (!channels) return kUsageExit;
    auto formFactor = wholeOption(args, "--form-factor", std::to_string(e.formFactor), kFormFactors, err);
    if (!formFactor) return kUsageExit;
    // Mix and device format get the same rate and channel count, so the new endpoint starts with
    // the two in agreement.
    e.mixFormat.rate = e.deviceFormat.rate = static_cast<uint32_t>(*rate);
    e.mixFormat.channels = e.deviceFormat.channels = static_cast<uint16_t>(*channels);
    // Holds a copy of the device format, so it has to follow the rate and channel changes above;
    // set earlier, it would still offer the old ones.
    e.exclusiveFormats = {e.deviceFormat};
    e.formFactor = static_cast<int>(*formFactor);
    e.enumeratorName = optionValue(args, "--enumerator", e.enumeratorName);
    if (int rc = report(addEndpoint(e), err)) return rc;
    out << "added " << flowName(flow) << " endpoint " << e.id << "\n";
    return 0;
}

// Shared body of the commands that take one endpoint and nothing else. apply is a plain function
// pointer, so a lambda passed in cannot capture anything and the new state is written into it.
int simpleEdit(const SimArgs& args, std::ostream& out, std::ostream& err, const char* verb,
               std::string (*apply)(const std::string&)) {
    SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim " << verb << " <endpoint>\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    // apply returns an empty text on success; any other text is printed as the refusal and gives
    // exit code 1.
    if (int rc = report(apply(id), err)) return rc;
    out << verb << " " << id << "\n";
    return 0;
}

int remove(const SimArgs& a, std::ostream& o, std::ostream& e) { return simpleEdit(a, o, e, "removed", removeEndpoint); }
int enable(const SimArgs& a, std::ostream& o, std::ostream& e) {
    return simpleEdit(a, o, e, "enabled", [](const std::string& id) { return setEndpointState(id, DEVICE_STATE_ACTIVE); });
}
int disable(const SimArgs& a, std::ostream& o, std::ostream& e) {
    return simpleEdit(a, o, e, "disabled", [](const std::string& id) { return setEndpointState(id, DEVICE_STATE_DISABLED); });
}
int unplug(const SimArgs& a, std::ostream& o, std::ostream& e) {
    return simpleEdit(a, o, e, "unplugged", [](const std::string& id) { return setEndpointState(id, DEVICE_STATE_UNPLUGGED); });
}
// Sets the same state as enable; the two differ only in the word they print.
int plug(const SimArgs& a, std::ostream& o, std::ostream& e) {
    return simpleEdit(a, o, e, "plugged", [](const std::string& id) { return setEndpointState(id, DEVICE_STATE_ACTIVE); });
}

int setDefault(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim default <endpoint> [--role console|multimedia|communications|all]\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    std::string roleText = optionValue(args, "--role", "all");
    // -1 stands for all roles and is passed on as such. An unknown word leaves -1 too, so the
    // check after the loop has to look at the text to tell the two apart.
    int role = -1;
    for (int r = 0; r < 3; ++r)
        if (roleText == roleName(r)) role = r;
    if (role < 0 && roleText != "all") {
        err << "unknown role " << roleText << "\n";
        return 2;
    }
    if (int rc = report(setDefaultEndpoint(id, role), err)) return rc;
    out << "default (" << roleText << ") " << id << "\n";
    return 0;
}

// Changes the mix format and the device format together. Rate and channels apply to both, while
// the bit and blob options shape only the device format.
int format(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim format <endpoint> [--rate R] [--channels C] [--bits B] [--valid-bits V] [--pcm] [--short-blob]\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    const EndpointSpec* e = nullptr;
    // e comes from m, so m has to stay alive for as long as e is read, which is until the float
    // decision further down.
    MachineDescription m = parseMachine(loadMachineJson());
    e = m.find(id);
    FormatSpec mix = e->mixFormat;
    // An option left out keeps the endpoint's current value, so "--channels 1" alone leaves the
    // rate as it is.
    auto rate = wholeOption(args, "--rate", std::to_string(mix.rate), kRates, err);
    if (!rate) return kUsageExit;
    auto channels = wholeOption(args, "--channels", std::to_string(mix.channels), kChannels, err);
    if (!channels) return kUsageExit;
    std::string bitsText = optionValue(args, "--bits", std::to_string(e->deviceFormat.bits));
    int64_t bits = 0;
    // The range alone would let 20 through; 20 % 8 is 4, so it is refused, and only 8, 16, 24 and
    // 32 remain.
    if (!readWholeNumber(bitsText, 8, 32, bits) || bits % 8 != 0) return refuseValue("--bits", kBitsAccepted, bitsText, err);
    // Valid bits within the container; 0 means all of them.
    auto validBits = wholeOption(args, "--valid-bits", "0", WholeRange{0, bits, "a number of valid bits"}, err);
    if (!validBits) return kUsageExit;
    mix.rate = static_cast<uint32_t>(*rate);
    mix.channels = static_cast<uint16_t>(*channels);
    // Starts as a copy of the mix, which carries over the new rate and channel count; the fields
    // set below are where the two formats part.
    FormatSpec device = mix;
    device.bits = static_cast<uint16_t>(bits);
    device.validBits = static_cast<uint16_t>(*validBits);
    // Float needs a 32-bit container, a device format that was float before and no --pcm. A float
    // device set to 16 bits therefore becomes integer, and a later "--bits 32" leaves it integer,
    // because the stored format is no longer float.
    device.isFloat = !hasFlag(args, "--pcm") && device.bits == 32 && e->deviceFormat.isFloat;
    if (hasFlag(args, "--pcm")) device.isFloat = false;
    device.extensible = !hasFlag(args, "--short-blob");
    if (int rc = report(setEndpointFormat(id, mix, device), err)) return rc;
    out << "format " << id << ": mix " << describeFormat(mix) << ", device " << describeFormat(device) << "\n";
    return 0;
}

int period(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    // Both periods must be given, as neither has a fallback; hasFlag is used here only to see that
    // the words are present.
    if (pos.size() != 1 || !hasFlag(args, "--default") || !hasFlag(args, "--minimum")) {
        err << "usage: vocari-sim period <endpoint> --default HNS --minimum HNS (100-ns units)\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    // The empty fallback is reached when --default is the last word; it is not a number, so it is
    // refused like any other bad value.
    auto def = wholeOption(args, "--default", "", kPeriods, err);
    if (!def) return kUsageExit;
    auto min = wholeOption(args, "--minimum", "", kPeriods, err);
    if (!min) return kUsageExit;
    if (int rc = report(setEndpointPeriods(id, *def, *min), err)) return rc;
    out << "period " << id << ": default " << *def << ", minimum " << *min << "\n";
    return 0;
}

int clock(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.size() != 2) {
        err << "usage: vocari-sim clock <endpoint> <ppm>\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    // The error is a positional word and may be negative: "-50" starts with a single dash and is
    // not taken for an option.
    auto ppm = readDecimal("clock", pos[1], kClockErrors, err);
    if (!ppm) return kUsageExit;
    if (int rc = report(setEndpointClockError(id, *ppm), err)) return rc;
    out << "clock " << id << ": " << *ppm << " ppm\n";
    return 0;
}

int reset(const SimArgs&, std::ostream& out, std::ostream&) {
    // The old file has to go first, or the load below would find it again. A file that does not
    // exist is no error; one that cannot be removed throws, and runSimCommand reports that.
    std::filesystem::remove(machineFilePath());
    // The old machine's driver lanes go with it; the next user starts fresh ones.
    releaseDriverSharedMemory();
    // Called for its effect and not its result, so that the default machine is in place when the
    // command returns.
    loadMachineJson();
    out << "machine reset to " << defaultMachinePath() << "\n";
    return 0;
}

}  // namespace

// show and list are two names for one function. The functions take the words after the command's
// name, so pos[0] is already the endpoint, or capture or render for add.
std::vector<SimCommand> endpointCommands() {
    return {
        {"show", "", "list the endpoints, defaults and injected failures", show},
        {"list", "", "same as show", show},
        {"add", "capture|render <id> [--name N] [--rate R] [--channels C] [--form-factor F] [--enumerator E]",
         "add an endpoint (48 kHz float stereo mix format unless told)", addEndpoint},
        {"remove", "<endpoint>", "remove an endpoint", remove},
        {"enable", "<endpoint>", "make an endpoint active", enable},
        {"disable", "<endpoint>", "disable an endpoint", disable},
        {"unplug", "<endpoint>", "unplug an endpoint (open streams are invalidated)", unplug},
        {"plug", "<endpoint>", "plug an unplugged endpoint back in", plug},
        {"default", "<endpoint> [--role console|multimedia|communications|all]", "make an endpoint the default", setDefault},
        {"format", "<endpoint> [--rate R] [--channels C] [--bits B] [--valid-bits V] [--pcm] [--short-blob]",
         "set the mix format (float32) and the device format", format},
        {"period", "<endpoint> --default HNS --minimum HNS", "set the device periods (100-ns units)", period},
        {"clock", "<endpoint> <ppm>", "set the endpoint's clock error", clock},
        {"reset", "", "start again from the default machine", reset},
    };
}
