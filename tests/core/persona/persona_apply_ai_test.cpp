// AI voice requests applied on an engine whose converters are scripted and
// fast: the same voice renamed, a resident retarget, a parked voice taken
// back, the park limit, builds that fail with or without something to fall
// back on, one no retry can mend, and one the engine's stop cuts short.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/console_line.h"
#include "engine/persona/model_file_open.h"
#include "engine/persona/persona_probe_settings.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/output_capture.h"
#include "tests/support/scripted_rvc_stream.h"
#include "tests/support/temp_dir.h"

namespace persona_apply_ai_test {

namespace {

// Exercises how the engine turns a voice request into a live stage: by renaming, retargeting,
// taking back a parked stage or building a new one. The fixture replaces the RvcStream maker with
// a scripted one that counts builds and can be told to fail or to wait for the engine's stop. Most
// tests call enable(), which posts a request and applies it on the test thread, so the outcome is
// settled on return. The two stop tests start the real worker thread instead and let it pick the
// request up. Results are read from console text, the build count and the engine's persona state.
PersonaConfig aiVoice(const std::string& generator, const std::string& voiceId = "v") {
    PersonaConfig c;
    c.genOnnx = generator;
    c.voiceId = voiceId;
    c.speakerId = 7;
    c.blockMs = 60.0;
    return c;
}

// A converter that reads its retrieval index from the file, as the real loader
// does; `beforeRead` runs first.
class RetrievalReadingStream : public ScriptedRvcStream {
public:
    // The scripted 10.0 is the block time in milliseconds that the real-time check reports;
    // against aiVoice's 60 ms blocks it passes.
    explicit RetrievalReadingStream(std::function<void()> beforeRead)
        : ScriptedRvcStream({10.0}), beforeRead(std::move(beforeRead)) {}
    bool setRetrievalIndex(const std::string& retrievalBin, const std::string&, const std::string&) override {
        // A voice without an index succeeds before beforeRead runs, so retrievalReads counts only
        // voices that name an index file.
        if (retrievalBin.empty()) return true;
        beforeRead();
        // A read that throws is reported as false, so the caller sees a refused index and not an
        // exception.
        try {
            readModelFileBytes(retrievalBin);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    std::function<void()> beforeRead;
};

class PersonaApplyAiTest : public EngineSimTest {
protected:
    // The verdicts, probe settings and maker are reached through free or static functions and not
    // through the engine, so they outlive a test. They are set before the engine exists, and
    // TearDown puts them back.
    void SetUp() override {
        EngineSimTest::SetUp();
        clearRealTimeVerdicts();
        overridePersonaProbeSettings(&noProbe);
        previousMaker = RvcStream::replaceMaker([this](const RvcStreamConfig& config) {
            // Counted on entry, so failed and interrupted attempts are included, and a test can
            // wait for the count to learn that a build has begun. The counters and switches are
            // atomic because the worker thread may run this.
            builds.fetch_add(1);
            if (failBuilds.load()) throw std::runtime_error(failure(config));
            if (readsAfterStop.load()) {
                // Reads the generator as a real build does, once the engine is stopping.
                waitForTheStop();
                readModelFileBytes(config.genOnnx);
            }
            return std::unique_ptr<RvcStream>(new RetrievalReadingStream([this] {
                retrievalReads.fetch_add(1);
                if (readsAfterStop.load()) waitForTheStop();
            }));
        });
        e = newEngine();
    }
    // Streams hold a callback into this fixture, so the stages must be gone before it is. Parked
    // stages go first, then the live one is detached and retired, and the wait lets retirement
    // finish before the engine is destroyed. Only channel 0 is handled because the tests use no
    // other.
    void TearDown() override {
        e->persona.parkedStages.clear();
        e->retireStageDetached(e->detachLiveStage(0));
        e->waitForRetiredStages();
        e.reset();
        RvcStream::replaceMaker(previousMaker);
        overridePersonaProbeSettings(nullptr);
        clearRealTimeVerdicts();
        EngineSimTest::TearDown();
    }
    // Does the worker's job for one request on the calling thread. The slot is copied under the
    // lock and applied without it. The generation written back is the copied one, so a newer
    // request posted in the meantime would still differ from it and not pass for applied.
    void apply(int ch) {
        PersonaRequestSlot slot;
        {
            std::lock_guard<std::mutex> lock(e->persona.voiceMutex);
            slot = e->persona.slots[size_t(ch)];
        }
        e->personaApplyTarget(ch, slot.generation, slot.enabled, slot.config);
        std::lock_guard<std::mutex> lock(e->persona.voiceMutex);
        e->persona.appliedGeneration[size_t(ch)] = slot.generation;
    }
    void enable(int ch, const PersonaConfig& c) {
        e->requestPersona(ch, c);
        apply(ch);
    }
    // Polls without a time limit: it returns only when workerRunning is false. With no worker
    // started it returns at once.
    void waitForTheStop() {
        while (e->persona.workerRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag is raised before the thread starts; otherwise waitForTheStop() could see false and
    // let a build go on before any stop.
    void startWorker() {
        e->persona.workerRunning.store(true);
        e->voiceWorker = std::thread(AudioEngine::voiceBuildWorker, e.get());
    }
    std::string liveVoice(int ch) {
        char buffer[64] = {};
        double blockMs = 0.0;
        uint32_t backend = 0;
        return e->personaLiveVoice(ch, buffer, sizeof buffer, blockMs, backend) ? buffer : "<none>";
    }
    // The console lines of the engine itself, without the check's own.
    static std::string engineLines(const std::string& text) {
        std::string kept;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            // The newline stays with its line, so kept lines join up unchanged; text after the
            // last newline is treated as a line too.
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            if (line.rfind("[rvc] ", 0) != 0) kept += line;
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return kept;
    }

    // A builder's failure names the file it could not load as the real ones
    // do: repeated as a console line may repeat a client's text.
    static std::string failure(const RvcStreamConfig& config) {
        // Only names over 100 characters are echoed. Short ones such as b.onnx give the fixed
        // sentence the other tests expect.
        return config.genOnnx.size() > 100 ? "cannot open " + echoed(config.genOnnx) : "the generator did not load";
    }

    ScriptedCheckClock clock;
    // Handed over by address in SetUp, so it has to live until TearDown clears the override.
    PersonaProbeSettings noProbe;
    std::atomic<int> builds{0};
    std::atomic<bool> failBuilds{false};
    std::atomic<bool> readsAfterStop{false};
    std::atomic<int> retrievalReads{0};
    RvcStream::Maker previousMaker;
    SimEngine e;
};

}  // namespace

TEST_F(PersonaApplyAiTest, AVoiceIsGatedBuiltBehindAndSwappedInThenRenamedInPlace) {
    OutputCapture capture;
    enable(0, aiVoice("a.onnx", "first"));
    EXPECT_EQ(capture.out(),
              "[rvc] real-time check: median 10.0 ms, worst 10.0 ms, 2nd worst 10.0 ms over 8 blocks against a 60.0 "
              "ms deadline (0.17x) -> REAL TIME\n"
              "[AudioEngine] Persona ENABLED on ch0 (built behind, swapped) [pool 0]\n");
    EXPECT_EQ(liveVoice(0), "first");

    // Only the voice id differs from the live voice, so the stage stays: one build and one swap in
    // total, and no engine line mentions the new name.
    enable(0, aiVoice("a.onnx", "renamed"));
    EXPECT_EQ(engineLines(capture.out()).find("renamed"), std::string::npos);
    EXPECT_EQ(liveVoice(0), "renamed");
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(e->persona.stageSwapCount[0].load(), 1u);
}

TEST_F(PersonaApplyAiTest, ANewSpeakerRetargetsTheLiveStageWithoutABuild) {
    enable(0, aiVoice("a.onnx"));
    // Kept to prove identity: after the change from speaker 7 to 9 the same stage object must
    // still be live.
    PersonaStage* live = e->persona.liveStage[0].load();
    OutputCapture capture;
    PersonaConfig other = aiVoice("a.onnx");
    other.speakerId = 9;
    enable(0, other);
    EXPECT_EQ(capture.out(), "[AudioEngine] Persona RETARGETED on ch0 (resident, sid 9)\n");
    EXPECT_EQ(e->persona.liveStage[0].load(), live);
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(e->persona.personaRetargets.load(), 1u);
    EXPECT_EQ(e->persona.personaPendingMask.load(), 0u);
}

TEST_F(PersonaApplyAiTest, ADisabledVoiceIsParkedAndTakenBackOnItsNextEnable) {
    enable(0, aiVoice("a.onnx"));
    // Disabling is a request like enabling and takes effect only once applied; the stage is parked
    // then, not destroyed.
    e->disablePersona(0);
    apply(0);
    ASSERT_EQ(e->persona.parkedStages.size(), 1u);
    OutputCapture capture;
    enable(0, aiVoice("a.onnx"));
    EXPECT_EQ(engineLines(capture.out()), "[AudioEngine] Persona ENABLED on ch0 (parked publish) [pool 0]\n");
    EXPECT_EQ(builds.load(), 1);
}

TEST_F(PersonaApplyAiTest, AtMostThreeVoicesStayParkedAndTheOldestGoesFirst) {
    // Each enable parks the voice before it. With e.onnx live, a to d would make four parked
    // voices; the limit of three drops a.onnx and leaves b, c, d from oldest to newest.
    for (const char* g : {"a.onnx", "b.onnx", "c.onnx", "d.onnx", "e.onnx"}) enable(0, aiVoice(g));
    std::vector<std::string> parked;
    for (const ParkedStage& p : e->persona.parkedStages) parked.push_back(p.config.genOnnx);
    EXPECT_EQ(parked, (std::vector<std::string>{"b.onnx", "c.onnx", "d.onnx"}));
    EXPECT_EQ(builds.load(), 5);
}

TEST_F(PersonaApplyAiTest, ABuildThatFailsWithNoPoolAndNothingParkedGivesUpAfterOneAttempt) {
    enable(0, aiVoice("a.onnx"));
    // a.onnx is live, not parked, so there is nothing to evict and a second attempt is not made.
    // The failed mask has a bit per channel; 1 is channel 0.
    failBuilds.store(true);
    OutputCapture capture;
    enable(0, aiVoice("b.onnx"));
    EXPECT_EQ(capture.err(),
              "[AudioEngine] Persona ch0 build failed: the generator did not load\n"
              "[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
    EXPECT_EQ(e->persona.personaFailedMask.load(), 1u);
    EXPECT_EQ(liveVoice(0), "v") << "the voice that was live keeps playing";
}

TEST_F(PersonaApplyAiTest, ABuildThatFailsEvictsTheOldestParkedVoiceAndTriesOnce) {
    enable(0, aiVoice("a.onnx"));
    // Makes b.onnx live and parks a.onnx, the one stage that can be evicted. The next build fails,
    // a.onnx is given up, and the second attempt fails too, which ends the recovery.
    enable(0, aiVoice("b.onnx"));
    ASSERT_EQ(e->persona.parkedStages.size(), 1u);
    failBuilds.store(true);
    OutputCapture capture;
    enable(0, aiVoice("c.onnx"));
    EXPECT_EQ(capture.err(),
              "[AudioEngine] Persona ch0 build failed: the generator did not load\n"
              "[AudioEngine] persona build failed \u2014 evicting a pooled stage (VRAM) and retrying\n"
              "[AudioEngine] Persona ch0 build failed: the generator did not load\n"
              "[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
    EXPECT_TRUE(e->persona.parkedStages.empty());
}

// No retry can find a voice the catalog lacks, and evicting for it would
// only lose the parked voice.
TEST_F(PersonaApplyAiTest, AnUnknownDspVoiceGivesUpAtOnceEvictingNothing) {
    enable(0, aiVoice("a.onnx"));
    enable(0, aiVoice("b.onnx", "live"));
    ASSERT_EQ(e->persona.parkedStages.size(), 1u);
    PersonaStage* live = e->persona.liveStage[0].load();
    // The set-up matches the eviction test, with one voice live and one parked, but here the
    // failure is a name lookup. The parked a.onnx and the live stage pointer must both come
    // through untouched.
    PersonaConfig unknown;
    unknown.dspMode = true;
    unknown.dspVoiceId = "no-such-voice";
    unknown.voiceId = "x";
    unknown.blockMs = 100.0;
    OutputCapture capture;
    enable(0, unknown);
    e->waitForRetiredStages();
    EXPECT_EQ(capture.err(),
              "[AudioEngine] Persona ch0 build failed: dspVoiceId \"no-such-voice\" matched no built-in voice\n"
              "[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
    ASSERT_EQ(e->persona.parkedStages.size(), 1u);
    EXPECT_EQ(e->persona.parkedStages[0].config.genOnnx, "a.onnx");
    EXPECT_EQ(e->persona.liveStage[0].load(), live);
    EXPECT_EQ(liveVoice(0), "live") << "the voice that was live keeps playing";
    EXPECT_EQ(e->persona.personaFailedMask.load(), 1u);
}

// The engine stops while the worker reads a voice's model: the read is cut
// short, and that is the stop, not a voice that failed.
TEST_F(PersonaApplyAiTest, AModelReadCutShortByTheWorkersStopIsNoFailedBuild) {
    enable(0, aiVoice("a.onnx"));
    enable(0, aiVoice("b.onnx", "live"));
    ASSERT_EQ(e->persona.parkedStages.size(), 1u);
    TempDir dir;
    // The file really exists, so a failed read can only come from the stop and not from a missing
    // model.
    std::ofstream(dir.file("c.onnx")) << "model bytes";
    // Switched on only after the first two voices are built: their generators are bare names with
    // no file behind them, and the maker would try to read them.
    readsAfterStop.store(true);
    OutputCapture capture;
    startWorker();
    e->requestPersona(0, aiVoice(dir.file("c.onnx")));
    // Two builds came from enable(), so a count of 3 means the worker has entered the maker and is
    // held in waitForTheStop(). Joining earlier could stop the worker before it took the request.
    ASSERT_TRUE(waitFor([&] { return builds.load() == 3; }, 60.0));
    e->joinWorkers();
    e->waitForRetiredStages();
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(engineLines(capture.out()), "[AudioEngine] Persona ch0 build stopped: the voice build worker is stopping\n");
    EXPECT_EQ(builds.load(), 3) << "no retry";
    EXPECT_EQ(e->persona.parkedStages.size(), 1u);
    EXPECT_EQ(liveVoice(0), "live");
    EXPECT_EQ(e->persona.personaFailedMask.load(), 0u);
}

// The same stop cutting short the retrieval index a resident retarget reads:
// the stage is not rebuilt for it, and no fallback is counted.
TEST_F(PersonaApplyAiTest, ARetrievalReadCutShortByTheWorkersStopRebuildsNothing) {
    enable(0, aiVoice("a.onnx"));
    TempDir dir;
    // Same generator and speaker as the live voice, with an index added, so the request goes to
    // the resident stage and only its index has to be read.
    PersonaConfig indexed = aiVoice("a.onnx", "indexed");
    indexed.retrievalBin = dir.file("index.bin");
    std::ofstream(indexed.retrievalBin) << "index bytes";
    readsAfterStop.store(true);
    OutputCapture capture;
    startWorker();
    e->requestPersona(0, indexed);
    // The first voice has no index and counted nothing, so 1 means the worker is inside this read,
    // waiting for the stop.
    ASSERT_TRUE(waitFor([&] { return retrievalReads.load() == 1; }, 60.0));
    e->joinWorkers();
    e->waitForRetiredStages();
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(engineLines(capture.out()), "[AudioEngine] Persona ch0 build stopped: the voice build worker is stopping\n");
    EXPECT_EQ(builds.load(), 1) << "no rebuild";
    EXPECT_EQ(e->persona.personaRetargetFallbacks.load(), 0u);
    EXPECT_EQ(e->persona.personaFailedMask.load(), 0u);
}

TEST_F(PersonaApplyAiTest, AFailedBuildRepeatsItsReasonOnOneBoundedLine) {
    failBuilds.store(true);
    // 20 << 20 is 20971520 letters; with the slash and the 28 bytes from the newline on, the total
    // is 20971549, as the message says. The slash takes one place of the echo limit, leaving
    // kEchoLimit - 1 letters. The newline lies far beyond the cut, so the text after it cannot
    // appear as a console line of its own.
    const std::string huge = "/" + std::string(20u << 20, 'a') + "\n[AudioEngine] FATAL: forged";
    OutputCapture capture;
    enable(0, aiVoice(huge));
    EXPECT_EQ(capture.err(), "[AudioEngine] Persona ch0 build failed: cannot open /" + std::string(kEchoLimit - 1, 'a') +
                                 "...[cut, 20971549 bytes]\n"
                                 "[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
}

}  // namespace persona_apply_ai_test
