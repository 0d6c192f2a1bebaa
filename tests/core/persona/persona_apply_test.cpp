// Requests applied by the voice build worker, end to end on the engine: a
// catalog voice built behind and swapped in with its fade, a disable that
// gives the dry input back, an unknown voice that fails to silence saying why,
// a voice whose runtime is missing, and the live voice record that the levels
// message shows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/base/console_line.h"
#include "engine/base/text_env.h"
#include "engine/core/channels/persona_input.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/core/persona/persona_stage_double.h"
#include "tests/support/output_capture.h"
#include "tests/support/silent_rvc_stream.h"

namespace persona_apply_test {

namespace {

// The id picks the built-in voice to build, while voiceId is the name that liveVoice() later reads
// back, so a test can give one voice two names.
PersonaConfig catalogVoice(const std::string& id, const std::string& voiceId) {
    PersonaConfig c;
    c.dspMode = true;
    c.dspVoiceId = id;
    c.voiceId = voiceId;
    c.blockMs = 100.0;
    return c;
}

// Values climb from -0.04 to 0.056 in 97 steps and start again. The index counts interleaved
// samples, so left and right differ within a frame and a swapped, scaled or silenced sample shows
// up in a comparison.
std::vector<float> ramp(size_t frames, uint32_t channels) {
    std::vector<float> v(frames * channels);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.001f * float(i % 97) - 0.04f;
    return v;
}

class PersonaApplyTest : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        e = newEngine();
    }
    void TearDown() override {
        // The worker thread was handed a bare pointer to the engine, so it has to be joined before
        // the engine is released.
        e->joinWorkers();
        e.reset();
        EngineSimTest::TearDown();
    }
    // The voice build worker alone, with no mix thread: hand-offs need no acknowledgement.
    void startWorker() {
        // Raised before the thread exists, so the worker cannot start and find the flag still
        // false.
        e->persona.workerRunning.store(true);
        e->voiceWorker = std::thread(AudioEngine::voiceBuildWorker, e.get());
    }
    // Does one request's work on the test's own thread, so the outcome is settled when it returns.
    // Tests that call it leave startWorker() out; otherwise two threads would apply the same slot.
    void applyNow(int ch) {
        PersonaRequestSlot slot;
        {
            std::lock_guard<std::mutex> lock(e->persona.voiceMutex);
            slot = e->persona.slots[size_t(ch)];
        }
        // Works from the copy taken under voiceMutex, with the lock already released. The
        // generation is recorded as applied afterwards, under a second lock.
        e->personaApplyTarget(ch, slot.generation, slot.enabled, slot.config);
        std::lock_guard<std::mutex> lock(e->persona.voiceMutex);
        e->persona.appliedGeneration[size_t(ch)] = slot.generation;
    }
    std::string liveVoice(int ch, size_t capacity = 64) {
        std::vector<char> buffer(capacity, 'x');
        double blockMs = 0.0;
        uint32_t backend = 0;
        if (!e->personaLiveVoice(ch, buffer.data(), capacity, blockMs, backend)) return "<none>";
        return buffer.data();
    }

    SimEngine e;
};

}  // namespace

TEST_F(PersonaApplyTest, ACatalogVoiceIsBuiltBehindSwappedInAndNamed) {
    OutputCapture capture;
    startWorker();
    e->requestPersona(0, catalogVoice("robot", "robot"));
    ASSERT_TRUE(waitFor([&] { return e->persona.personaLiveMask.load() == 1u; }));
    // The live mask and the log line are separate signals, and seeing the first does not prove
    // that the second has been written, so both are awaited before the text is counted.
    ASSERT_TRUE(waitFor([&] { return capture.out().find("[pool 0]") != std::string::npos; }));
    EXPECT_EQ(countOf(capture.out(), "[AudioEngine] Persona ENABLED on ch0 (built behind, swapped) [pool 0]\n"), 1u);
    EXPECT_EQ(e->persona.personaPendingMask.load(), 0u);
    EXPECT_EQ(liveVoice(0), "robot");
    EXPECT_EQ(e->persona.stageSwapCount[0].load(), 1u);
}

TEST_F(PersonaApplyTest, TheMixThreadAdoptsSwappedStagesWithoutAllocating) {
    // The mix side of the hand-off: passes run beside the worker, which waits
    // for two of them before it lets a replaced stage go.
    e->handOver.mixRunning.store(1);
    AllocAuditTarget audit;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> adopted{0};
    std::thread mix([&] {
        std::vector<float> block = ramp(480, 2);
        while (!stop.load()) {
            {
                // The scope covers the pull alone. The block's own allocation and the sleep lie
                // outside it and cannot spoil the count.
                AllocAuditScope scope(&audit);
                pullStripInput(e->persona, 0, block.data(), 480, 2);
            }
            // Copied after the pull, so the test sees a generation once the mix side has taken it
            // up, not merely when the worker has announced it.
            adopted.store(e->persona.fade[0].seenGeneration);
            // Counted after the pull has returned: a pass the worker counts is one that no longer
            // touches the stage it read.
            e->handOver.mixPassCount.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    OutputCapture capture;
    startWorker();
    // Read before the first request. The three swaps then have to bring it to this value plus 1,
    // plus 2 and plus 3.
    uint32_t generation = e->persona.swapFadeGeneration[0].load();
    for (const char* id : {"robot", "void", "robot"}) {
        e->requestPersona(0, catalogVoice(id, id));
        generation += 1;
        // Waiting here keeps a request from overtaking the one before it, which is why exactly
        // three swap lines are expected below. A fatal assertion would leave the test with the mix
        // thread still joinable, and destroying such a std::thread ends the program.
        EXPECT_TRUE(waitFor([&] { return adopted.load() == generation; }, 60.0)) << id;
    }
    e->disablePersona(0);
    EXPECT_TRUE(waitFor([&] { return e->persona.liveStage[0].load() == nullptr; }, 60.0));
    const uint64_t passes = e->handOver.mixPassCount.load();
    // The mix thread has to keep running past the moment the stage is taken off, because the
    // worker's wait for two passes cannot end without them.
    EXPECT_TRUE(waitFor([&] { return e->handOver.mixPassCount.load() > passes + 2; }, 60.0));
    stop.store(true);
    mix.join();
    e->joinWorkers();
    e->waitForRetiredStages();
    EXPECT_EQ(countOf(capture.out(), "(built behind, swapped)"), 3u);
    // Zero audit events would prove nothing if the audited scope had hardly been entered, so the
    // number of scopes is checked as well.
    EXPECT_GT(audit.scopes.load(), 3u);
    EXPECT_EQ(audit.events.load(), 0u) << "the mix thread allocated or freed while taking a stage";
}

TEST_F(PersonaApplyTest, TheFirst480FramesAfterASwapRampUpFromSilence) {
    auto stage = std::make_unique<PersonaStageDouble>();  // passes the block through
    e->retireStageDetached(e->swapInStage(1, std::move(stage)));
    // With a constant input of 1.0 and a stage that changes nothing, each output sample is the
    // fade gain itself.
    std::vector<float> block(600 * 2, 1.0f);
    pullStripInput(e->persona, 1, block.data(), 300, 2);
    // The offset of 600 floats is 300 stereo frames. The fade therefore crosses a block edge:
    // frame 299 has gain 299/480, frame 300 opens the second block at 0.625, and frame 480 is the
    // first at full level. A fade restarted per block would fail at frame 300.
    pullStripInput(e->persona, 1, block.data() + 600, 300, 2);
    for (uint32_t f = 0; f < 600; ++f) {
        const float expected = f < 480 ? float(f) / 480.0f : 1.0f;
        ASSERT_NEAR(block[f * 2], expected, 1e-6) << f;
        ASSERT_EQ(block[f * 2], block[f * 2 + 1]);
    }
}

TEST_F(PersonaApplyTest, DisablingGivesTheDryInputBackSampleForSample) {
    e->requestPersona(0, catalogVoice("robot", "robot"));
    applyNow(0);
    std::vector<float> block = ramp(480, 2), input = block;
    pullStripInput(e->persona, 0, block.data(), 480, 2);
    // Shows that the voice really alters this input; without it, the equality after the disable
    // could hold for a voice that did nothing.
    EXPECT_NE(block, input);

    OutputCapture capture;
    e->disablePersona(0);
    applyNow(0);
    e->waitForRetiredStages();
    EXPECT_EQ(capture.out(), "[AudioEngine] Persona DISABLED on ch0\n");
    EXPECT_EQ(e->persona.liveStage[0].load(), nullptr);
    EXPECT_EQ(liveVoice(0), "<none>");
    // The pull works in place, so the block has to be refilled from the saved input before the
    // second comparison.
    block = input;
    pullStripInput(e->persona, 0, block.data(), 480, 2);
    EXPECT_EQ(block, input);
    EXPECT_EQ(e->persona.parkedStages.size(), 0u) << "DSP voices are never parked";
}

TEST_F(PersonaApplyTest, AnUnknownVoiceSaysSoExhaustsRecoveryAndTheChannelFallsSilent) {
    const std::string forged = "x\n[AudioEngine] Persona ch3 ENABLED";
    const std::string huge(1000, 'v');
    // An id is echoed in the log with its line breaks escaped, including the Unicode ones: U+2028
    // appears as its three UTF-8 bytes and U+0085 as its two. An id therefore cannot begin a log
    // line of its own. The 1000-byte id is cut at kEchoLimit and its full length is stated.
    const struct {
        std::string id, shown;
    } cases[] = {
        {"no-such-voice", "no-such-voice"},
        {"", ""},
        {forged, "x\\n[AudioEngine] Persona ch3 ENABLED"},
        {"x\u2028[AudioEngine] Persona ch3 ENABLED", "x\\xE2\\x80\\xA8[AudioEngine] Persona ch3 ENABLED"},
        {"x\u0085[AudioEngine] Persona ch3 ENABLED", "x\\xC2\\x85[AudioEngine] Persona ch3 ENABLED"},
        {huge, std::string(kEchoLimit, 'v') + "...[cut, 1000 bytes]"},
    };
    for (const auto& c : cases) {
        OutputCapture capture;
        e->requestPersona(3, catalogVoice(c.id, "x"));
        applyNow(3);
        e->waitForRetiredStages();
        EXPECT_EQ(capture.err(), "[AudioEngine] Persona ch3 build failed: dspVoiceId \"" + c.shown +
                                     "\" matched no built-in voice\n"
                                     "[AudioEngine] Persona ch3 \u2014 recovery exhausted, surfacing failure\n");
        EXPECT_EQ(e->persona.personaFailedMask.load(), 1u << 3);
        std::vector<float> block = ramp(480, 2);
        pullStripInput(e->persona, 3, block.data(), 480, 2);
        // A failed channel gives 480 x 2 zeros for a non-zero input, unlike a disabled one, which
        // lets the dry input through.
        EXPECT_EQ(block, std::vector<float>(960, 0.0f));
    }
}

// The README promises that this line names every folder the engine looked in
// for the AI runtime: however long they are, none is cut.
TEST_F(PersonaApplyTest, AMissingRuntimeFailsTheBuildNamingEveryFolderWhole) {
    const std::string configured = root.path() + "/" + std::string(240, 'm');
    // The variable belongs to the whole process and has to stay set until applyNow() returns,
    // since the folders are looked up during the build. It is removed before other tests can see
    // it.
    setenv("VOCARI_MODEL_DIR", configured.c_str(), 1);
    PersonaConfig ai;
    ai.genOnnx = "g.onnx";
    OutputCapture capture;
    e->requestPersona(0, ai);
    applyNow(0);
    unsetenv("VOCARI_MODEL_DIR");
    const std::string exe = exeFolder();
    EXPECT_EQ(capture.err(),
              "[AudioEngine] Persona ch0 build failed: the AI runtime (onnxruntime.dll with DirectML.dll) is not "
              "available yet (looked in: " +
                  configured + "/, " + exe + "models/, " + exe +
                  "). The AI runtime downloads with the voice packs; open Vocari and let the first-run download "
                  "finish.\n"
                  "[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
}

TEST_F(PersonaApplyTest, AnAiVoiceWithABadSettingIsRefusedBeforeAnyBuild) {
    OutputCapture capture;
    PersonaConfig ai;
    ai.genOnnx = "g.onnx";
    // Two settings are bad here, nprobe and the NaN indexRate, and the expected message names
    // nprobe alone. It is also the whole error output, so no build failure or recovery line may
    // follow it.
    ai.nprobe = 0;
    ai.indexRate = std::nanf("");
    e->requestPersona(5, ai);
    applyNow(5);
    EXPECT_EQ(capture.err(), "[AudioEngine] Persona ch5 refused (nprobe 0 is outside 1 to 64) -- surfacing the "
                             "channel's failure, the pool untouched, no retry\n");
    EXPECT_EQ(e->persona.personaFailedMask.load(), 1u << 5);
}

TEST_F(PersonaApplyTest, ADspVoiceRequestedAgainIsRebuiltUnderItsNewName) {
    e->requestPersona(0, catalogVoice("robot", "first"));
    applyNow(0);
    OutputCapture capture;
    e->requestPersona(0, catalogVoice("robot", "second"));
    EXPECT_EQ(e->persona.personaPendingMask.load(), 0u) << "the old voice keeps playing";
    applyNow(0);
    e->waitForRetiredStages();
    // A DSP voice is rebuilt (only AI voices share a session), then renamed.
    EXPECT_EQ(liveVoice(0), "second");
    // One swap for each of the two builds. Renaming the live stage in place would have left the
    // count at 1.
    EXPECT_EQ(e->persona.stageSwapCount[0].load(), 2u);
}

TEST_F(PersonaApplyTest, LiveVoiceIdsAreCutAtCharacterBoundaries) {
    struct Case {
        std::string id;
        size_t capacity;
        std::string shown;
    };
    const std::string seventy(70, 'a');
    // 62 ASCII bytes then a two-byte character at bytes 63 and 64.
    const std::string split = std::string(62, 'b') + "\xC3\xA9" + "cc";
    // The capacity includes the terminating zero, so 64 leaves 63 bytes for text. For the split id
    // the 63rd byte would be half a character, so the cut falls back to 62. In the last two rows,
    // capacity 3 leaves two bytes, exactly one accented letter, and capacity 2 leaves one byte,
    // which holds no whole character and gives an empty name.
    const Case cases[] = {
        {seventy, 64, std::string(63, 'a')},
        {seventy, 10, std::string(9, 'a')},
        {split, 64, std::string(62, 'b')},
        {"\xC3\xA9t\xC3\xA9", 3, "\xC3\xA9"},
        {"\xC3\xA9t\xC3\xA9", 2, ""},
    };
    for (const Case& c : cases) {
        PersonaConfig config = catalogVoice("robot", c.id);
        // Publishes the name directly, with no stage built, so the cutting is tested on its own.
        e->publishLiveVoice(6, config);
        EXPECT_EQ(liveVoice(6, c.capacity), c.shown) << c.id << " in " << c.capacity;
    }
}

TEST_F(PersonaApplyTest, CountersSurviveASwapAndAreNeverCountedTwice) {
    RvcStream::Maker previous = RvcStream::replaceMaker([](const RvcStreamConfig&) {
        return std::unique_ptr<RvcStream>(new SilentRvcStream);
    });
    PersonaConfig ai;
    ai.blockMs = 60.0;  // 8640 silent samples queued: 18 blocks of 480
    e->retireStageDetached(e->swapInStage(4, PersonaStage::create(ai, 48000, true, nullptr, 0, nullptr)));
    std::vector<float> block(960, 0.1f);
    // The 18 queued blocks serve the first 18 pulls and the remaining 5 run dry, giving 5
    // underruns of 480 frames.
    for (int i = 0; i < 23; ++i) pullStripInput(e->persona, 4, block.data(), 480, 2);
    PersonaStatus status;
    e->personaStatus(4, status, false);
    EXPECT_EQ(status.underruns, 5);
    EXPECT_EQ(status.underrunFrames, 5 * 480);
    EXPECT_TRUE(status.live);
    EXPECT_TRUE(status.ai);

    e->retireStageDetached(e->swapInStage(4, PersonaStage::create(ai, 48000, true, nullptr, 0, nullptr)));
    // The new stage brings its own 18 blocks, so 19 pulls add one underrun to the 5 carried over
    // from the replaced stage.
    for (int i = 0; i < 19; ++i) pullStripInput(e->persona, 4, block.data(), 480, 2);
    e->personaStatus(4, status, false);
    EXPECT_EQ(status.underruns, 6);
    e->retireStageDetached(e->detachLiveStage(4));
    e->personaStatus(4, status, false);
    // Still 6 after the detach: the last stage's count has moved into the channel's total and is
    // not added again on a later read.
    EXPECT_EQ(status.underruns, 6);
    EXPECT_FALSE(status.live);
    EXPECT_EQ(status.blockRunningMs, -1.0);
    e->waitForRetiredStages();
    // The maker is shared by the whole process, so the previous one goes back, after the retired
    // stages are gone.
    RvcStream::replaceMaker(previous);
}

}  // namespace persona_apply_test
