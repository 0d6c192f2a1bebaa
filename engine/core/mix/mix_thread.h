#pragma once
// The mix thread's per-thread context and its pass: set-up (scheduler class,
// event log, FTZ/DAZ, the pacing timer), one pass (pacing, command take, bus
// writes) and the end of the thread, all on the records the mix thread
// reaches (MixRecords). AudioEngine::mixThreadMain runs them; tests and
// benchmarks drive passes directly on an engine that was only prepared.
#include <cstdint>
#include <vector>

#include "engine/core/control/command_step.h"
#include "engine/base/engine_event.h"
#include "engine/core/mix/pass_pacing.h"
#include "platform/win/handles.h"

struct MixRecords;

struct MixThreadContext {
    MixThreadContext();  // reserves every buffer a pass uses

    HANDLE avrtHandle = nullptr;
    HANDLE timer = nullptr;
    bool timerArmed = false;
    double usPerTick = 0.0;
    PassTimeline timeline;
    CommandStep commands;
    EngineEventLog<3> events{};
    std::vector<float> outputBlock;  // one output's samples of a pass: up to 8192 stereo frames (one ASIO block)
    int32_t clockKey = 0;            // block on ASIO passes, -480 on timer passes, 0 before the first
    int32_t deviceBlock = 480;
    uint32_t windowGenerationSeen = 0;
};

// What the pacing step hands to the rest of the pass.
struct PassClock {
    uint32_t frames = 0;
    bool asioPaced = false;
    const char* masterName = nullptr;  // the clock master's name on an ASIO pass (the pass's view holds it)
    int32_t gateFrames = -1;           // an ASIO pass's in-flight frames plus the pass; -1 on timer passes
    uint32_t asioBlock = 0;            // the master's block on an ASIO pass
    bool stamped = false;
    uint64_t stampQpc = 0;
    uint64_t nowQpc = 0;
    uint64_t wakeQpc = 0;  // read right after the wait
    int64_t passStartQpc = 0;
    int32_t passBlock = 480;
    int32_t headroomFrames = 1440;
    uint32_t droppedFrames = 0;  // frames a late timer pass could not make up
    double elapsedSeconds = -1.0;
};

// Thread set-up on the calling thread: scheduler class (events 41/42), FTZ/DAZ,
// the timer (high resolution, else standard with event 43, else none), the
// published set-up log and the counter frequency.
void setUpMixThread(const MixRecords& records, MixThreadContext& context);
// One pass. `paced` false skips the wait (tests, benchmarks); otherwise the
// pass waits on the timer, or sleeps 10 ms without one. Real-time: allocates nothing.
void runMixPass(const MixRecords& records, MixThreadContext& context, bool paced) noexcept;
void tearDownMixThread(const MixRecords& records, MixThreadContext& context);

// The bus section of a pass: stages each routed bus's samples and writes them
// in chunks with the pass's stamp. Nothing happens without a control handle.
void writeBusOutputs(const MixRecords& records, MixThreadContext& context, const PassClock& pass) noexcept;
