// The conversion worker of an AI stage: the mix thread's queued input goes to
// 16 kHz and through the stream, its 40 kHz output comes back at the stage
// rate. Faults inside the conversion (an access violation or a throw) halt
// this voice only; the engine stays alive.
#include <rnnoise.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/base/console_line.h"
#include "engine/base/steady_ns.h"
#include "engine/dsp/primitives/sanitize_block.h"
#include "engine/persona/catch_up.h"
#include "engine/persona/persona_stage.h"
#include "platform/win/fault.h"
#include "platform/win/library_load.h"

namespace {

constexpr int kMostTakenPerPass = 8192;  // 170 ms at 48 kHz
constexpr DWORD kLanguageThrowCode = 0xE06D7363u;
constexpr const char* kCxxFaultText =
    "fault-inject (VOCARI_PERSONA_FAULT_CXX): synthetic ORT-style error, a language-level throw inside the "
    "structured-exception net";

// A count beyond the queue's length is cut to that length, so the erase never runs past the end.
void eraseFront(std::vector<float>& v, int64_t n) {
    v.erase(v.begin(), v.begin() + std::min<int64_t>(n, int64_t(v.size())));
}

// One guarded call: what it converts and what it injects.
struct GuardedCall {
    RvcStream* stream;
    const float* samples;
    int count;
    bool injectAv, injectCxx;
};

// What the filter saw of the last contained fault. One per thread: each
// worker reads its own at once, and two voices faulting together never mix.
struct FaultRecord {
    void* pc = nullptr;
    uintptr_t data = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local FaultRecord faultRecord;

// Runs inside runGuarded, so a hardware fault in push or the injected null read reaches
// containFault. With both injections due, the access violation wins.
void guardedBody(void* context) {
    auto* call = static_cast<GuardedCall*>(context);
    if (call->injectAv) {
        // Volatile keeps the compiler from dropping a read whose result nobody uses.
        volatile int* nowhere = nullptr;
        (void)*nowhere;
    } else if (call->injectCxx) {
        throw std::runtime_error(kCxxFaultText);
    } else {
        call->stream->push(call->samples, call->count);
    }
}

std::string containedFaultText(uint32_t code, void* pc, uintptr_t data) {
    // The executable's load address varies between runs, so the offset from it is printed too:
    // with base 0x140000000, a pc of 0x140012345 gives rva 0x12345.
    const auto base = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
    const auto at = reinterpret_cast<uintptr_t>(pc);
    char text[200];
    std::snprintf(text, sizeof text, "access violation 0x%08X in conversion (contained) pc=%p data=%p base=%p rva=0x%llX",
                  code, pc, reinterpret_cast<void*>(data), reinterpret_cast<void*>(base),
                  static_cast<unsigned long long>(at - base));
    return text;
}

void fatalLine(const char* what) {
    printErrLine(std::string("[PersonaStage] FATAL on conversion worker: ") + what +
                 " \u2014 this voice is halted; the engine stays alive");
}

}  // namespace

// The filter for runGuarded, called while the fault is still being dispatched. Language throws are
// passed on so that the catch clauses in conversionWorker receive them with their own message; any
// other exception is recorded in this thread's faultRecord and handled.
long PersonaStage::containFault(EXCEPTION_POINTERS* pointers, void* context) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode == kLanguageThrowCode) return EXCEPTION_CONTINUE_SEARCH;
    (void)context;
    faultRecord.pc = record->ExceptionAddress;
    // For an access violation the second parameter is the address that was touched; an exception
    // with fewer parameters records 0.
    faultRecord.data = record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
    return EXCEPTION_EXECUTE_HANDLER;
}

// True when the call ran to its end, false when a fault was contained; code is written only in the
// second case. A language throw produces neither answer: it travels on to the caller.
bool PersonaStage::guardedConvert(RvcStream* stream, const float* samples, int count, uint32_t& code, bool injectAv,
                                  bool injectCxx) {
    GuardedCall call{stream, samples, count, injectAv, injectCxx};
    DWORD caught = 0;
    if (runGuarded(guardedBody, &call, [](EXCEPTION_POINTERS* p, void* c) -> LONG { return LONG(containFault(p, c)); },
                   &caught))
        return true;
    code = caught;
    return false;
}

void PersonaStage::threadEntry(PersonaStage* stage, RvcStream* stream) noexcept { stage->conversionWorker(stream); }

// The thread's outermost frame. Being noexcept, it must catch everything itself, or a throw would
// end the process. A null stream simply returns, without marking the voice failed.
void PersonaStage::conversionWorker(RvcStream* stream) noexcept {
    try {
        if (stream) workerLoop(*stream);
        return;
    } catch (const std::exception& e) {
        fatalLine(e.what());
    } catch (...) {
        fatalLine("unknown exception");
    }
    if (stream) stream->releaseThreadRunHolds();
    // A throw from convertPending skips its own clearing of this start time, which would otherwise
    // keep showing a block in progress.
    blockStartNs.store(0, std::memory_order_relaxed);
    markFailed();
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity for a
    // voice that no longer converts.
    for (std::vector<float>* v : {&pendingIn, &in16, &out40, &pending40, &out48}) std::vector<float>().swap(*v);
}

// One pass moves at most kMostTakenPerPass samples from ring to ring. The check hold comes first,
// so a held pass touches neither stream nor rings, and a pending reset comes before any reading,
// so input from before it is discarded instead of converted.
void PersonaStage::workerLoop(RvcStream& stream) {
    while (running.load(std::memory_order_acquire)) {
        workerPasses_.fetch_add(1, std::memory_order_relaxed);
        if (holdingForCheck()) continue;
        gate.freeSetAside();
        if (resetRequested.load(std::memory_order_acquire)) {
            resetConversion(stream);
            continue;
        }
        if (inputRing.fill() < 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        catchUp();
        // The fill is read again because catchUp may just have skipped most of it.
        const uint64_t avail = inputRing.fill();
        if (avail < 1) continue;
        const size_t had = pendingIn.size();
        const uint64_t take = std::min<uint64_t>(avail, kMostTakenPerPass);
        pendingIn.resize(had + size_t(take));
        // The first resize makes room for the whole request; this one trims the tail to what the
        // ring really delivered.
        pendingIn.resize(had + size_t(inputRing.read(pendingIn.data() + had, take)));
        // Published before the conversion as well, since the samples just taken have left the ring
        // and the conversion may take a while.
        publishBacklog(stream);
        convertPending(stream);
        deliverOutput(stream);
        publishBacklog(stream);
    }
}

void PersonaStage::catchUp() noexcept {
    const uint64_t dropped = catchUpDiscard(inputRing, sampleRate_);
    if (dropped == 0) return;
    catchupDrops_.fetch_add(1, std::memory_order_relaxed);
    catchupDroppedFrames_.fetch_add(dropped, std::memory_order_relaxed);
}

// Resamples what is pending to 16 kHz and pushes it through the guard. At 48 kHz the step is 3.0,
// so 480 pending samples become 160; two samples make none and wait for the next pass.
void PersonaStage::convertPending(RvcStream& stream) {
    const double step16 = double(sampleRate_) / 16000.0;
    const int chunk16 = int(double(pendingIn.size()) / step16);
    if (chunk16 < 1) return;
    in16.resize(size_t(chunk16));
    int64_t consumed = 0;
    inputResampler.run(step16, in16.data(), chunk16, pendingIn.data(), consumed);
    // Only what the resampler consumed goes; the remainder stays at the front and joins the next
    // input, keeping the signal continuous.
    eraseFront(pendingIn, consumed);
    blocksConverted += 1;
    blockStartNs.store(steadyNs(), std::memory_order_relaxed);
    // A threshold of 0 turns an injection off; 3 fires on the third conversion.
    const bool injectAv = faults.av > 0 && blocksConverted >= faults.av;
    const bool injectCxx = faults.cxx > 0 && blocksConverted >= faults.cxx;
    uint32_t code = 0;
    // A contained fault is raised again as an ordinary exception, so both kinds of failure end in
    // the same cleanup in conversionWorker.
    if (!guardedConvert(&stream, in16.data(), chunk16, code, injectAv, injectCxx))
        throw std::runtime_error(containedFaultText(code, faultRecord.pc, faultRecord.data));
    blockStartNs.store(0, std::memory_order_relaxed);
    foldTiming(stream);
    if (faults.blocks > 0 && blocksConverted >= faults.blocks)
        throw std::runtime_error("fault-inject (VOCARI_PERSONA_FAULT_BLOCKS)");
}

void PersonaStage::foldTiming(RvcStream& stream) noexcept {
    lastBlockMs_.store(stream.lastBlockMs(), std::memory_order_relaxed);
    uint32_t count = 0;
    double worstMs = 0.0, sumMs = 0.0;
    stream.takeTiming(count, worstMs, sumMs);
    // A push may finish no block, and then there is no timing to add.
    if (count == 0) return;
    const double us = std::ceil(worstMs * 1000.0);
    // Microseconds are rounded up and held between 1 and 4294967294, and a NaN ends as 1. A worst
    // block of 12.3456 ms is stored as 12346.
    uint32_t worst = !(us > 0.0) ? 0u : us >= 4294967294.0 ? 4294967294u : uint32_t(us);
    if (worst < 1) worst = 1;
    uint32_t seen = worstBlockMicros_.load(std::memory_order_relaxed);
    // Raises the shared maximum without a lock: a failed exchange reloads seen, and the loop ends
    // once the stored value is at least as large.
    while (worst > seen && !worstBlockMicros_.compare_exchange_weak(seen, worst, std::memory_order_relaxed)) {}
    blocks_.fetch_add(count, std::memory_order_relaxed);
    blockMicrosTotal_.fetch_add(uint64_t(sumMs * 1000.0 + 0.5), std::memory_order_relaxed);
}

void PersonaStage::deliverOutput(RvcStream& stream) {
    const int ready40 = stream.outputAvailable();
    if (ready40 > 0) {
        out40.resize(size_t(ready40));
        // pull may deliver less than was announced, and a negative answer counts as nothing.
        out40.resize(size_t(std::max(0, stream.pull(out40.data(), ready40))));
        const uint64_t scrubbed = sanitizeBlock(out40.data(), int(out40.size()), 4.0f);
        if (scrubbed) workerSanitized.fetch_add(scrubbed, std::memory_order_relaxed);
        pending40.insert(pending40.end(), out40.begin(), out40.end());
    }
    const double step40 = 40000.0 / double(sampleRate_);
    // At 48 kHz the step is about 0.833, so 400 samples at 40 kHz become 480.
    const int count48 = int(double(pending40.size()) / step40);
    if (count48 < 1) return;
    out48.resize(size_t(count48));
    int64_t consumed = 0;
    outputResampler.run(step40, out48.data(), count48, pending40.data(), consumed);
    eraseFront(pending40, consumed);
    const uint64_t stored = outputRing.write(out48.data(), uint64_t(count48));
    // What the ring cannot take is counted and lost; the worker never waits for room.
    if (stored < uint64_t(count48))
        outputDroppedFrames_.fetch_add(uint64_t(count48) - stored, std::memory_order_relaxed);
}

void PersonaStage::publishBacklog(RvcStream& stream) noexcept {
    const double r40 = double(sampleRate_) / 40000.0;
    // Every stage of the delay is converted to frames at the stage rate before adding. At 48 kHz,
    // 1600 samples waiting at 16 kHz count 4800 frames and 400 at 40 kHz count 480.
    const int64_t frames = int64_t(double(pending40.size()) * r40) +
                           int64_t(double(stream.pendingInput()) * double(sampleRate_) / 16000.0) +
                           int64_t(double(stream.alignmentSlack()) * r40) +
                           int64_t(double(stream.crossfadeSamples()) * r40) +
                           int64_t(double(stream.outputAvailable()) * r40) + int64_t(pendingIn.size()) +
                           int64_t(100.0 * r40) + 100;
    backlogFrames.store(int32_t(std::min<int64_t>(frames, 0x7FFFFFFF)), std::memory_order_relaxed);
}

// The worker empties what it reads and refills what it writes; the output
// ring's old samples and the gate are the mix thread's to drop and restart
// (takeResetHandover), since only the mix thread reads them.
void PersonaStage::resetConversion(RvcStream& stream) {
    pendingIn.clear();
    in16.clear();
    out40.clear();
    pending40.clear();
    out48.clear();
    inputRing.discardAll();
    // The mark must be taken before the silence below is written: the mix thread discards up to
    // it, dropping the old voice and keeping the new prefill.
    outputDiscardMark.store(outputRing.writePosition(), std::memory_order_release);
    stream.reset();
    gate.offerFresh(rnnoise_create(nullptr));
    inputResampler.reset();
    outputResampler.reset();
    static const float zeros[1024] = {};
    // A prefill of 2400 frames goes out as 1024, 1024 and 352; a short write means the ring is
    // full and ends the loop.
    for (int32_t left = prefillFrames_; left > 0;) {
        const uint64_t n = uint64_t(std::min<int32_t>(left, 1024));
        if (outputRing.write(zeros, n) < n) break;
        left -= int32_t(n);
    }
    underruns_.store(0, std::memory_order_relaxed);
    underrunFrames_.store(0, std::memory_order_relaxed);
    inputActive_.store(false, std::memory_order_relaxed);
    backlogFrames.store(0, std::memory_order_relaxed);
    // The release pairs with the acquire in takeResetHandover: a mix thread that sees the new
    // count also sees the discard mark and the offered gate.
    resetPosted.fetch_add(1, std::memory_order_release);
    resetRequested.store(false, std::memory_order_release);
}

// Several resets posted since the last call are taken as one, because the mark read here is the
// latest. resetTaken gets the count read at the start, so a reset posted meanwhile is noticed next
// time.
void PersonaStage::takeResetHandover() noexcept {
    const uint32_t posted = resetPosted.load(std::memory_order_acquire);
    if (posted == resetTaken) return;
    outputRing.discardUpTo(outputDiscardMark.load(std::memory_order_acquire));
    if (!gate.takeOffer()) return;  // the gate restarts on a later pass; the discard repeats harmlessly
    resetTaken = posted;
}

void PersonaStage::voiceGate(const float* mono, int frames) noexcept {
    const uint64_t dropped = gate.run(mono, frames, inputRing);
    if (dropped) inputDroppedFrames_.fetch_add(dropped, std::memory_order_relaxed);
}
