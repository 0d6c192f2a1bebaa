/*
 * Edits the simulated machine by a read, change and write cycle on its JSON description. The
 * public setters check what they can, then pass a lambda to change, directly or through
 * editEndpoint. That helper parses the document, runs the lambda, stores the result only if no
 * reason came back, and then brings this process's machine up to date. Refusals and exceptions
 * both reach the caller as text.
 */
#include "platform/sim/machine_control.h"

#include <cmath>

#include "platform/sim/machine_file.h"
#include "platform/sim/sim_machine.h"

namespace {

// Runs edit on the description under the machine lock; an edit returning a
// reason leaves the file unchanged.
std::string change(const std::function<std::string(MachineDescription&)>& edit) {
    // Lives outside the lambda so that the edit's reason survives the locked update and decides
    // whether to sync.
    std::string error;
    try {
        updateMachineJson([&](nlohmann::json& doc) {
            MachineDescription m = parseMachine(doc);
            error = edit(m);
            if (error.empty()) storeMachine(m, doc);
        });
    } catch (const std::exception& e) {
        // Covers a failed update as well as a description with a field of the wrong type, which
        // the JSON library reports by throwing.
        return e.what();
    }
    if (error.empty()) SimMachine::syncCurrent();
    return error;
}

std::string unknown(const std::string& id) { return "no endpoint " + id; }

}  // namespace

// The pointer from find is used only inside the lambda, while the parsed description it points
// into is alive.
std::string editEndpoint(const std::string& id, const std::function<void(EndpointSpec&)>& edit) {
    return change([&](MachineDescription& m) -> std::string {
        EndpointSpec* e = m.find(id);
        if (!e) return unknown(id);
        edit(*e);
        return "";
    });
}

std::string addEndpoint(const EndpointSpec& description) {
    return change([&](MachineDescription& m) -> std::string {
        if (description.id.empty()) return "an endpoint needs an id";
        // Ids must be unique: parseMachine keeps only the first endpoint with a given id, so a
        // second one would vanish on the next load.
        if (m.find(description.id)) return "endpoint " + description.id + " exists already";
        m.endpoints.push_back(description);
        return "";
    });
}

std::string removeEndpoint(const std::string& id) {
    return change([&](MachineDescription& m) -> std::string {
        auto before = m.endpoints.size();
        std::erase_if(m.endpoints, [&](const EndpointSpec& e) { return e.id == id; });
        if (m.endpoints.size() == before) return unknown(id);
        // Clears each default role that named the endpoint, so no default points at an id that is
        // gone. No other endpoint is promoted in its place.
        for (auto& flow : m.defaults)
            for (auto& role : flow)
                if (role == id) role.clear();
        return "";
    });
}

std::string setEndpointState(const std::string& id, DWORD state) {
    return editEndpoint(id, [&](EndpointSpec& e) { e.state = state; });
}

std::string setDefaultEndpoint(const std::string& id, int role) {
    return change([&](MachineDescription& m) -> std::string {
        EndpointSpec* e = m.find(id);
        if (!e) return unknown(id);
        // The endpoint's own flow picks the row, so a capture endpoint cannot become a render
        // default. Role 1 sets one entry; a negative role sets all three.
        for (int r = 0; r < 3; ++r)
            if (role < 0 || role == r) m.defaults[e->flow][r] = id;
        return "";
    });
}

std::string setEndpointFormat(const std::string& id, const FormatSpec& mix, const FormatSpec& device) {
    // Checked before the machine lock is taken, so a refused format never touches the file.
    if (!streamableFormat(mix) || !mix.isFloat) return "a mix format is float32 at 8000..384000 Hz, 1..8 channels";
    return editEndpoint(id, [&](EndpointSpec& e) {
        e.mixFormat = mix;
        e.deviceFormat = device;
    });
}

std::string setEndpointPeriods(const std::string& id, REFERENCE_TIME def, REFERENCE_TIME min) {
    if (min <= 0 || def < min) return "periods must satisfy 0 < minimum <= default";
    return editEndpoint(id, [&](EndpointSpec& e) {
        e.defaultPeriod = def;
        e.minimumPeriod = min;
    });
}

std::string setEndpointClockError(const std::string& id, double ppm) {
    // Written as a negated <= so that NaN, for which every comparison is false, is refused too.
    if (!(std::fabs(ppm) <= kMaxClockErrorPpm)) return "clock error out of range";
    return editEndpoint(id, [&](EndpointSpec& e) { e.clockPpm = ppm; });
}

std::string setEndpointSource(const std::string& id, const SourceSpec& source) {
    return change([&](MachineDescription& m) -> std::string {
        EndpointSpec* e = m.find(id);
        if (!e) return unknown(id);
        if (e->flow != eCapture) return id + " is not a capture endpoint";
        e->source = source;
        return "";
    });
}

std::string setEndpointTap(const std::string& id, const std::string& wavPath) {
    return change([&](MachineDescription& m) -> std::string {
        EndpointSpec* e = m.find(id);
        if (!e) return unknown(id);
        if (e->flow != eRender) return id + " is not a render endpoint";
        e->tap = wavPath;
        return "";
    });
}

std::string injectGlitch(const std::string& id, DWORD flags, uint32_t packets) {
    return change([&](MachineDescription& m) -> std::string {
        EndpointSpec* e = m.find(id);
        if (!e) return unknown(id);
        // Each injection takes a new serial from the machine-wide counter, so repeating the same
        // flags and packet count still differs from the last one.
        e->glitch.serial = m.nextSerial++;
        e->glitch.flags = flags;
        // A request for 0 packets becomes 1.
        e->glitch.packets = std::max(packets, 1u);
        return "";
    });
}

std::string injectFailure(const FailureSpec& failure) {
    return change([&](MachineDescription& m) -> std::string {
        if (failure.call.empty()) return "a failure needs a call name";
        // Works on a copy because the serial is assigned here; whatever the caller put in that
        // field is replaced.
        FailureSpec f = failure;
        f.serial = m.nextSerial++;
        m.failures.push_back(f);
        return "";
    });
}

std::string clearFailures() {
    return change([](MachineDescription& m) -> std::string {
        // nextSerial is left alone, so later failures do not reuse the serials of cleared ones.
        m.failures.clear();
        return "";
    });
}

// Only builds the description; nothing is stored until it is passed to addEndpoint. The 16-bit
// device format is also the sole exclusive format, and a capture endpoint starts with a 440 Hz
// sine source.
EndpointSpec plainEndpoint(const std::string& id, EDataFlow flow, const std::string& name) {
    EndpointSpec e;
    e.id = id;
    e.flow = flow;
    e.friendlyName = name;
    e.formFactor = flow == eCapture ? Microphone : Speakers;
    e.enumeratorName = "USB";
    e.mixFormat = FormatSpec{};
    e.deviceFormat = FormatSpec{48000, 2, 16, 0, false, true};
    e.exclusiveFormats = {e.deviceFormat};
    if (flow == eCapture) e.source = SourceSpec{"sine", 440.0, 0.25, ""};
    return e;
}
