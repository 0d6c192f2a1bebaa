#pragma once
// An engine running on the manual clock as a user would set it up, with the
// server that reports on it: the USB microphone on channel 0 (to the speakers
// and bus 1) and a tone on source lane 0 on channel 1 (to bus 2 and the
// speakers, through one gain node), the drop watch asked for. What it counts
// is read where a user reads it: the minute report, the levels message and
// the drop watch's console lines.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/audio_engine.h"
#include "engine/server/engine_server.h"
#include "engine/server/rack_node_fields.h"
#include "platform/sim/lane_player.h"
#include "tests/core/engine_sim_fixture.h"

namespace counted_run {

constexpr uint32_t kMic = 0;
constexpr uint32_t kSource = 1;
constexpr uint32_t kSpeakersStrip = 0;
constexpr uint32_t kMicBus = 6;     // bus 1
constexpr uint32_t kSourceBus = 7;  // bus 2
constexpr uint16_t kGainNodeType = 9;
constexpr uint32_t kGainNode = 1;
constexpr uint32_t kPluginNode = 2;

class CountedRun {
public:
    // With `levelThread` the server's own level thread ticks, on real sleeps;
    // otherwise run() ticks the monitor and the drop watch after each pass.
    explicit CountedRun(bool levelThread = false);
    ~CountedRun();
    CountedRun(const CountedRun&) = delete;
    CountedRun& operator=(const CountedRun&) = delete;

    // The streams open and the tone plays ahead of the lane's reader.
    bool begin();
    // Passes as the level thread follows them: the player keeps the lane
    // ahead, the monitor and drop watch tick after each.
    void run(int passes);
    void levelTick();
    std::string report();
    std::string levels();

    EngineSimTest::SimEngine engine;
    std::unique_ptr<EngineServer> server;
    // Runs after every pass of run(), before the level tick: where a test
    // waits for a thread of the engine that keeps pace with the passes.
    std::function<void()> afterPass;

private:
    bool ticking;
    LanePlayer player;
};

// An AI voice on `channel`, live from the next pass, whose converter keeps
// pace with its input (timing each push as a 1 ms block) except while
// PacedVoice::stalled: then it takes its input and gives nothing back, as a
// model too slow for the machine would. From then on every pass of run()
// waits for the voice's conversion worker, so that the voice falls behind
// only when the test stalls it.
void putPacedVoice(CountedRun& run, uint32_t channel);

struct PacedVoice {
    static inline std::atomic<bool> stalled{false};
};

// The gain test plugin on `channel`, hosted in a child as the server hosts a
// plugin a user sets, loaded and set up before it returns. From then on
// every tenth pass of run() gives the plugin host the re-prepare check the
// server's reconcile thread makes every 100 ms, and every pass waits for the
// child to answer its block while the child is prepared at the channel's
// format: the plugin leaves blocks unprocessed only when the channel changes
// under it.
void putHostedPlugin(CountedRun& run, uint32_t channel);

// The line of `text` that starts with `head`, or "" when it has none.
std::string lineOf(const std::string& text, const std::string& head);
// The value after `key` in `text` (a report key "name=" after a blank, or a
// levels member "\"name\":"), up to the next blank, comma or brace.
std::string valueOf(const std::string& text, const std::string& key);
bool isNumber(const std::string& text);

}  // namespace counted_run
