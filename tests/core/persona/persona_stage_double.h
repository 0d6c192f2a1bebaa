#pragma once
// A stage that stands in for a real one in the engine's persona tests: it
// passes audio through unchanged, and the test sets its worker's pass count
// or makes its worker die.
#include <atomic>

#include "engine/persona/persona_stage.h"

class PersonaStageDouble : public PersonaStage {
public:
    PersonaStageDouble() : PersonaStage(48000, false) {}
    void process(float*, int, int) noexcept override {}
    int32_t latencyFrames() const noexcept override { return 0; }
    bool isReady() const noexcept override { return true; }
    uint64_t workerPasses() const noexcept override { return passes.load(); }
    bool requestResetAndWait() override { return true; }
    void die() { markFailed(); }

    std::atomic<uint64_t> passes{0};
};
