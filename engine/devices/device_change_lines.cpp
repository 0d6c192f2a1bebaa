/*
 * Turns queued endpoint notices into console lines. Each drain takes the whole pending vector and
 * its overflow count in one step under the queue's mutex, then reads endpoints and writes lines
 * with no lock held, so a slow device or console does not hold up whoever appends. Device changes
 * are merged before reading, so repeats cost one lookup. The endpoint is described as the reader
 * finds it at drain time, not as it was when the notice arrived. The text helpers below map raw
 * role, flow and state numbers to words.
 */
#include "engine/devices/device_change_lines.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "engine/devices/com_ref.h"
#include "engine/devices/device_change_monitor.h"
#include "engine/devices/device_details.h"
#include "engine/devices/device_enumerator.h"
#include "engine/devices/wide_z_to_utf8.h"
#include "engine/base/console_line.h"

namespace {

constexpr const char* kTag = "[DeviceChangeMonitor] ";

// `roles` stays empty for every kind but a default change, where it is the comma-separated text
// printed in brackets.
struct MergedChange {
    DeviceChange change;
    std::string roles;
};

// Repeats collapse; the roles of one default change gather into one entry.
std::vector<MergedChange> mergeChanges(const std::vector<DeviceChange>& taken) {
    // Entries keep the order in which each distinct change first appeared. The search is linear
    // per notice, which the queue's bound of 64 keeps small.
    std::vector<MergedChange> merged;
    for (const DeviceChange& c : taken) {
        MergedChange* same = nullptr;
        for (MergedChange& m : merged) {
            const DeviceChange& e = m.change;
            if (e.kind != c.kind || e.endpointId != c.endpointId) continue;
            // The new state is part of the identity: one endpoint going disabled and then active
            // yields two entries, and so two lines.
            if (c.kind == kChangeState && e.newState != c.newState) continue;
            if (c.kind == kChangeDefault && e.flow != c.flow) continue;
            same = &m;
            break;
        }
        if (!same) {
            // One endpoint made default output for console, multimedia and communications arrives
            // as three notices and ends as one entry with roles "console, multimedia,
            // communications".
            merged.push_back({c, c.kind == kChangeDefault ? roleText(c.role) : ""});
        } else if (c.kind == kChangeDefault) {
            const std::string role = roleText(c.role);
            // Role names are distinct words, none contained in another.
            if (same->roles.find(role) == std::string::npos) same->roles += ", " + role;
        }
    }
    return merged;
}

template <typename T>
std::pair<std::vector<T>, uint64_t> takePending(std::mutex& mutex, std::vector<T>& pending, uint64_t& dropped) {
    // The replacement vector is allocated before the lock is taken, and swapping it in gives the
    // queue its full capacity again, so appends within the bound need no allocation under the
    // mutex.
    std::vector<T> fresh;
    fresh.reserve(kChangeQueueCapacity);
    std::lock_guard<std::mutex> lock(mutex);
    std::swap(fresh, pending);
    // The count is zeroed under the same lock as the swap, so it belongs to exactly the batch
    // returned and the next batch starts from 0.
    return {std::move(fresh), std::exchange(dropped, 0)};
}

}  // namespace

const char* roleText(uint32_t role) {
    switch (role) {
        case eMultimedia: return "multimedia";
        case eCommunications: return "communications";
        default: return "console";
    }
}

// Any value other than eCapture reads as output.
const char* flowText(uint32_t flow) { return flow == eCapture ? "input" : "output"; }

std::string stateText(uint32_t state) {
    switch (state) {
        case DEVICE_STATE_ACTIVE: return "active";
        case DEVICE_STATE_DISABLED: return "disabled";
        case DEVICE_STATE_NOTPRESENT: return "not present";
        case DEVICE_STATE_UNPLUGGED: return "unplugged";
        default: return "state " + std::to_string(state);
    }
}

bool readEndpointById(IMMDeviceEnumerator* enumerator, const WideString& id, EndpointSnapshot& snapshot) {
    // Resetting first means a failed lookup cannot leave details of an earlier endpoint in a
    // reused snapshot.
    snapshot = EndpointSnapshot{};
    if (!enumerator) return false;
    ComRef<IMMDevice> device;
    if (FAILED(enumerator->GetDevice(id.c_str(), device.put())) || !device) return false;
    // readDeviceInfo returns true for any non-null device, so `readable` means the id resolved;
    // individual properties may still be missing.
    snapshot.readable = readDeviceInfo(device.get(), snapshot.info);
    ComRef<IMMEndpoint> endpoint;
    EDataFlow flow = eRender;
    // If the data flow cannot be queried, isCapture stays false and the label says "[out]".
    if (SUCCEEDED(device->QueryInterface(IID_IMMEndpoint, endpoint.putVoid())) && endpoint &&
        SUCCEEDED(endpoint->GetDataFlow(&flow)))
        snapshot.isCapture = flow == eCapture;
    return snapshot.readable;
}

std::string endpointLabel(const WideString& id, const EndpointSnapshot& snapshot) {
    if (!snapshot.readable) return "an endpoint that cannot be read now (id=" + wideZToUtf8(id.c_str()) + ")";
    return (snapshot.isCapture ? "[in]  " : "[out] ") + snapshot.info.name;
}

void logToStdout(const std::string& line) {
    printOutLine(line);
}

std::string DeviceChangeMonitor::describeChange(const DeviceChange& change, const std::string& roles,
                                                const EndpointSnapshot& snapshot) {
    // An empty id never reaches endpointLabel; a default change without an endpoint prints "is
    // now: no device".
    const std::string who = change.endpointId.empty() ? "no device" : endpointLabel(change.endpointId, snapshot);
    switch (change.kind) {
        case kChangeAdded: return std::string(kTag) + "added: " + who;
        case kChangeRemoved: return std::string(kTag) + "removed: " + who;
        case kChangeDefault:
            return std::string(kTag) + "default " + flowText(change.flow) + " (" + roles + ") is now: " + who;
        // Takes kChangeState and any kind not listed above.
        default: return std::string(kTag) + "state changed: " + who + " -> " + stateText(change.newState);
    }
}

void DeviceChangeMonitor::drainDeviceChanges(ChangeQueue& queue, const EndpointReader& reader,
                                             IMMDeviceEnumerator* enumerator, const LineSink& sink) {
    auto [taken, dropped] = takePending(queue.mutex, queue.pendingChanges, queue.changesDropped);
    for (const MergedChange& m : mergeChanges(taken)) {
        EndpointSnapshot snapshot;
        // With no id there is nothing to look up, and the fresh snapshot goes unused by
        // describeChange.
        if (reader && !m.change.endpointId.empty()) reader(enumerator, m.change.endpointId, snapshot);
        sink(describeChange(m.change, m.roles, snapshot));
    }
    if (dropped > 0)
        sink(std::string(kTag) + std::to_string(dropped) + " more device changes than the queue holds; not named");
}

void DeviceChangeMonitor::drainFormatChanges(FormatQueue& queue, std::map<WideString, std::string>& lastFormatLine,
                                             const EndpointReader& reader, IMMDeviceEnumerator* enumerator,
                                             const LineSink& sink) {
    auto [taken, dropped] = takePending(queue.mutex, queue.pendingFormatIds, queue.formatDropped);
    for (const WideString& id : taken) {
        EndpointSnapshot snapshot;
        if (reader) reader(enumerator, id, snapshot);
        // Both forms carry the id, so two endpoints with the same name still give different lines.
        // An unreadable endpoint gets a line too, and that line takes part in the comparison
        // below.
        const std::string line = snapshot.readable ? std::string(kTag) + "format changed: " +
                                                         endpointLabel(id, snapshot) + formatDeviceDetails(snapshot.info)
                                                   : std::string(kTag) + "format changed on " + endpointLabel(id, snapshot);
        // A first sighting inserts an empty string here. The line always starts with the tag, so
        // it differs and is printed.
        std::string& last = lastFormatLine[id];
        if (line == last) continue;
        last = line;
        sink(line);
    }
    if (dropped > 0)
        sink(std::string(kTag) + "format changed on " + std::to_string(dropped) +
             " more endpoints than the queue holds; not read");
}
