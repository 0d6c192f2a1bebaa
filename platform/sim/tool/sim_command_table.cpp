/*
 * Joins the command groups into one table and runs the command that the first word of argv names.
 * A call goes from the table lookup through the option check to the command's own run function,
 * which gets the words after its name and returns the exit code. The helpers below are what the
 * groups read those words with: the list of valued options decides both which options are accepted
 * and which words count as positional, so an option that takes a value has to be in that list.
 * Endpoint texts are turned into ids here too, from the machine file or from the running machine.
 */
#include <algorithm>
#include <cctype>

#include "platform/sim/ascii_lower.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/tool/sim_command.h"

// The table is built on the first call and kept until the process ends, so callers may hold
// references into it.
const std::vector<SimCommand>& simCommands() {
    static const std::vector<SimCommand> table = [] {
        std::vector<SimCommand> all;
        // The order here is the order of the help text. It also settles a name used twice, because
        // runSimCommand takes the first match.
        for (auto group : {endpointCommands, audioCommands, faultCommands, driverCommands, sessionCommands, setupCommands,
                           policyCommands, asioCommands}) {
            auto some = group();
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }();
    return table;
}

namespace {
void printHelp(std::ostream& out) {
    out << "usage: vocari-sim <command> [arguments]\n"
           "The simulated machine in $VOCARI_SIM_ROOT. Commands:\n";
    for (const auto& c : simCommands()) out << "  " << c.name << " " << c.usage << "\n      " << c.summary << "\n";
}

}  // namespace

namespace {

// Options that take a value; every other "--" argument is a flag.
const char* const kValuedOptions[] = {
    "--name", "--rate", "--channels", "--bits", "--valid-bits", "--role", "--form-factor", "--enumerator",
    "--endpoint", "--hr", "--count", "--packets", "--seconds", "--default", "--minimum", "--state", "--app-id",
    "--window", "--tool-window", "--owned-window", "--description", "--icon", "--apps-name", "--display-name",
    "--inputs", "--outputs", "--type", "--min", "--max", "--preferred", "--granularity", "--rates", "--clsid"};
// The flags some command reads. With the valued options they are every option
// there is: a misspelt one is refused rather than quietly leaving the command
// at its default.
const char* const kFlagOptions[] = {"--clear", "--elevated", "--help", "--iunknown-only", "--keeps-rate",
                                    "--manual-clock", "--pcm", "--short-blob", "--stop", "--system-sounds",
                                    "--unregistered"};

template <size_t N>
bool listed(const char* const (&names)[N], const std::string& word) {
    return std::find(std::begin(names), std::end(names), word) != std::end(names);
}

int refuseUnknownOption(const char* command, const SimArgs& argv, std::ostream& err) {
    // Starts at 1 because argv[0] is the command's name. Values are looked at as well as options,
    // so a value that itself starts with "--" is refused unless it is a listed word; a negative
    // number such as -5 has one dash and passes.
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i].rfind("--", 0) != 0) continue;
        if (listed(kValuedOptions, argv[i]) || listed(kFlagOptions, argv[i])) continue;
        err << "vocari-sim " << command << ": unknown option " << argv[i] << " (try vocari-sim help)\n";
        return 2;
    }
    return 0;
}

}  // namespace

int runSimCommand(const SimArgs& argv, std::ostream& out, std::ostream& err) {
    // Help that was asked for goes to out with exit code 0; an empty command line gets the same
    // text on err with 2.
    if (argv.empty() || argv[0] == "help" || argv[0] == "--help" || argv[0] == "-h") {
        printHelp(argv.empty() ? err : out);
        return argv.empty() ? 2 : 0;
    }
    for (const auto& c : simCommands()) {
        if (argv[0] != c.name) continue;
        if (int rc = refuseUnknownOption(c.name, argv, err)) return rc;
        // A command may throw, for example from a filesystem call; the exception ends here as one
        // line on err and exit code 1.
        try {
            return c.run(SimArgs(argv.begin() + 1, argv.end()), out, err);
        } catch (const std::exception& e) {
            err << "vocari-sim " << c.name << ": " << e.what() << "\n";
            return 1;
        }
    }
    err << "vocari-sim: unknown command " << argv[0] << " (try vocari-sim help)\n";
    return 2;
}

std::string resolveEndpoint(const std::string& text, std::ostream& err) {
    MachineDescription m = parseMachine(loadMachineJson());
    // An exact id wins before any search, so an endpoint whose id is also part of another's id can
    // still be named.
    if (m.find(text)) return text;
    std::string want = asciiLower(text), found;
    int matches = 0;
    for (const auto& e : m.endpoints) {
        if (asciiLower(e.id).find(want) != std::string::npos || asciiLower(e.friendlyName).find(want) != std::string::npos) {
            found = e.id;
            ++matches;
        }
    }
    if (matches == 1) return found;
    err << (matches ? "more than one endpoint matches " : "no endpoint matches ") << text << "\n";
    return "";
}

// Matches in the same order as resolveEndpoint: exact id first, then a text that fits exactly one
// endpoint. An endpoint without a description is matched by its id alone.
std::string resolveAnyEndpoint(const std::string& text, std::ostream& err) {
    const auto endpoints = SimMachine::current()->endpoints();
    for (const auto& e : endpoints)
        if (e->id == text) return text;
    const std::string want = asciiLower(text);
    std::string found;
    int matches = 0;
    for (const auto& e : endpoints) {
        const auto d = e->description();
        if (asciiLower(e->id).find(want) != std::string::npos || (d && asciiLower(d->friendlyName).find(want) != std::string::npos)) {
            found = e->id;
            ++matches;
        }
    }
    if (matches == 1) return found;
    err << (matches ? "more than one endpoint matches " : "no endpoint matches ") << text << "\n";
    return "";
}

std::string optionValue(const SimArgs& args, const std::string& name, const std::string& fallback) {
    // Stops one short of the end, so an option that is the last word has no value and yields the
    // fallback. When an option is repeated, the first one counts.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return fallback;
}

bool hasFlag(const SimArgs& args, const std::string& name) { return std::find(args.begin(), args.end(), name) != args.end(); }

SimArgs positionals(const SimArgs& args) {
    SimArgs out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            // Steps over the option's value as well: "mic --packets 3 discontinuity" gives mic and
            // discontinuity, without the 3.
            if (listed(kValuedOptions, args[i])) ++i;
            continue;
        }
        out.push_back(args[i]);
    }
    return out;
}

int report(const std::string& reason, std::ostream& err) {
    if (reason.empty()) return 0;
    err << reason << "\n";
    return 1;
}
