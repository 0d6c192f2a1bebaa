// vocari-sim commands for the simulated ASIO drivers: add one (registered, or
// an entry whose class cannot be created), change what it offers, make it
// stall or refuse calls, send its host notices, and show the calls hosts made.
#include <sstream>

#include "platform/sim/call_log.h"
#include "platform/sim/sim_asio_drivers.h"
#include "platform/sim/tool/option_values.h"
#include "platform/sim/tool/sim_command.h"

namespace {

const char* const kUsage =
    "usage: vocari-sim asio add <name> [--inputs \"A,B\"] [--outputs \"A,B\"] [--type N] [--min N] [--max N]\n"
    "                       [--preferred N] [--granularity N] [--rates 44100,48000] [--rate N] [--keeps-rate]\n"
    "                       [--manual-clock] [--iunknown-only] [--unregistered] [--clsid {...}]\n"
    "       vocari-sim asio remove <name>\n"
    "       vocari-sim asio stall <name> on|off\n"
    "       vocari-sim asio refuse <name> init <message> | <call> <ASIO error> (0 accepts again)\n"
    "       vocari-sim asio notify <name> reset|resync|latencies|buffer-size|rate [rate]\n"
    "       vocari-sim asio block <name> <frames>\n"
    "       vocari-sim asio list | log\n";

int usage(std::ostream& err) {
    err << kUsage;
    return kUsageExit;
}

// An empty text gives no parts, and "A,B" gives two. An empty part in the middle is kept, so
// "A,,B" gives three, while a comma at the end adds nothing.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    return parts;
}

// Reads an optional whole-number option into value; false after a refusal.
bool wholeOption(const SimArgs& args, const char* name, int64_t low, int64_t high, long& value, std::ostream& err) {
    // An option that is absent or empty leaves value as the caller set it, which is how the
    // defaults of the driver setup survive.
    const std::string text = optionValue(args, name);
    if (text.empty()) return true;
    int64_t v = 0;
    if (!readWholeNumber(text, low, high, v)) {
        refuseValue(name, "a whole number from " + std::to_string(low) + " to " + std::to_string(high), text, err);
        return false;
    }
    value = long(v);
    return true;
}

// Takes the full args rather than the positionals, because nearly everything here comes from
// options. Nothing is added until every option has been read, so a refused value leaves the
// drivers as they were.
int addDriver(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() != 2) return usage(err);
    SimAsioDriverSetup setup;
    setup.name = pos[1];
    setup.clsid = optionValue(args, "--clsid");
    // One type serves all channels of the driver, inputs and outputs alike.
    long type = 18;
    // The chain stops at the first refusal, so one bad command prints one line even when several
    // values are wrong.
    if (!wholeOption(args, "--type", 0, 64, type, err) || !wholeOption(args, "--min", -65536, 65536, setup.minSize, err) ||
        !wholeOption(args, "--max", -65536, 65536, setup.maxSize, err) ||
        !wholeOption(args, "--preferred", -65536, 65536, setup.preferredSize, err) ||
        !wholeOption(args, "--granularity", -1, 65536, setup.granularity, err))
        return kUsageExit;
    // Leaving the option out gives two channels, while an explicit empty text gives none, which
    // makes a driver with outputs only possible.
    for (const auto& n : splitList(optionValue(args, "--inputs", "Input 1,Input 2"))) setup.inputs.push_back({n, type});
    for (const auto& n : splitList(optionValue(args, "--outputs", "Output 1,Output 2"))) setup.outputs.push_back({n, type});
    // Tests for the option itself and not for its value: without it the setup's own rates stay,
    // while an empty value clears them and leaves the list empty.
    if (args.end() != std::find(args.begin(), args.end(), "--rates")) {
        setup.rates.clear();
        for (const auto& r : splitList(optionValue(args, "--rates"))) {
            double rate = 0;
            if (!readDecimalNumber(r, 1, 1e7, rate)) return refuseValue("--rates", "rates in Hz, comma-separated", r, err);
            setup.rates.push_back(rate);
        }
    }
    // The current rate starts as the first one offered, so "--rates 44100,48000" starts at 44100,
    // and an empty list starts at 48000. A --rate given below replaces it and is not compared with
    // the list here.
    setup.rate = setup.rates.empty() ? 48000.0 : setup.rates.front();
    if (!optionValue(args, "--rate").empty() && !readDecimalNumber(optionValue(args, "--rate"), 1, 1e7, setup.rate))
        return refuseValue("--rate", "a rate in Hz", optionValue(args, "--rate"), err);
    setup.keepsRate = hasFlag(args, "--keeps-rate");
    setup.manualClock = hasFlag(args, "--manual-clock");
    // These two flags switch something off, so the setup fields hold the opposite of the flag.
    setup.answersOwnClsid = !hasFlag(args, "--iunknown-only");
    setup.registered = !hasFlag(args, "--unregistered");
    if (int rc = report(addSimAsioDriver(setup), err)) return rc;
    out << "ASIO driver " << setup.name << (setup.registered ? "" : " (class not registered)") << "\n";
    return 0;
}

int stall(const SimArgs& pos, std::ostream& out, std::ostream& err) {
    if (pos.size() != 3 || (pos[2] != "on" && pos[2] != "off")) return usage(err);
    const bool on = pos[2] == "on";
    // The change is passed as an edit of the driver's stored setup, and only the stalled field is
    // touched. A reason that comes back is printed, and the success line is then skipped.
    if (int rc = report(changeSimAsioDriver(pos[1], [&](SimAsioDriverSetup& s) { s.stalled = on; }), err)) return rc;
    out << pos[1] << (on ? " stalls" : " switches buffers again") << "\n";
    return 0;
}

// Takes two forms: init is refused with a message text, the other calls with a number. The number
// may be negative, since positionals drops only words that start with two dashes.
int refuse(const SimArgs& pos, std::ostream& out, std::ostream& err) {
    if (pos.size() != 4) return usage(err);
    static const char* const calls[] = {"init", "createBuffers", "start", "stop", "canSampleRate", "setSampleRate",
                                        "getSampleRate"};
    if (std::find_if(std::begin(calls), std::end(calls), [&](const char* c) { return pos[2] == c; }) == std::end(calls))
        return refuseValue("call", "init, createBuffers, start, stop, canSampleRate, setSampleRate or getSampleRate",
                           pos[2], err);
    int64_t error = 0;
    // For init the word is never read as a number, so any message is accepted and error stays 0.
    if (pos[2] != "init" && !readWholeNumber(pos[3], -2147483647LL, 2147483647LL, error))
        return refuseValue("error", "an ASIO error number", pos[3], err);
    const std::string reason = changeSimAsioDriver(pos[1], [&](SimAsioDriverSetup& s) {
        if (pos[2] == "init") {
            s.initRefusal = pos[3];
            return;
        }
        // The old entry goes first, so a call has at most one refusal. With start set to -5 and
        // then to -7, only -7 is left; a following 0 removes it and adds nothing, so start is
        // accepted again.
        std::erase_if(s.refusals, [&](const auto& r) { return r.first == pos[2]; });
        if (error != 0) s.refusals.emplace_back(pos[2], long(error));
    });
    if (int rc = report(reason, err)) return rc;
    out << pos[1] << " " << pos[2] << " answers " << pos[3] << "\n";
    return 0;
}

// The notice word is not checked here; postSimAsioNotice returns the reason when it refuses.
// Without a fourth word the rate passed on is 0.
int notify(const SimArgs& pos, std::ostream& out, std::ostream& err) {
    if (pos.size() < 3 || pos.size() > 4) return usage(err);
    double rate = 0;
    if (pos.size() == 4 && !readDecimalNumber(pos[3], 0, 1e7, rate)) return refuseValue("rate", "a rate in Hz", pos[3], err);
    if (int rc = report(postSimAsioNotice(pos[1], pos[2], rate), err)) return rc;
    out << pos[1] << " tells its host: " << pos[2] << "\n";
    return 0;
}

// The buffer size moved on the driver's own panel while a host runs it.
int block(const SimArgs& pos, std::ostream& out, std::ostream& err) {
    if (pos.size() != 3) return usage(err);
    int64_t frames = 0;
    // At least one frame is required, so 0 is refused before the driver is touched.
    if (!readWholeNumber(pos[2], 1, 65536, frames))
        return refuseValue("frames", "a whole number from 1 to 65536", pos[2], err);
    if (int rc = report(changeSimAsioBlock(pos[1], long(frames)), err)) return rc;
    out << pos[1] << " now switches buffers of " << frames << " frames\n";
    return 0;
}

int list(std::ostream& out) {
    for (const auto& d : simAsioDrivers()) {
        // The four sizes are printed as minimum/preferred/maximum/granularity, which is not the
        // order of the options in the usage text.
        out << d.name << " " << d.clsid << (d.registered ? "" : " (class not registered)") << " in=" << d.inputs.size()
            << " out=" << d.outputs.size() << " sizes=" << d.minSize << "/" << d.preferredSize << "/" << d.maxSize
            << "/" << d.granularity << (d.stalled ? " stalled" : "") << (d.manualClock ? " manual-clock" : "") << "\n";
    }
    return 0;
}

int log(std::ostream& out) {
    // The spaces around the word keep out lines where these letters are only part of a longer word
    // or name.
    for (const auto& line : readSimCallLog())
        if (line.find(" asio ") != std::string::npos) out << line << "\n";
    return 0;
}

// The first positional is the verb, so options may stand before it. The handlers get pos with the
// verb still at index 0, which is why their own arguments start at pos[1].
int run(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.empty()) return usage(err);
    const std::string& verb = pos[0];
    if (verb == "help") {
        out << kUsage;
        return 0;
    }
    if (verb == "add") return addDriver(args, out, err);
    // A verb with the wrong number of words fails its condition here, falls through the rest and
    // ends at the usage text.
    if (verb == "remove" && pos.size() == 2) return report(removeSimAsioDriver(pos[1]), err);
    if (verb == "stall") return stall(pos, out, err);
    if (verb == "refuse") return refuse(pos, out, err);
    if (verb == "notify") return notify(pos, out, err);
    if (verb == "block") return block(pos, out, err);
    if (verb == "list" && pos.size() == 1) return list(out);
    if (verb == "log" && pos.size() == 1) return log(out);
    return usage(err);
}

}  // namespace

// One table entry covers the whole group; run picks the verb, so a new verb needs a branch there
// and a line in kUsage.
std::vector<SimCommand> asioCommands() {
    return {{"asio", "add|remove|stall|refuse|notify|list|log ...",
             "the simulated ASIO drivers: add one, make it stall, refuse calls or ask its host for a reset, and the "
             "calls hosts made (vocari-sim asio help)",
             run}};
}
