#pragma once
// Tests stand in for the engine: they create a worker link's objects, start
// the engine program as a hosting child on it, and exchange blocks and orders
// through the shared memory exactly as the engine would.
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/plugins/segment_descs.h"
#include "engine/plugins/worker_link_objects.h"
#include "platform/win/sync.h"
#include "tests/support/child_process.h"

std::string fixturePlugin(const std::string& name);  // bundle path of a test plugin

// Children started from now on find no display, not even one another test
// left on the default number: with none named, the plugin toolkit would try it.
inline void hideDisplayFromChildren() { setenv("DISPLAY", "unix:65535", 1); }

class LinkHarness {
public:
    explicit LinkHarness(uint32_t maxBlock = 480, uint32_t channels = 2, uint32_t sampleRate = 48000,
                         bool segment = false);
    ~LinkHarness();

    void startPlugin(const std::string& ref, std::map<std::string, std::string> env = {});
    void startSegment(const std::vector<vocari::SegmentNodeDesc>& descs, std::map<std::string, std::string> env = {});
    // Until the child's audio thread runs (false when it exits first or 30 s pass).
    bool waitLoaded();
    // Publishes one block and waits for its output (false after 5 s).
    bool roundTrip(const std::vector<float>& in, uint32_t frames, uint32_t channels, std::vector<float>& out);
    // Sets stop and the event, then waits for the exit code.
    int stop();

    WorkerLinkObjects link;
    std::unique_ptr<ChildProcess> child;
    uint64_t seq = 0;
};

// Polls until `done` holds or the time is up.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto due = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > due) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A private X server for editor tests, on a free display number from :100 up.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    const std::string& name() const { return display; }  // ":N", empty when it did not start

private:
    int pid = -1;
    std::string display;
};
