// The ASIO host against the simulated machine's drivers: what it asks a driver
// for, the buffer size it picks, its refusals, the conversions and the buffer
// switch that moves audio between the driver and the rings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>

#include "engine/devices/asio_engine.h"
#include "platform/sim/call_log.h"
#include "platform/sim/sim_asio_drivers.h"
#include "platform/win/com.h"
#include "platform/win/sync.h"
#include "tests/support/event_codes.h"
#include "tests/support/temp_dir.h"

namespace asio_host_test {

namespace {

class AsioHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is set before COM starts and before any driver is added, so that everything a
        // test does lands in its own directory.
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        // The host goes first because it may still hold a driver's COM object, which has to be
        // released before CoUninitialize.
        host.reset();
        CoUninitialize();
        unsetenv("VOCARI_SIM_ROOT");
    }

    // A stepped two-in, two-out driver; `change` adjusts it first.
    SimAsioDriverSetup addDriver(const std::string& name, const std::function<void(SimAsioDriverSetup&)>& change = {}) {
        SimAsioDriverSetup setup;
        setup.name = name;
        setup.inputs = {{"Analog 1", ASIOSTInt32LSB}, {"Analog 2", ASIOSTInt32LSB}};
        setup.outputs = {{"Out 1", ASIOSTInt16LSB}, {"Out 2", ASIOSTInt16LSB}};
        // With a manual clock no buffer switch runs until a test steps the driver, so the counts
        // and ring fills below are exact.
        setup.manualClock = true;
        setup.rates = {44100.0, 48000.0};
        // Runs after the defaults, so a test can override any of them, and before the driver is
        // added, so the driver is registered with the final figures.
        if (change) change(setup);
        EXPECT_EQ(addSimAsioDriver(setup), "");
        return setup;
    }

    // The calls the host made on `name`, without the time and process prefix.
    std::vector<std::string> driverCalls(const std::string& name) {
        // Gathers the calls from the whole log, in log order, so calls from several opens of the
        // same driver in one test all appear.
        std::vector<std::string> calls;
        const std::string tag = " asio " + name + ": ";
        for (const auto& line : readSimCallLog()) {
            const size_t at = line.find(tag);
            if (at != std::string::npos) calls.push_back(line.substr(at + tag.size()));
        }
        return calls;
    }

    std::vector<uint16_t> eventCodes() const { return ::eventCodes(host->log().log); }

    // Returns the first record with this code, or null when there is none; a later record with the
    // same code is not reached.
    const EngineEvent* event(uint16_t code) const {
        const auto& log = host->log().log;
        for (uint32_t i = 0; i < log.count; ++i)
            if (log.records[i].code == code) return &log.records[i];
        return nullptr;
    }

    TempDir root;
    // Built with the fixture, before SetUp has set the root or started COM, so the engine's
    // constructor must need neither.
    std::unique_ptr<AsioEngine> host = std::make_unique<AsioEngine>();
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// A preferred size within the limits is taken as it is; 0 or a negative one falls back to the
// minimum. Sizes stop at 8192, so with minimum 32 and steps of 100 a preferred 20000 gives 32 + 81
// * 100 = 8132, as one more step would be 8232. With granularity 0 there are no steps to climb,
// and 9001 ends at the minimum of 96. The answer is 0, no usable size, when the minimum is 0, is
// above the maximum or is itself above 8192.
TEST(AsioBlockSize, ChosenFromTheDriversFigures) {
    struct Case {
        int32_t min, max, preferred, granularity, chosen;
    } cases[] = {
        {64, 2048, 0, -1, 64},       {64, 2048, 16384, -1, 2048}, {64, 2048, 256, -1, 256},
        {32, 10000, 0, 100, 32},     {32, 10000, 20000, 100, 8132}, {0, 2048, 0, -1, 0},
        {512, 256, 0, -1, 0},        {96, 9000, 0, 0, 96},        {96, 9000, 9001, 0, 96},
        {10000, 20000, 0, -1, 0},    {48, 4000, -5, -1, 48},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AsioEngine::chooseBlockSize(c.min, c.max, c.preferred, c.granularity), c.chosen)
            << c.min << " " << c.max << " " << c.preferred << " " << c.granularity;
}

// Writing clamps to -1..1 and scales by the largest positive integer, so -1.0 becomes -32767
// (bytes 01 80) and not -32768. Reading divides by the full power of two, so 0x8000 reads back as
// exactly -1.0. The two scales differ on purpose in this table; changing one of them breaks its
// rows.
TEST(AsioSamples, ConversionTable) {
    struct Case {
        long type;
        float value;
        std::vector<uint8_t> bytes;
    } writes[] = {
        {ASIOSTInt16LSB, 1.5f, {0xFF, 0x7F}},
        {ASIOSTInt16LSB, -1.0f, {0x01, 0x80}},
        {ASIOSTInt16MSB, 0.5f, {0x3F, 0xFF}},  // 16383.5 truncated toward zero
        {ASIOSTInt24LSB, -0.5f, {0x01, 0x00, 0xC0}},
        {ASIOSTInt32LSB, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {ASIOSTInt32MSB24, -1.0f, {0xFF, 0x80, 0x00, 0x01}},
        {ASIOSTInt32LSB16, 1.0f, {0xFF, 0x7F, 0x00, 0x00}},
        {ASIOSTFloat32MSB, -2.0f, {0xBF, 0x80, 0x00, 0x00}},
    };
    for (const auto& w : writes) {
        uint8_t buffer[16] = {};
        // Writes at sample index 1, so the bytes must appear at n..2n. A wrong sample width for
        // the type would put them elsewhere or spill into sample 0.
        AsioEngine::convertSample(buffer, 1, w.type, w.value);
        const size_t n = w.bytes.size();
        EXPECT_EQ(std::vector<uint8_t>(buffer + n, buffer + 2 * n), w.bytes) << w.type << " " << w.value;
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + n), std::vector<uint8_t>(n, 0)) << "sample 0 untouched";
    }
    struct Read {
        long type;
        std::vector<uint8_t> bytes;
        float value;
    } reads[] = {
        {ASIOSTInt16LSB, {0x00, 0x80}, -1.0f},
        {ASIOSTInt16MSB, {0x40, 0x00}, 0.5f},
        {ASIOSTInt24MSB, {0x80, 0x00, 0x00}, -1.0f},
        {ASIOSTInt32LSB, {0x00, 0x00, 0x00, 0x40}, 0.5f},
        {ASIOSTInt32LSB20, {0x00, 0x00, 0x04, 0x00}, 0.5f},
        {ASIOSTFloat64LSB, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, 0.5f},
        {ASIOSTDSDInt8LSB1, {0x12}, 0.0f},
    };
    // Exact comparison works because each value is a binary fraction: the 20-bit row holds
    // 0x00040000 = 262144, and 262144 / 524288 is 0.5. The DSD row reads as silence.
    for (const auto& r : reads) EXPECT_EQ(AsioEngine::readSample(r.bytes.data(), 0, r.type), r.value) << r.type;
    uint8_t untouched[4] = {1, 2, 3, 4};
    // A DSD type is not converted on the way out either: the buffer keeps what it had.
    AsioEngine::convertSample(untouched, 0, ASIOSTDSDInt8MSB1, 0.5f);
    EXPECT_EQ(untouched[0], 1);
}

TEST_F(AsioHostTest, OpensAndStartsAtTheEngineRateWithThePickedBlock) {
    addDriver("Acme USB ASIO", [](SimAsioDriverSetup& s) {
        s.preferredSize = 0;
        s.minSize = 64;
        s.maxSize = 2048;
        s.granularity = -1;
    });
    ASSERT_TRUE(host->open("Acme USB ASIO"));
    EXPECT_EQ(host->inputChannels, 2);
    EXPECT_EQ(host->outputChannels, 2);
    ASSERT_TRUE(host->start(48000.0));
    EXPECT_TRUE(host->running);
    // The driver prefers 0, so the block falls back to its minimum of 64.
    EXPECT_EQ(host->preferredSize, 64);
    EXPECT_EQ(host->sampleRate, 48000.0);
    EXPECT_EQ(host->inputRingCapacity, 2048u);  // max(4 x 64, 1440) rounded up
    EXPECT_EQ(host->outputRingCapacity(0), 4096u);
    // The whole sequence of a clean open and start, in order; an added, missing or moved event
    // fails here.
    EXPECT_EQ(eventCodes(), (std::vector<uint16_t>{50, 52, 53, 65, 55, 62}));
    EXPECT_EQ(event(65)->args[0], 64u);
    EXPECT_EQ(event(65)->args[1], 0u);
    EXPECT_EQ(host->log().channelTableCount, 4u);
    // The channel table lists inputs before outputs, so index 1 is the second input and index 2
    // the first output.
    EXPECT_STREQ(host->log().channels[1].name, "Analog 2");
    EXPECT_EQ(host->log().channels[2].sampleType, uint32_t(ASIOSTInt16LSB));

    // Closed before the log is read, so that the stop, the disposal of the buffers and the release
    // are in it too.
    host->close();
    const auto calls = driverCalls("Acme USB ASIO");
    // Checks that each call was made, not the order. Inputs and outputs share one createBuffers
    // call, hence 2 + 2 = 4 channels.
    for (const char* call : {"init -> true", "getChannels", "getBufferSize", "canSampleRate 48000 -> 0",
                             "setSampleRate 48000 -> 0", "getSampleRate -> 0", "createBuffers channels=4 size=64 -> 0",
                             "start rate=48000 block=64", "stop -> 0", "disposeBuffers -> 0", "release"})
        EXPECT_TRUE(contains(calls, call)) << call;
    // The event log outlives the close, which adds its own record at the end.
    EXPECT_EQ(eventCodes().back(), 64);
}

TEST_F(AsioHostTest, RefusesDriversItCannotRunAndKeepsThemLoaded) {
    addDriver("Only44 ASIO", [](SimAsioDriverSetup& s) { s.rates = {44100.0}; });
    addDriver("Stubborn ASIO", [](SimAsioDriverSetup& s) { s.keepsRate = true; });
    addDriver("Sizeless ASIO", [](SimAsioDriverSetup& s) {
        s.minSize = 0;
        s.preferredSize = 0;
    });

    ASSERT_TRUE(host->open("Only44 ASIO"));
    EXPECT_FALSE(host->start(48000.0));
    // A refused rate fails the start but leaves the driver loaded, unlike the failed loads in the
    // next test.
    EXPECT_TRUE(host->driver != nullptr);
    EXPECT_FALSE(host->running);
    ASSERT_NE(event(56), nullptr);

    ASSERT_TRUE(host->open("Stubborn ASIO"));
    EXPECT_FALSE(host->start(48000.0));
    // This driver accepts 48000 but goes on reporting 44100, so the host has to read the rate back
    // after setting it to notice.
    const EngineEvent* kept = event(59);
    ASSERT_NE(kept, nullptr);
    double readBack = 0, asked = 0;
    // The two extra fields carry the bits of a double, so they are copied out byte for byte; a
    // numeric conversion would give a meaningless value.
    std::memcpy(&readBack, &kept->extra0, 8);
    std::memcpy(&asked, &kept->extra1, 8);
    EXPECT_EQ(readBack, 44100.0);
    EXPECT_EQ(asked, 48000.0);

    ASSERT_TRUE(host->open("Sizeless ASIO"));
    EXPECT_FALSE(host->start(48000.0));
    ASSERT_NE(event(66), nullptr);
    // The record includes the host's own upper limit beside the driver's figures, the same 8192
    // that bounds the block size choice.
    EXPECT_EQ(event(66)->args[4], 8192u);
    const AsioBufferRefusal refused = host->copyRefusal();
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.driver, "Sizeless ASIO");
    EXPECT_EQ(refused.minSize, 0);
    EXPECT_EQ(refused.granularity, -1);
    // With no usable size the start must give up before asking the driver for buffers.
    for (const auto& call : driverCalls("Sizeless ASIO")) EXPECT_EQ(call.find("createBuffers"), std::string::npos);

    // Another driver starting leaves the record; the same one, fixed, clears it.
    ASSERT_TRUE(host->open("Stubborn ASIO"));
    changeSimAsioDriver("Stubborn ASIO", [](SimAsioDriverSetup& s) { s.keepsRate = false; });
    ASSERT_TRUE(host->open("Stubborn ASIO"));
    ASSERT_TRUE(host->start(48000.0));
    // The refusal belongs to the driver that caused it, so a good start of Stubborn ASIO does not
    // wipe what is known about Sizeless ASIO.
    EXPECT_TRUE(host->copyRefusal().refused);
    // The preferred size is still 0, so the new minimum of 32 is what makes a block possible.
    changeSimAsioDriver("Sizeless ASIO", [](SimAsioDriverSetup& s) { s.minSize = 32; });
    ASSERT_TRUE(host->open("Sizeless ASIO"));
    ASSERT_TRUE(host->start(48000.0));
    EXPECT_FALSE(host->copyRefusal().refused);
}

TEST_F(AsioHostTest, LoadFailuresAreRecordedWithTheirReason) {
    addDriver("Ghost ASIO", [](SimAsioDriverSetup& s) { s.registered = false; });
    addDriver("Grumpy ASIO", [](SimAsioDriverSetup& s) { s.initRefusal = "hardware not found"; });
    addDriver("Plain ASIO", [](SimAsioDriverSetup& s) { s.answersOwnClsid = false; });

    EXPECT_FALSE(host->open("Nobody ASIO"));
    // Each load failure has its own event: a name not found records the name, a class that cannot
    // be created records the HRESULT, and a refused init records the driver's own message.
    EXPECT_STREQ(event(46)->text1, "Nobody ASIO");
    EXPECT_FALSE(host->open("Ghost ASIO"));
    EXPECT_EQ(event(49)->args[0], 0x80040154u);
    EXPECT_FALSE(host->open("Grumpy ASIO"));
    EXPECT_STREQ(event(51)->text2, "hardware not found");
    // A driver that refuses init is released at once and the pointer is cleared, so nothing later
    // can call into it.
    EXPECT_EQ(host->driver, nullptr);
    EXPECT_TRUE(contains(driverCalls("Grumpy ASIO"), "release"));
    // A driver that answers only IUnknown is still used.
    EXPECT_TRUE(host->open("Plain ASIO"));
    EXPECT_TRUE(host->start(48000.0));
}

TEST_F(AsioHostTest, BufferSwitchesMoveAudioBothWays) {
    addDriver("Acme USB ASIO", [](SimAsioDriverSetup& s) { s.preferredSize = 256; });
    ASSERT_TRUE(host->open("Acme USB ASIO"));
    ASSERT_TRUE(host->start(48000.0));

    ASSERT_EQ(stepSimAsioDriver("Acme USB ASIO", 3), 3);
    // Entered and done are counted apart; equal values show that no switch is still inside the
    // callback.
    EXPECT_EQ(host->callbacksEntered.load(), 3u);
    EXPECT_EQ(host->callbacksDone.load(), 3u);
    std::vector<float> left(1024), right(1024);
    int readLeft = 0, readRight = 0;
    // Asks for more than is there: three switches of 256 frames give 768, and the read returns
    // that count without waiting for 1024. It also empties the rings, which the overflow sum at
    // the end relies on.
    host->readInputPair(0, 1, left.data(), right.data(), 1024, readLeft, readRight);
    EXPECT_EQ(readLeft, 768);
    EXPECT_EQ(readRight, 768);
    // The driver's inputs carry a 440 Hz sine at 0.5.
    for (int i : {0, 1, 300, 767}) EXPECT_NEAR(left[size_t(i)], 0.5 * std::sin(2 * M_PI * 440 * i / 48000), 1e-6) << i;
    EXPECT_EQ(left, right);

    // An output pair with 100 and 300 samples queued: both get 100 and 156 zeros.
    std::vector<float> tone(300, 0.25f);
    // The queues are uneven on purpose. Both channels of a pair take the smaller count, min(100,
    // 300), so left and right stay aligned.
    host->outputRing(0)->write(tone.data(), 100, 1);
    host->outputRing(1)->write(tone.data(), 300, 1);
    // The three earlier switches used halves 0, 1 and 0, so this one fills half 1, which is the
    // half inspected below.
    ASSERT_EQ(stepSimAsioDriver("Acme USB ASIO", 1), 1);  // half 1
    // Channel numbers run through the inputs first, so 2 and 3 are the two outputs.
    for (long out : {2L, 3L}) {
        const auto* samples = static_cast<const int16_t*>(simAsioDriverBuffer("Acme USB ASIO", out, 1));
        ASSERT_NE(samples, nullptr);
        // 0.25 * 32767 is 8191.75, truncated to 8191.
        EXPECT_EQ(samples[99], int16_t(0.25f * 32767.0f));
        EXPECT_EQ(samples[100], 0);
        EXPECT_EQ(samples[255], 0);
    }
    // Only 100 of the 300 were taken; the other 200 wait for a later switch.
    EXPECT_EQ(host->outputRingFill(1), 200u);
    // Not armed yet: nothing counted.
    EXPECT_EQ(host->outputUnderrunFramesOf(0), 0u);

    // A full block arms the outputs; a short one after it counts the missing frames.
    std::vector<float> block(256, 0.1f);
    host->outputRing(0)->write(block.data(), 256, 1);
    // Ring 1 still holds 200, so 56 more make a full 256 on both sides.
    host->outputRing(1)->write(block.data(), 56, 1);
    ASSERT_EQ(stepSimAsioDriver("Acme USB ASIO", 1), 1);
    host->outputRing(0)->write(block.data(), 100, 1);
    host->outputRing(1)->write(block.data(), 100, 1);
    ASSERT_EQ(stepSimAsioDriver("Acme USB ASIO", 1), 1);
    // 100 of 256 frames were ready, so 156 are missing on each channel.
    EXPECT_EQ(host->outputUnderrunFramesOf(0), 156u);
    EXPECT_EQ(host->outputUnderrunFramesOf(1), 156u);
    // A re-arm stops the counting until the next full block.
    host->rearmOutput(0);
    // The request is only noted here; the next buffer switch carries it out, which is why the
    // answer turns true after the step.
    EXPECT_FALSE(host->isOutputRearmed(0));
    ASSERT_EQ(stepSimAsioDriver("Acme USB ASIO", 1), 1);
    EXPECT_TRUE(host->isOutputRearmed(0));
    EXPECT_EQ(host->outputUnderrunFramesOf(0), 156u);
    // Both rings are empty in this switch. Channel 0 is disarmed and counts nothing, while channel
    // 1 is still armed and adds a whole block, giving 412.
    EXPECT_EQ(host->outputUnderrunFramesOf(1), 156u + 256u);

    // Inputs the mix thread does not read fill their rings; the rest is counted per channel.
    ASSERT_EQ(stepSimAsioDriver("Acme USB ASIO", 10), 10);
    // Since the read there were four single switches and then ten: 14 * 256 = 3584 frames against
    // a ring of 2048, so 1536 are lost. The ring is 2048 because max(4 * 256, 1440) is rounded up
    // to a power of two.
    EXPECT_EQ(host->inputOverflowFramesOf(0), (4u + 10u) * 256u - 2048u);
    EXPECT_EQ(host->inputOverflowFramesOf(0), host->inputOverflowFramesOf(1));
    // A zero timeout only polls: the event must already be set by the switches.
    EXPECT_EQ(WaitForSingleObject(host->bufferEvent, 0), WAIT_OBJECT_0);
}

TEST_F(AsioHostTest, DriverMessagesRaiseResetsAndCounts) {
    addDriver("Acme USB ASIO");
    ASSERT_TRUE(host->open("Acme USB ASIO"));
    ASSERT_TRUE(host->start(48000.0));
    // Calls the callbacks straight from the test thread, as a driver would, to see the exact
    // answer to each message.
    ASIOCallbacks& cb = host->callbacks;
    struct Case {
        long selector, value, answer;
    } answers[] = {{kAsioSelectorSupported, 2, 1}, {kAsioSelectorSupported, 4, 0}, {kAsioSelectorSupported, 6, 1},
                   {kAsioEngineVersion, 0, 2},     {kAsioOverload, 0, 0}};
    // The answer to kAsioSelectorSupported tells a driver which messages it may send, so it has to
    // agree with what the host handles: 1 for 2 and 6, 0 for 4.
    for (const auto& a : answers) EXPECT_EQ(cb.asioMessage(a.selector, a.value, nullptr, nullptr), a.answer);
    EXPECT_EQ(cb.asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr), 1);
    EXPECT_EQ(host->latencyChanges.load(), 1u);
    // Changed latencies are counted but do not ask for a reset.
    EXPECT_FALSE(host->resetPending.load());
    // A difference of 0.0005 Hz is taken as the same rate, so rounding in a driver does not
    // restart the stream.
    cb.sampleRateDidChange(48000.0005);
    EXPECT_FALSE(host->resetPending.load());
    cb.sampleRateDidChange(0);
    // The exchange also clears the flag, so that the check after the driver's own reset request
    // cannot pass on this earlier one.
    EXPECT_TRUE(host->resetPending.exchange(false));
    EXPECT_EQ(host->rateChanges.load(), 1u);

    // Through the simulated driver, as vocari-sim asks it to.
    ASSERT_EQ(postSimAsioNotice("Acme USB ASIO", "reset"), "");
    // The driver runs on a manual clock, so the posted notice is checked only after a step.
    ASSERT_EQ(stepSimAsioDriver("Acme USB ASIO", 1), 1);
    EXPECT_EQ(host->resetRequests.load(), 1u);
    EXPECT_TRUE(host->resetPending.load());
    ASSERT_EQ(postSimAsioNotice("Acme USB ASIO", "resync"), "");
    ASSERT_EQ(stepSimAsioDriver("Acme USB ASIO", 1), 1);
    EXPECT_EQ(host->resyncRequests.load(), 1u);
    // open clears a pending reset.
    ASSERT_TRUE(host->open("Acme USB ASIO"));
    EXPECT_FALSE(host->resetPending.load());
}

TEST_F(AsioHostTest, ABadBlockSizeMovesNothingAndSignalsNothing) {
    addDriver("Acme USB ASIO");
    ASSERT_TRUE(host->open("Acme USB ASIO"));
    ASSERT_TRUE(host->start(48000.0));
    // Spoils the size the callback works with while the stream is running, to reach its guard.
    host->preferredSize = 0;
    // The step still counts as run by the driver; it is the host that turns the switch away.
    ASSERT_EQ(stepSimAsioDriver("Acme USB ASIO", 1), 1);
    EXPECT_EQ(host->badSizeSwitches.load(), 1u);
    // No event means the thread waiting for audio is not woken for a block that brought nothing.
    EXPECT_EQ(WaitForSingleObject(host->bufferEvent, 0), DWORD(WAIT_TIMEOUT));
    // Puts a usable size back before TearDown destroys the host.
    host->preferredSize = 256;
}

}  // namespace asio_host_test
