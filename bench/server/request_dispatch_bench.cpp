// The cost of one request from text to queued broadcast (parse, read the
// fields, engine call, state_changed to 4 clients), and of the hand-built
// writers the level thread uses hundreds of times a tick.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/server/client_conn.h"
#include "engine/server/json_text_writers.h"
#include "engine/server/request_dispatch.h"

namespace {
// Setters do nothing and queries answer zero, false or an empty container, so the engine's own
// work stays out of the measured time and only the virtual call remains.
class NullMixer final : public MixerControl {
public:
    int32_t bindBusSource(uint32_t, const std::string&, bool, int32_t, int32_t) override { return 0; }
    void setOutputDevice(uint32_t, const std::string&) override {}
    void setRoute(uint32_t, uint32_t, bool) override {}
    void setRouteGain(uint32_t, uint32_t, float) override {}
    void setVolume(uint32_t, float) override {}
    void setChannelOffset(uint32_t, int32_t) override {}
    int32_t channelOffsetMs(uint32_t) override { return 0; }
    void setChannelAlign(bool) override {}
    void setBusAlign(uint32_t, bool) override {}
    void setOutputVolume(uint32_t, float) override {}
    void setVoiceChannels(uint32_t) override {}
    void resetLoudness(int32_t) override {}
    void setMute(uint32_t, bool) override {}
    void storeMuteCueWord(uint32_t) override {}
    void setInputMono(uint32_t, bool) override {}
    void setOutputMute(uint32_t, bool) override {}
    void setSolo(uint32_t, bool) override {}
    std::vector<InputNames> copyCapabilities() override { return {}; }
    MixerShadow copyMixerShadow() override { return {}; }
    bool inputMono(uint32_t) override { return false; }
    uint32_t inputSide(uint32_t) override { return 0; }
    bool channelAlign() override { return false; }
    bool busAlign(uint32_t) override { return false; }
};

// The server, its mixer and its clients are built once, outside the timed loop. The mixer is
// declared before the server that points to it, so it is destroyed after it.
void dispatchOne(benchmark::State& state, const std::string& payload) {
    NullMixer mixer;
    EngineServer server{9001, "", "", nullptr};
    server.control = &mixer;
    // INVALID_SOCKET gives each client no connection, so replies and broadcasts can only collect
    // in its outbox.
    for (int i = 0; i < 4; ++i) server.clients.push_back(std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET));
    for (auto _ : state) {
        handleRequestText(server, server.clients[0], payload);
        // Without this the outboxes would grow with every iteration. The clearing runs inside the
        // timed loop, so its small cost is part of the result.
        for (const auto& client : server.clients) client->outbox.clear();
    }
}

void BM_SetVolumeToFourClients(benchmark::State& state) {
    dispatchOne(state, R"({"type":"set_volume","channel":2,"value":0.7})");
}
BENCHMARK(BM_SetVolumeToFourClients);

// Carries no field beyond its type, so it goes through the same dispatch with less to read than
// set_volume.
void BM_Ping(benchmark::State& state) { dispatchOne(state, R"({"type":"ping"})"); }
BENCHMARK(BM_Ping);

void BM_FortyFiveMeterFloats(benchmark::State& state) {
    std::vector<float> meters(45);
    // The values climb from -60 to about 0.28 (-60 + 44 * 1.37), so most of them are negative and
    // have a fractional part.
    for (size_t i = 0; i < meters.size(); ++i) meters[i] = -60.0f + float(i) * 1.37f;
    std::string out;
    // Reserved before the loop, and clear() keeps the capacity, so the loop times formatting and
    // not allocation while the text fits.
    out.reserve(1024);
    for (auto _ : state) {
        out.clear();
        appendJsonFloats(out, meters.data(), int32_t(meters.size()));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FortyFiveMeterFloats);

void BM_EscapeDeviceName(benchmark::State& state) {
    // Mixes plain text with quotes and a tab, which JSON must escape, and with a two-byte and a
    // three-byte UTF-8 character.
    const std::string name = "Speakers (Vocari \"Bus\" 3) \xC3\xA9\xE2\x80\x94 USB\tAudio";
    std::string out;
    out.reserve(256);
    for (auto _ : state) {
        out.clear();
        appendJsonString(out, name);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_EscapeDeviceName);
}  // namespace
