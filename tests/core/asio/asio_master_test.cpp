// The engine's ASIO master: the pairs it publishes for the capabilities
// message, and the device thread's supervision on a clock the test moves:
// restarts on reset requests, retries with back-off, clock-hold restarts,
// the down notice and the release once nothing uses the master.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <set>

#include "engine/core/audio_engine.h"
#include "engine/devices/stream_state.h"
#include "platform/sim/call_log.h"
#include "platform/sim/sim_asio_drivers.h"
#include "platform/win/com.h"
#include "tests/support/event_codes.h"
#include "tests/support/temp_dir.h"

namespace asio_master_test {

namespace {

// A global, so that the captureless fakeNowMs can return it. Time stands still between calls to
// pass, which makes limits testable to the millisecond.
uint64_t fakeNow = 0;
uint64_t fakeNowMs() { return fakeNow; }

DeviceInfo captureDevice(const char* id, const char* name) {
    DeviceInfo device;
    device.id = id;
    device.name = name;
    return device;
}

const char* const kDriver = "Acme USB ASIO";

// Supervision is driven by hand: a test acquires the master, then calls pass with the times it
// wants to probe, and reads the result from the engine's counters, the simulated driver's call log
// and the published host log.
class AsioMasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the first simulated driver is added, and unset only after the engine is gone.
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        SimAsioDriverSetup setup;
        setup.name = kDriver;
        // The order matters: "Line" is pair 0 and "Mic" pair 1, so a microphone matched by channel
        // name gets a different pair from an endpoint that falls back to pair 0.
        setup.inputs = {{"Line 1", ASIOSTInt32LSB}, {"Line 2", ASIOSTInt32LSB},
                       {"Mic L", ASIOSTInt32LSB}, {"Mic R", ASIOSTInt32LSB}};
        setup.outputs = {{"Out 1", ASIOSTInt32LSB}, {"Out 2", ASIOSTInt32LSB}};
        setup.preferredSize = 128;
        setup.manualClock = true;
        ASSERT_EQ(addSimAsioDriver(setup), "");
        // Two of the capture endpoints share "Acme" with the driver. The webcam does not, so it
        // must stay out of the published pairs.
        engine = std::make_unique<AudioEngine>(
            std::vector<AsioDriverInfo>{{kDriver, setup.clsid}},
            std::vector<DeviceInfo>{captureDevice("mic-acme", "Microphone (Acme USB Audio)"),
                                    captureDevice("mic-other", "Microphone (Webcam)"),
                                    captureDevice("line-acme", "Line In (Acme USB Audio)")},
            std::vector<DeviceInfo>{});
        engine->asio.nowMs = fakeNowMs;
        // Must not be 0: withholdStart uses 0 for "no hold", and the clock-hold test stores
        // fakeNow there as the start of a hold.
        fakeNow = 100000;
    }
    void TearDown() override {
        // The engine may still hold a loaded driver, which is a COM object, so it has to go before
        // COM is uninitialised.
        engine.reset();
        CoUninitialize();
        unsetenv("VOCARI_SIM_ROOT");
    }

    // What acquiring the master does, as far as supervision cares.
    void acquire() {
        // Opens and starts the host directly and then records the name, bypassing the choice among
        // drivers that acquireAsioMaster makes.
        ASSERT_TRUE(engine->asio.host.open(kDriver));
        ASSERT_TRUE(engine->asio.host.start(48000.0));
        engine->setAsioMaster(kDriver);
    }

    // Runs one supervision pass at an absolute time. A caller may pass fakeNow + 20, since the
    // argument is evaluated before fakeNow is overwritten.
    void pass(uint64_t atMs) {
        fakeNow = atMs;
        engine->superviseAsioMaster();
    }

    // Keeps what follows the driver's tag, so a line ending in " asio Acme USB ASIO: stop -> 0"
    // yields "stop -> 0". Lines of other drivers drop out. The list reaches back to the last
    // clearSimCallLog, so tests clear the log just before the step they examine.
    std::vector<std::string> driverCalls() {
        std::vector<std::string> calls;
        const std::string tag = std::string(" asio ") + kDriver + ": ";
        for (const auto& line : readSimCallLog()) {
            const size_t at = line.find(tag);
            if (at != std::string::npos) calls.push_back(line.substr(at + tag.size()));
        }
        return calls;
    }

    // The engine's published copy of the host's log (empty before the first publication).
    std::unique_ptr<AsioHostLog> publishedLog() {
        auto copy = std::make_unique<AsioHostLog>();
        // Zeroed so that the count reads 0 when there is no snapshot to copy.
        std::memset(static_cast<void*>(copy.get()), 0, sizeof(AsioHostLog));
        uint64_t last = 0;
        readSnapshot(engine->published.health.events->asioLog, *copy, last);
        return copy;
    }

    // Clears the list first, so the same call turns the refusal on and off without piling up
    // entries. Only "start" is refused: a restart fails at its last step, after the driver has
    // been loaded.
    void refuseStart(bool refuse) {
        changeSimAsioDriver(kDriver, [&](SimAsioDriverSetup& s) {
            s.refusals.clear();
            if (refuse) s.refusals.emplace_back("start", ASE_HWMalfunction);
        });
    }

    TempDir root;
    std::unique_ptr<AudioEngine> engine;
};

}  // namespace

TEST_F(AsioMasterTest, RecordingAMasterPublishesItsPairsAndForgettingEmptiesThem) {
    acquire();
    // The display name is the driver's name without its trailing " ASIO".
    EXPECT_EQ(engine->asio.asioMasterDisplay, "Acme USB");
    const std::vector<AsioChannelPair> pairs = engine->copyCapabilities();
    ASSERT_EQ(pairs.size(), 2u);
    // "Mic" is found in the microphone's name; the line input has no channel match, so pair 0.
    EXPECT_EQ(pairs[0].captureEndpointId, "mic-acme");
    EXPECT_EQ(pairs[0].leftChannelName, "Mic L");
    EXPECT_EQ(pairs[0].rightChannelName, "Mic R");
    EXPECT_EQ(pairs[1].captureEndpointId, "line-acme");
    EXPECT_EQ(pairs[1].leftChannelName, "Line 1");

    engine->setAsioMaster("");
    EXPECT_TRUE(engine->copyCapabilities().empty());
    EXPECT_EQ(engine->asio.asioMasterDisplay, "");

    // A long display name is cut at 63 bytes, never inside a character.
    std::string longName(62, 'x');
    // 62 bytes of x plus the two-byte é make 64, one over the limit. A plain cut at 63 would keep
    // half of the é, so the whole character goes and 62 bytes remain.
    longName += "\xC3\xA9 ASIO";
    engine->setAsioMaster(longName);
    EXPECT_EQ(engine->asio.asioMasterDisplay, std::string(62, 'x'));
}

TEST_F(AsioMasterTest, AResetRequestRestartsTheMasterInTheNextPass) {
    acquire();
    // The baseline: a pass with no request pending must not restart a running master.
    pass(fakeNow);
    EXPECT_EQ(engine->asio.asioRestarts.load(), 0u);

    ASSERT_EQ(postSimAsioNotice(kDriver, "reset"), "");
    ASSERT_EQ(stepSimAsioDriver(kDriver, 1), 1);
    // Cleared after the notice and the step, so that front() below is the restart's own first
    // call.
    clearSimCallLog();
    pass(fakeNow + 20);
    EXPECT_EQ(engine->asio.asioRestarts.load(), 1u);
    EXPECT_TRUE(engine->asio.host.running);
    // pass has already moved fakeNow to the restart's time, 100020, so the next stall restart is
    // due no earlier than 102020.
    EXPECT_EQ(engine->asio.nextStallRestartMs, fakeNow + 2000);
    EXPECT_EQ(driverCalls().front(), "stop -> 0");
    EXPECT_EQ(driverCalls().back(), "start rate=48000 block=128");
    // The restart's own log was published: stopped, released, loaded, streaming.
    const auto published = publishedLog();
    EXPECT_EQ(eventCodes(published->log), (std::vector<uint16_t>{63, 64, 50, 52, 53, 55, 62}));
    EXPECT_FALSE(engine->asio.joinPending.load());

    // The request was used up by the pass before: one notice gives one restart.
    pass(fakeNow + 20);
    EXPECT_EQ(engine->asio.asioRestarts.load(), 1u);
}

TEST_F(AsioMasterTest, AFailingRestartIsRetriedWithBackOffAndTheSecondFailureRaisesTheNotice) {
    acquire();
    refuseStart(true);
    // Raises the request on the host directly, without a notice from the driver.
    engine->asio.host.resetPending.store(true);
    const uint64_t t0 = fakeNow;
    pass(t0);  // restart 1 fails
    EXPECT_EQ(engine->asio.asioRestartFailures.load(), 1u);
    EXPECT_FALSE(engine->asio.host.running);
    EXPECT_EQ(engine->asio.host.driver, nullptr);
    // The name outlives the unloaded driver. Later passes need it to know which master to bring
    // back.
    EXPECT_EQ(engine->asio.asioMasterName, kDriver);
    EXPECT_FALSE(engine->asio.joinPending.load());

    // Retries come 1 s, 5 s, 10 s, then every 30 s after the failure before.
    struct Step {
        // Milliseconds after t0. The failures fall at 0, 1000, 6000, 16000, 46000 and 76000, each
        // wait counted from the failure before it. Up to 46000, each due time is probed one
        // millisecond early and then exactly.
        uint64_t at;
        uint64_t restarts;
    } steps[] = {{999, 1},          {1000, 2},           {1000 + 4999, 2},  {1000 + 5000, 3},
                 {6000 + 9999, 3},  {6000 + 10000, 4},   {16000 + 29999, 4}, {16000 + 30000, 5},
                 {46000 + 30000, 6}};
    for (const auto& s : steps) {
        pass(t0 + s.at);
        EXPECT_EQ(engine->asio.asioRestarts.load(), s.restarts) << s.at;
        // Holds for the steps at 1000 and 5999, so the flag is raised by the second failure and is
        // still up when the third attempt is nearly due.
        if (s.restarts == 2) {
            EXPECT_TRUE(engine->asio.joinPending.load()) << "second failure raises the notice";
        }
    }
    AsioStatusRecord status;
    engine->copyStatusText(status);
    EXPECT_EQ(status.text, "");  // no join counted and nothing latched yet
    // With one join counted, the same call gives the master's display name.
    engine->asio.clockJoins.store(1);
    engine->copyStatusText(status);
    EXPECT_EQ(status.text, "Acme USB");

    // A hot-plug while it is down brings the wait back to 1 s.
    engine->handOver.devicesChanged.store(true);
    // The last failure was at 76000 with a 30 s wait, so without the hot-plug the next attempt
    // would come at 106000. It comes at 77000 instead, and fails as the seventh because start is
    // still refused.
    pass(t0 + 76000 + 1000);
    EXPECT_EQ(engine->asio.asioRestarts.load(), 7u);

    // Success resets both failure counts; the master runs again.
    refuseStart(false);
    // 30 s after the failure at 77000, the longest wait in the sequence, so the attempt is due
    // whatever step the back-off has reached.
    pass(t0 + 77000 + 30000);
    EXPECT_TRUE(engine->asio.host.running);
    EXPECT_EQ(engine->asio.asioRetryFailures, 0u);
    EXPECT_EQ(engine->asio.asioNoticeFailures, 0u);
    // Unlike the two counts above, this is a running total: success leaves it at 7.
    EXPECT_EQ(engine->asio.asioRestartFailures.load(), 7u);
}

TEST_F(AsioMasterTest, AClockHeldBackTwoSecondsRestartsTheMasterWithBackOff) {
    acquire();
    const uint64_t hold = fakeNow;
    // withholdStart carries the time at which the hold began, and the 2 s limit is measured from
    // it.
    engine->asio.withholdStart.store(hold);
    pass(hold + 1999);
    EXPECT_EQ(engine->asio.asioRestarts.load(), 0u);
    struct Step {
        uint64_t at;
        uint64_t restarts;
    } steps[] = {{2000, 1}, {6999, 1}, {7000, 2}, {16999, 2}, {17000, 3}, {46999, 3}, {47000, 4}, {77000, 5}};
    // Restarts fall at 2000, 7000, 17000, 47000 and 77000, so the gaps are 5, 10, 30 and 30 s. The
    // driver refuses nothing here: the waits grow because the hold lasts, not because a start
    // fails.
    for (const auto& s : steps) {
        pass(hold + s.at);
        EXPECT_EQ(engine->asio.asioRestarts.load(), s.restarts) << s.at;
    }
    EXPECT_TRUE(engine->asio.joinPending.load());

    // A hold that begins anew starts the sequence again; one that ends restarts nothing.
    const uint64_t again = hold + 80000;
    engine->asio.withholdStart.store(again);
    // The old sequence would next have been due at 107000. A restart at 82000 shows that a changed
    // start time resets the back-off.
    pass(again + 2000);
    EXPECT_EQ(engine->asio.asioRestarts.load(), 6u);
    engine->asio.withholdStart.store(0);
    pass(again + 60000);
    EXPECT_EQ(engine->asio.asioRestarts.load(), 6u);
    // A restart whose hold changed while it waited does nothing.
    engine->asio.withholdStart.store(again + 70000);
    // The argument is the hold for which the restart was decided. It no longer equals
    // withholdStart, so the call returns without touching the driver.
    engine->restartAsioMaster(again);
    EXPECT_EQ(engine->asio.asioRestarts.load(), 6u);
}

TEST_F(AsioMasterTest, TheMasterIsReleasedWhenNothingUsesIt) {
    acquire();
    // Input kinds are looked at across channels, so one ASIO input on channel 2 is enough to keep
    // the master.
    engine->handOver.streams.inputKind[2].store(kInputAsio);
    engine->mix.mixSide.kindMirror[0].store(1);  // a WASAPI output
    engine->releaseAsioMasterIfUnused();
    EXPECT_TRUE(engine->asio.host.running);

    // The WASAPI output stays in place, which shows that an output of that kind does not hold the
    // master.
    engine->handOver.streams.inputKind[2].store(0);
    clearSimCallLog();
    engine->releaseAsioMasterIfUnused();
    EXPECT_EQ(engine->asio.host.driver, nullptr);
    EXPECT_EQ(engine->asio.asioMasterName, "");
    EXPECT_TRUE(engine->copyCapabilities().empty());
    EXPECT_EQ(driverCalls(), (std::vector<std::string>{"stop -> 0", "disposeBuffers -> 0", "release"}));
    const auto published = publishedLog();
    ASSERT_EQ(published->log.count, 3u);  // released, stopped, driver released
    // The reason, code 40 with the driver's name, comes before the host's own records of stopping
    // and releasing.
    EXPECT_EQ(published->log.records[0].code, 40);
    EXPECT_STREQ(published->log.records[0].text1, kDriver);
    EXPECT_EQ(published->log.records[1].code, 63);
    EXPECT_EQ(published->log.records[2].code, 64);

    // Nothing recorded and nothing loaded: nothing to do.
    const uint64_t version = engine->published.health.events->asioLog.version.load();
    // An unchanged version shows that the idle call did not publish the log again.
    engine->releaseAsioMasterIfUnused();
    EXPECT_EQ(engine->published.health.events->asioLog.version.load(), version);
}

TEST_F(AsioMasterTest, AStreamWaitingForTheMixThreadKeepsTheMasterWhenAnotherCloses) {
    // Another ASIO stream has just closed (nothing published any more) while
    // a new one sits opened through the master, not adopted yet.
    StreamState input;
    // An offered stream is judged by its device fields, so these bare states are enough to stand
    // for opened streams.
    input.device.asio = true;
    input.device.inputKind = kInputAsio;
    RenderStreamState output;
    output.device.asio = true;
    StreamState wasapiInput;
    wasapiInput.device.inputKind = kInputDrainedCapture;
    struct Case {
        const char* name;
        // A case fills just the slot it names; a null pointer means that side is left alone.
        std::atomic<StreamState*>* inputSlot;
        std::atomic<RenderStreamState*>* outputSlot;
        bool keeps;
    } cases[] = {
        {"an ASIO input waits", &engine->handOver.streams.inputs[3].offered, nullptr, true},
        {"an ASIO output waits", nullptr, &engine->handOver.streams.outputs[1].offered, true},
        {"only a WASAPI input waits", &engine->handOver.streams.inputs[3].offered, nullptr, false},
    };
    for (const Case& c : cases) {
        // Needed in each round, because every case ends with the driver released and the name
        // forgotten.
        acquire();
        // keeps also selects the stream to offer, which works because the one case that expects a
        // release is the one with the WASAPI input.
        if (c.inputSlot) c.inputSlot->store(c.keeps ? &input : &wasapiInput);
        if (c.outputSlot) c.outputSlot->store(&output);
        engine->releaseAsioMasterIfUnused();
        EXPECT_EQ(engine->asio.host.running, c.keeps) << c.name;
        EXPECT_EQ(engine->asio.asioMasterName.empty(), !c.keeps) << c.name;

        // Once nothing waits and nothing is published, the master goes.
        if (c.inputSlot) c.inputSlot->store(nullptr);
        // Besides setting up the second release, emptying the slots keeps pointers to this test's
        // locals out of the engine, which outlives them until TearDown.
        if (c.outputSlot) c.outputSlot->store(nullptr);
        engine->releaseAsioMasterIfUnused();
        EXPECT_EQ(engine->asio.host.driver, nullptr) << c.name;
    }
}

TEST_F(AsioMasterTest, AcquiringTriesMatchingDriversUntilOneStarts) {
    SimAsioDriverSetup outsOnly;
    outsOnly.name = "Acme Outs ASIO";
    outsOnly.outputs = {{"Out 1", ASIOSTInt32LSB}, {"Out 2", ASIOSTInt32LSB}};
    ASSERT_EQ(addSimAsioDriver(outsOnly), "");
    // Copied from outsOnly, so it has outputs too. The added input gets it past the check for
    // inputs, and it fails only at start.
    SimAsioDriverSetup broken = outsOnly;
    broken.name = "Acme Broken ASIO";
    broken.inputs = {{"In 1", ASIOSTInt32LSB}};
    broken.refusals = {{"start", ASE_HWMalfunction}};
    ASSERT_EQ(addSimAsioDriver(broken), "");
    // Replaces the engine made in SetUp, so the fake clock has to be installed again below. The
    // list order is the order in which matching drivers are tried.
    engine = std::make_unique<AudioEngine>(
        std::vector<AsioDriverInfo>{{"Acme Outs ASIO", "{a}"}, {"Webcam ASIO", "{b}"}, {"Acme Broken ASIO", "{c}"},
                                    {kDriver, "{d}"}},
        std::vector<DeviceInfo>{captureDevice("mic-acme", "Microphone (Acme USB Audio)")}, std::vector<DeviceInfo>{});
    engine->asio.nowMs = fakeNowMs;

    auto codesAndNames = [](const EngineEventLog<24>& log) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < log.count; ++i)
            out.push_back(std::to_string(log.records[i].code) + " " + log.records[i].text1);
        return out;
    };

    EngineEventLog<24> none;
    initEventLog(none);
    // No driver shares a name with this endpoint, so nothing is tried and nothing is logged.
    EXPECT_EQ(engine->acquireAsioMaster("Headphones (Generic)", true, none), "");
    EXPECT_EQ(none.count, 0u);

    EngineEventLog<24> first;
    initEventLog(first);
    EXPECT_EQ(engine->acquireAsioMaster("Microphone (Acme USB Audio)", true, first), kDriver);
    // Code 13 marks a try, 15 a driver without the inputs asked for, 16 a failed start. The
    // webcam's driver does not match the endpoint and leaves no record.
    EXPECT_EQ(codesAndNames(first),
              (std::vector<std::string>{"13 Acme Outs ASIO", "15 Acme Outs ASIO", "13 Acme Broken ASIO",
                                        "16 Acme Broken ASIO", std::string("13 ") + kDriver}));
    EXPECT_TRUE(engine->asio.host.running);
    EXPECT_EQ(engine->asio.asioMasterName, kDriver);
    EXPECT_EQ(engine->copyCapabilities().size(), 1u);
    // Only the failed start is remembered. The driver without inputs stays eligible, since it can
    // still serve an output, as the last call shows.
    EXPECT_EQ(engine->asio.failedAsioDrivers, (std::set<std::string>{"Acme Broken ASIO"}));

    // The master's driver stopped but is still recorded: it is not tried, the
    // failed one is skipped, and nothing is left loaded.
    engine->asio.host.close();
    EngineEventLog<24> second;
    initEventLog(second);
    EXPECT_EQ(engine->acquireAsioMaster("Line (Acme USB Audio)", true, second), "");
    // Code 10 marks the recorded master being passed over and 12 the driver that failed earlier.
    // The driver without inputs is tried again and turned down again, so no candidate is left.
    EXPECT_EQ(codesAndNames(second),
              (std::vector<std::string>{std::string("10 ") + kDriver, "13 Acme Outs ASIO", "15 Acme Outs ASIO",
                                        "12 Acme Broken ASIO"}));
    EXPECT_EQ(engine->asio.host.driver, nullptr);
    // Asked for outputs, the driver without inputs starts.
    EngineEventLog<24> outputs;
    initEventLog(outputs);
    // The false argument asks for outputs, so the missing inputs no longer rule out the first
    // driver in the list.
    EXPECT_EQ(engine->acquireAsioMaster("Speakers (Acme USB Audio)", false, outputs), "Acme Outs ASIO");
}

}  // namespace asio_master_test
