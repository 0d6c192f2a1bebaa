#pragma once
// When the engine side of a rebuild rig is at rest, so that a test's next
// step meets the same state on every run: every session has handled what it
// was sent, every rack edit has returned or waits for a rack not yet
// installed, every hosted child sits where only the test moves it on (loaded
// with nothing owed it, exited, stopped, at a closed gate, hanging), and each
// channel's driver is idle, has looked at all of that once in full and found
// nothing to do but wait, or waits for the state of a stopped child (until
// the child goes on or the held clock passes the read's limit).
#include <stdio.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugins/fixture_gates.h"
#include "tests/plugins/rebuild_rig.h"

namespace rack_rest {

using rebuild_rig::Rig;

// How long the engine side may take to come to rest before the test gives up
// on it: a guard against waiting for ever, far beyond what a step takes even
// on a machine loaded many times over.
constexpr std::chrono::seconds kGiveUp{240};

// A rack edit sent on a thread of its own, which returns once a rack that
// holds its edit (number `edit` of the channel) is installed.
struct RackEdit {
    const Rig::Client* client = nullptr;
    int32_t channel = 0;
    uint64_t edit = 0;
};

// The process's state letter (R, S, T, Z...); 0 once it is gone.
inline char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    const size_t close = text.rfind(')');
    char state = 0;
    return close != std::string::npos && sscanf(text.c_str() + close + 1, " %c", &state) == 1 ? state : 0;
}

// What the engine side shows: two equal views taken around a full look of
// every busy driver mean that nothing moved meanwhile.
struct EngineView {
    std::vector<Rig::HostedRun> runs;
    size_t retired = 0;
    std::array<Rig::RackProgress, 2> racks;
    std::vector<bool> sessionsCaughtUp;
    std::vector<size_t> sessionFrames;
    std::vector<bool> editsReturned;
    bool operator==(const EngineView&) const = default;
};

class RestWatch {
public:
    RestWatch(Rig& rig, const FixtureGates& gates) : rig(rig), gates(gates) {}

    // Until the engine side is at rest; false, with what still moved in
    // `moving`, when it never came to rest (a fault: something waits on no
    // one the test moves).
    bool await(const std::vector<RackEdit>& edits, const std::set<pid_t>& stopped, std::string& moving) {
        const auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
        const auto pause = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return std::chrono::steady_clock::now() < giveUp;
        };
        for (;;) {
            const EngineView first = view(edits);
            if (!still(first, edits, stopped, moving)) {
                if (!pause()) return false;
                continue;
            }
            std::array<uint64_t, 2> waits{rig.driverWaits(0), rig.driverWaits(1)};
            bool looked = false;
            while (!(looked = lookedAgain(first, waits, stopped))) {
                if (!pause()) break;
            }
            if (!looked) {
                moving = "a channel's driver stopped waiting for anything";
                return false;
            }
            if (view(edits) == first) return true;
            moving = "the engine moved on";
        }
    }

    EngineView view(const std::vector<RackEdit>& edits) {
        EngineView v;
        v.runs = rig.hostedRuns();
        v.retired = rig.retiredLinks();
        for (int32_t ch : {0, 1}) v.racks[size_t(ch)] = rig.rackProgress(ch);
        for (const auto& session : rig.sessions) {
            v.sessionsCaughtUp.push_back(session->caughtUp());
            v.sessionFrames.push_back(session->frames().size());
        }
        for (const RackEdit& edit : edits) v.editsReturned.push_back(edit.client->handled.load());
        return v;
    }

private:
    static bool idle(const Rig::RackProgress& rack) { return !rack.preparing && rack.installedThrough == rack.posted; }

    // Each busy driver has begun two waits since (a whole look lay between
    // them), or reads the state of a stopped child of its channel: every
    // read of a child that goes on is answered (still() holds), so the
    // driver waits for that child alone.
    bool lookedAgain(const EngineView& first, const std::array<uint64_t, 2>& waits,
                     const std::set<pid_t>& stopped) {
        for (int32_t ch : {0, 1}) {
            if (idle(first.racks[size_t(ch)]) || rig.driverWaits(ch) >= waits[size_t(ch)] + 2) continue;
            const bool readingStopped = std::any_of(first.runs.begin(), first.runs.end(), [&](const Rig::HostedRun& r) {
                return r.channel == ch && r.readOwed && stopped.count(r.child);
            });
            if (!readingStopped) return false;
        }
        return true;
    }

    bool childStill(const Rig::HostedRun& run, const EngineView& v, const std::set<pid_t>& stopped,
                    std::string& moving) const {
        if (run.exited || run.child <= 0) return true;
        const char state = processState(run.child);
        const std::string who = "the child of node " + std::to_string(run.nodes.front().first);
        if (state == 0 || state == 'Z') {
            moving = who + " has ended unseen";
            return false;
        }
        if (stopped.count(run.child)) {
            if (state == 'T') return true;
            moving = who + " is not stopped yet";
            return false;
        }
        if (run.readOwed) {
            moving = who + " is asked for a state";
            return false;
        }
        if (run.loaded && run.built) {
            // A state held for a loaded child is carried to it by any driver waiting for children.
            if (!run.stateOwed || (idle(v.racks[0]) && idle(v.racks[1]))) return true;
            moving = who + " takes a held state";
            return false;
        }
        if (gates.hung(run.child) || (gates.reached(run.child) && !gates.opened(run.child))) return true;
        moving = who + " is starting";
        return false;
    }

    bool still(const EngineView& v, const std::vector<RackEdit>& edits, const std::set<pid_t>& stopped,
               std::string& moving) const {
        for (size_t i = 0; i < v.sessionsCaughtUp.size(); ++i)
            if (!v.sessionsCaughtUp[i]) {
                moving = "session " + std::to_string(i) + " has requests to handle";
                return false;
            }
        for (size_t i = 0; i < edits.size(); ++i) {
            const Rig::RackProgress& rack = v.racks[size_t(edits[i].channel)];
            if (!v.editsReturned[i] && rack.installedThrough >= edits[i].edit) {
                moving = "a rack edit whose rack is installed has not returned";
                return false;
            }
        }
        for (const Rig::HostedRun& run : v.runs)
            if (!childStill(run, v, stopped, moving)) return false;
        return true;
    }

    Rig& rig;
    const FixtureGates& gates;
};

}  // namespace rack_rest
