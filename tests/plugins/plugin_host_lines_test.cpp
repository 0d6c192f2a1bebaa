// The plugin host's lines under a storm: several threads print every kind of
// host line while another prints the engine's own lines, as client, driver,
// reconcile and level threads do at once. Every write that reaches standard
// output or standard error is one whole line, word for word what the host has
// always printed: a line once left piece by piece, and others landed inside it.
#include "engine/plugins/plugin_host_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/console_line.h"
#include "tests/support/console_writes.h"

namespace plugin_host_lines_test {

namespace {

constexpr int kHostThreads = 6;
constexpr int kRounds = 300;

struct HostLine {
    std::function<void()> print;
    bool toError;
    std::string text;
};

const std::vector<HostLine>& hostLines() {
    static const std::vector<HostLine> lines = {
        {[] { printPluginLatency(7, true, 128, 480, 96); }, false,
         "[vocari-engine] plugin latency node=7 (run total) claims=128 smp prepared=480 fr reported=96 smp"},
        {[] { printPluginLatency(3, false, 0, 256, 0); }, false,
         "[vocari-engine] plugin latency node=3 claims=0 smp prepared=256 fr reported=0 smp"},
        {[] { printPluginStateHeld(12, 4096); }, false, "[vocari-engine] plugin state held node=12 bytes=4096"},
        {[] { printPluginStateRestored(12, 4096, true); }, false,
         "[vocari-engine] plugin state restored node=12 bytes=4096 OK"},
        {[] { printPluginStateRestored(9, 17, false); }, false,
         "[vocari-engine] plugin state restored node=9 bytes=17 REFUSED"},
        {[] { printPluginStateChanged(5, 77); }, false, "[vocari-engine] plugin state CHANGED node=5 bytes=77"},
        {[] { printRunReprepared({4, true, true, 1}, {480, 2}, {256, 2}); }, false,
         "[PluginHost] node 4+run on ch 1: re-prepared 480x2 -> 256x2"},
        {[] { printNodeReprepared({4, false, false, 1}, 4, {256, 2}); }, false,
         "[PluginHost] node 4 on ch 1: re-prepared to 256x2, plays again"},
        {[] { printNodeReprepared({4, true, true, 0}, 6, {256, 1}); }, false,
         "[PluginHost] node 6 (in the run of node 4) on ch 0: re-prepared to 256x1, plays again"},
        {[] { printRunNotReprepared({4, false, false, 0}, {256, 2}, {480, 2}); }, true,
         "[PluginHost] node 4 on ch 0: could not re-prepare to 256x2, still at 480x2"},
        {[] { printNodeNotReprepared({4, true, true, 1}, 6, {256, 2}); }, true,
         "[PluginHost] node 6 (in the run of node 4) on ch 1: could not re-prepare to 256x2, passes dry until it can"},
        {[] { printNodeUnpreparedAtLoad({8, true, false, 2}, 8, {480, 2}); }, true,
         "[PluginHost] node 8 on ch 2: could not prepare at 480x2 when it loaded, passes dry until it can"},
    };
    return lines;
}

const std::string kEngineOut = "[vocari-engine] client connected (clients=3) - sending device list";
const std::string kEngineErr = "[vocari-engine] app routing unavailable: the session list could not be read";

// How often each record occurs; a record that is no known line keeps its own entry.
std::map<std::string, int> tally(const std::vector<std::string>& records) {
    std::map<std::string, int> seen;
    for (const std::string& record : records) ++seen[record];
    return seen;
}

// The first few records whose count differs from the wanted one: a torn line
// shows as pieces that are no line, and as whole lines missing.
std::string differences(const std::map<std::string, int>& seen, const std::map<std::string, int>& wanted) {
    std::string found;
    int shown = 0;
    const auto note = [&](const std::string& record, int count, int want) {
        if (count != want && shown++ < 5)
            found += "\"" + record + "\" written " + std::to_string(count) + " times, not " + std::to_string(want) + "; ";
    };
    for (const auto& [record, count] : seen) note(record, count, wanted.count(record) ? wanted.at(record) : 0);
    for (const auto& [record, want] : wanted)
        if (!seen.count(record)) note(record, 0, want);
    return found;
}

}  // namespace

TEST(PluginHostLines, EveryLineLeavesWholeInOneWriteUnderAStorm) {
    ConsoleWrites out(1);
    ConsoleWrites err(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kHostThreads; ++t)
        threads.emplace_back([] {
            for (int round = 0; round < kRounds; ++round)
                for (const HostLine& line : hostLines()) line.print();
        });
    threads.emplace_back([] {
        for (int round = 0; round < kRounds * int(hostLines().size()); ++round) {
            printOutLine(kEngineOut);
            printErrLine(kEngineErr);
        }
    });
    for (std::thread& thread : threads) thread.join();
    const std::map<std::string, int> outSeen = tally(out.finish());
    const std::map<std::string, int> errSeen = tally(err.finish());

    std::map<std::string, int> outWanted, errWanted;
    for (const HostLine& line : hostLines())
        (line.toError ? errWanted : outWanted)[line.text + "\n"] += kHostThreads * kRounds;
    outWanted[kEngineOut + "\n"] = kRounds * int(hostLines().size());
    errWanted[kEngineErr + "\n"] = kRounds * int(hostLines().size());
    EXPECT_EQ(differences(outSeen, outWanted), "");
    EXPECT_EQ(differences(errSeen, errWanted), "");
}

}  // namespace plugin_host_lines_test
