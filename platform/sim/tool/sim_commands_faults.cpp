// vocari-sim commands for injected failures, machine sleep and the call log.
#include <cstdlib>

#include "platform/sim/call_log.h"
#include "platform/sim/fault_table.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/machine_sleep.h"
#include "platform/sim/tool/option_values.h"
#include "platform/sim/tool/sim_command.h"

namespace {

// A count beyond this is "every call" in all but name.
constexpr int64_t kMaxFailureCount = 1'000'000'000;

// Each option is checked before injectFailure runs, so a mistyped one leaves the injected failures
// as they were. An endpoint that does not resolve exits with 1, a missing call name or a bad --hr
// with 2.
int fail(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim fail <call> [--hr 0x...] [--endpoint E] [--count N]\n"
               "  e.g. IAudioClient::Initialize, GetBuffer, RegisterEndpointNotificationCallback\n";
        return 2;
    }
    FailureSpec f;
    f.call = pos[0];
    if (!isFailableCall(f.call))
        return refuseValue("fail", "a call name (" + failableCallNames() + ") or its method alone", f.call, err);
    if (!parseHresult(optionValue(args, "--hr", "0x80004005"), f.hr)) {
        err << "bad --hr value\n";
        return 2;
    }
    // Without --endpoint the spec keeps its default endpoint. A name that was given but resolves
    // to nothing must stop here, because storing the empty result would look the same as naming no
    // endpoint.
    std::string endpoint = optionValue(args, "--endpoint");
    if (!endpoint.empty()) {
        f.endpoint = resolveEndpoint(endpoint, err);
        if (f.endpoint.empty()) return 1;
    }
    // The default goes through the same check as typed text. Zero lies inside the range -1 to
    // kMaxFailureCount, so it needs its own test: "3" injects three failures, "-1" fails every
    // call, "0" and "-2" are refused.
    std::string countText = optionValue(args, "--count", "-1");
    int64_t count = 0;
    if (!readWholeNumber(countText, -1, kMaxFailureCount, count) || count == 0)
        return refuseValue("--count", "-1 (every call) or a number of failures from 1 to " + std::to_string(kMaxFailureCount),
                           countText, err);
    f.count = count;
    if (int rc = report(injectFailure(f), err)) return rc;
    out << "failing " << f.call << " with " << hresultText(f.hr) << "\n";
    return 0;
}

int clear(const SimArgs&, std::ostream& out, std::ostream& err) {
    if (int rc = report(clearFailures(), err)) return rc;
    out << "failures cleared\n";
    return 0;
}

int log(const SimArgs& args, std::ostream& out, std::ostream&) {
    // With --clear the entries are dropped without being printed first.
    if (hasFlag(args, "--clear")) {
        clearSimCallLog();
        out << "call log cleared\n";
        return 0;
    }
    for (const auto& line : readSimCallLog()) out << line << "\n";
    return 0;
}

// Whether the machine's processes may run threads in the real-time class,
// as a process holding the privilege may; "off" is a process without it.
int realtime(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.size() != 1 || (pos[0] != "on" && pos[0] != "off")) {
        err << "usage: vocari-sim realtime on|off\n";
        return 2;
    }
    const bool on = pos[0] == "on";
    // The double braces make nlohmann build an object with one key, and the assignment replaces
    // whatever "scheduler" held before.
    updateMachineJson([on](nlohmann::json& doc) { doc["scheduler"] = {{"realtime", on}}; });
    out << (on ? "real-time scheduling granted where the process may use it\n"
               : "real-time scheduling refused: audio threads run at normal priority\n");
    return 0;
}

// The machine sleeps and wakes at once: every process's tick count jumps by
// the time slept, its unbiased time does not.
int sleepMachine(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    // strtoull would also take leading blanks and a sign, so the text must be digits alone. Twelve
    // digits reach at most 999999999999, far below the 64-bit limit, so the conversion cannot
    // overflow.
    const bool digits = pos.size() == 1 && !pos[0].empty() && pos[0].size() <= 12 &&
                        pos[0].find_first_not_of("0123456789") == std::string::npos;
    const uint64_t ms = digits ? std::strtoull(pos[0].c_str(), nullptr, 10) : 0;
    // Zero stands for both malformed text and a typed 0: "1500" sleeps 1500 ms, while "-5", "1.5"
    // and "0" all get the usage line.
    if (ms == 0) {
        err << "usage: vocari-sim sleep <milliseconds>\n";
        return 2;
    }
    simulateMachineSleep(ms);
    out << "the machine slept " << ms << " ms and woke\n";
    return 0;
}

}  // namespace

// Each entry gives the command word, its arguments, the help text and the handler. The handlers
// are local to this file, so one that is not listed here cannot be reached from outside.
std::vector<SimCommand> faultCommands() {
    return {
        {"fail", "<call> [--hr 0x...] [--endpoint E] [--count N]", "make a simulated call fail (default E_FAIL, always)",
         fail},
        {"clear-failures", "", "remove every injected failure", clear},
        {"realtime", "on|off", "grant (default) or refuse the real-time class to audio threads", realtime},
        {"sleep", "<milliseconds>", "put the machine to sleep for that long and wake it", sleepMachine},
        {"log", "[--clear]", "print (or clear) the call log: stream opens, holders, registrations", log},
    };
}
