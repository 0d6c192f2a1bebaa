#include "tests/diagnostics/counted_run.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/diagnostics/health_report.h"
#include "engine/server/drop_watch_host.h"
#include "engine/server/levels_message.h"
#include "platform/sim/driver_endpoints.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/impulse_timing.h"

namespace counted_run {

CountedRun::CountedRun(bool levelThread)
    : ticking(!levelThread), player(0, SourceSpec{"sine", 1000.0, 0.5, ""}, 48000, 0.0) {
    engine = EngineSimTest::newEngine();
    engine->start(true);
    EXPECT_EQ(engine->bindBusSource(kMic, impulse_timing::kUsbMic, false, -1, 0), 0);
    engine->setOutputDevice(kSpeakersStrip, impulse_timing::kSpeakers);
    engine->setRoute(kMic, kSpeakersStrip, true);
    engine->setRoute(kMic, kMicBus, true);
    EXPECT_EQ(engine->bindBusSource(kSource, virtualDriverEndpointId(LaneKind::Source, 0), false, 0, 0), 0);
    engine->setRoute(kSource, kSourceBus, true);
    engine->setRoute(kSource, kSpeakersStrip, true);
    engine->addDspNode(int32_t(kSource), kGainNodeType, kGainNode, 0, false);
    server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})",
                                            R"({"type":"no_asio"})", engine.get());
    server->diagnosticOutput.sink = [](bool, const std::string&) {};
    // Long after the engine started, so nothing settles for that reason.
    server->streamWatch->engineStartMs -= 60'000;
    server->dropWatchPending.store(true);
    if (levelThread) {
        EXPECT_TRUE(server->start());
    }
}

CountedRun::~CountedRun() {
    EngineSimTest::stopOnManualClock(*engine);
    server->stop();
    server.reset();
    engine.reset();
}

bool CountedRun::begin() {
    if (!EngineSimTest::firstPass(*engine) ||
        !EngineSimTest::adoptStreams(*engine, {kMic}, {kSpeakersStrip}))
        return false;
    player.pump();
    return true;
}

void CountedRun::run(int passes) {
    for (int i = 0; i < passes; ++i) {
        const uint64_t before = engine->mixPassCount();
        EngineSimTest::tick();
        ASSERT_GT(engine->mixPassCount(), before);
        player.pump();
        if (ticking) levelTick();
    }
}

void CountedRun::levelTick() {
    server->monitorTick("timer", "", 480);
    MeterLevels meters;
    MixStatus status;
    engine->takeInputMeters(meters);
    engine->copyMixStatus(status);
    dropWatchTick(*server, meters, status);
}

std::string CountedRun::report() {
    return buildHealthReport(engine.get(), server->counterTable.get(), 60.0, 0.0);
}

std::string CountedRun::levels() {
    LevelsTickInputs tick;
    tick.routes = engine->routeCounters();
    std::string text;
    AsioDriverStatus asio;
    appendLevelsPrefix(text, *engine, tick, asio);
    return text;
}

std::string lineOf(const std::string& text, const std::string& head) {
    const size_t at = text.find(head);
    if (at == std::string::npos) return {};
    return text.substr(at, text.find('\n', at) - at);
}

std::string valueOf(const std::string& text, const std::string& key) {
    const bool member = !key.empty() && key.front() == '"';
    const size_t at = text.find(member ? key : " " + key);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size() + (member ? 0 : 1);
    return text.substr(start, text.find_first_of(" ,}", start) - start);
}

bool isNumber(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return *end == '\0';
}

}  // namespace counted_run
