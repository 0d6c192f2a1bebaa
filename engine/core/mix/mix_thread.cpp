/*
 * Runs the mix thread from COM set-up to its exit signal. mixThreadMain keeps the context on its
 * own stack, prepares it, repeats passes while mixRunning stays true and then tears it down.
 * Set-up and tear-down must run on the mixing thread itself, because the scheduler class, the
 * priority and the floating-point mode belong to the calling thread.
 */
#include "engine/core/mix/mix_thread.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define VOCARI_HAVE_MXCSR 1
#endif

#include "engine/core/audio_engine.h"
#include "engine/base/event_snapshot.h"
#include "platform/win/clock.h"
#include "platform/win/com.h"
#include "platform/win/mmcss.h"
#include "platform/win/timer.h"

namespace {
constexpr uint16_t kEventMmcssActive = 41;
constexpr uint16_t kEventMmcssRefused = 42;
constexpr uint16_t kEventStandardTimer = 43;

// Without these modes a fading filter tail can reach denormal values, which many processors
// compute far more slowly.
void setFlushToZeroAndDenormalsAreZero() noexcept {
#ifdef VOCARI_HAVE_MXCSR
    _mm_setcsr(_mm_getcsr() | 0x8000u);  // flush to zero
    _mm_setcsr(_mm_getcsr() | 0x0040u);  // denormals are zero
#endif
}
}  // namespace

MixThreadContext::MixThreadContext() {
    outputBlock.resize(8192 * 2);
    initEventLog3(events);
}

void setUpMixThread(const MixRecords& records, MixThreadContext& context) {
    MixClockState& clock = records.mix.mixClock;
    DWORD taskIndex = 0;
    context.avrtHandle = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
    // Read at once, before another system call can replace the error code.
    const DWORD mmcssError = context.avrtHandle ? 0 : GetLastError();
    initEventLog3(context.events);
    if (context.avrtHandle) {
        pushEngineEvent(context.events, kEventMmcssActive);
    } else {
        pushEngineEvent(context.events, kEventMmcssRefused, {mmcssError});
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    }

    setFlushToZeroAndDenormalsAreZero();

    // Windows versions that don't know the high-resolution flag return null here, and the standard
    // timer below takes over.
    context.timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (!context.timer) {
        context.timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        if (context.timer) pushEngineEvent(context.events, kEventStandardTimer);
    }
    context.timerArmed = false;
    clock.clockSource.store(context.timer ? MixClockSource::timer : MixClockSource::none);

    // Published after the timer choice, so the snapshot holds the scheduler and timer events
    // together.
    publishEventSnapshot(records.published.health.events->mixThread, context.events);

    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    context.usPerTick = frequency.QuadPart > 0 ? 1000000.0 / double(frequency.QuadPart) : 0.0;

    // Zero means no tick yet, so gapFramesSinceTick won't count set-up time as a gap.
    clock.lastTickQpc = 0;
    clock.carriedFrames = 0.0;
}

void tearDownMixThread(const MixRecords& records, MixThreadContext& context) {
    if (context.timer) {
        if (context.timerArmed) CancelWaitableTimer(context.timer);
        CloseHandle(context.timer);
        context.timer = nullptr;
        context.timerArmed = false;
    }
    if (context.avrtHandle) {
        AvRevertMmThreadCharacteristics(context.avrtHandle);
        context.avrtHandle = nullptr;
    }
    // Stored last with release: a thread that acquires true also sees the timer and scheduler
    // handles given up.
    records.handOver.mixExited.store(true, std::memory_order_release);
}

void AudioEngine::mixThreadMain(AudioEngine* engine) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        // The inner scope destroys the context before COM is closed.
        MixThreadContext context;
        MixRecords records = engine->mixRecords();
        setUpMixThread(records, context);
        while (records.handOver.mixRunning.load(std::memory_order_seq_cst)) runMixPass(records, context, true);
        tearDownMixThread(records, context);
    }
    CoUninitialize();
}
