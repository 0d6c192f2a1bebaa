// The simulated ASIO drivers as a host meets them: added and changed through
// vocari-sim, created through the registry, switching buffers on their own
// clock, and logging the calls made on them.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/sim/call_log.h"
#include "platform/sim/sim_asio_drivers.h"
#include "platform/win/asio.h"
#include "platform/win/inproc_server.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/tool_runner.h"
#include "tests/support/wait_for.h"

namespace sim_asio_driver_test {

namespace {

class SimAsioDriverTest : public SimFixture {
protected:
    // The base fixture is set up first, and the loader is in place before a test body calls
    // create().
    void SetUp() override {
        SimFixture::SetUp();
        installInprocServerLoader();
    }

    // Finds the driver's class id by name and passes it as the interface id too, which is the ASIO
    // convention. Returns null when creation fails, with the reason in result if asked for. The
    // caller owns the reference and must call Release.
    IASIO* create(const std::string& name, HRESULT* result = nullptr) {
        auto setup = findSimAsioDriver(name);
        GUID clsid{};
        if (setup) guidFromString(setup->clsid, clsid);
        void* object = nullptr;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
        if (result) *result = hr;
        return static_cast<IASIO*>(object);
    }
};

// ASIO callbacks are plain function pointers with no user data, so what they record has to be
// global. It is atomic because the callbacks may run on a driver thread while the test polls.
// Values carry over from one test to the next unless a test resets them.
std::atomic<int> switches{0};
std::atomic<long> lastMessage{0};

// createBuffers takes a pointer to this struct, so each test keeps it in a local that outlives the
// buffers.
ASIOCallbacks countingCallbacks() {
    return ASIOCallbacks{[](long, ASIOBool) { switches.fetch_add(1); }, [](ASIOSampleRate) {},
                         [](long selector, long value, void*, double*) -> long {
                             // Claims support for reset requests alone, so a driver that asks
                             // first must announce any other change as a reset. These queries
                             // return before the store below and so never replace the last real
                             // message.
                             if (selector == kAsioSelectorSupported) return value == kAsioResetRequest ? 1 : 0;
                             lastMessage.store(selector);
                             return 1;
                         },
                         nullptr};
}

}  // namespace

TEST_F(SimAsioDriverTest, AddedByTheToolAndCreatedThroughTheRegistry) {
    // A granularity of -1 is the ASIO way of saying that sizes go in powers of two, here from 32
    // to 1024.
    ToolRun add = runSimTool({"asio", "add", "Acme USB ASIO", "--inputs", "Mic L,Mic R", "--outputs",
                              "Main L,Main R,Phones L,Phones R", "--type", "16", "--min", "32", "--max", "1024",
                              "--preferred", "128", "--granularity", "-1", "--rates", "44100,48000,96000"});
    ASSERT_EQ(add.exitCode, 0) << add.errors;
    EXPECT_EQ(add.output, "ASIO driver Acme USB ASIO\n");
    // The tool accepts the driver but leaves it out of the registry, so creating it must fail
    // below with REGDB_E_CLASSNOTREG.
    ASSERT_EQ(runSimTool({"asio", "add", "ASIO4ALL v2", "--unregistered"}).exitCode, 0);
    EXPECT_EQ(runSimTool({"asio", "add", "X", "--min", "many"}).exitCode, 2);

    HRESULT hr = S_OK;
    EXPECT_EQ(create("ASIO4ALL v2", &hr), nullptr);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);

    IASIO* driver = create("Acme USB ASIO");
    ASSERT_NE(driver, nullptr);
    // init returns an ASIOBool, not an error code, so success is ASIOTrue and not ASE_OK.
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    long ins = 0, outs = 0, mn = 0, mx = 0, pref = 0, gran = 0;
    driver->getChannels(&ins, &outs);
    driver->getBufferSize(&mn, &mx, &pref, &gran);
    EXPECT_EQ(ins, 2);
    EXPECT_EQ(outs, 4);
    EXPECT_EQ((std::vector<long>{mn, mx, pref, gran}), (std::vector<long>{32, 1024, 128, -1}));
    EXPECT_EQ(driver->canSampleRate(96000), ASE_OK);
    EXPECT_NE(driver->canSampleRate(22050), ASE_OK);
    ASIOChannelInfo info{};
    // Channels count from zero within their own direction: channel 1 with isInput false is the
    // second output.
    info.channel = 1;
    info.isInput = ASIOFalse;
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "Main R");
    EXPECT_EQ(info.type, ASIOSTInt16LSB);
    // Released before the log is read, because the release itself must appear there.
    driver->Release();

    const ToolRun log = runSimTool({"asio", "log"});
    EXPECT_NE(log.output.find("asio Acme USB ASIO: init -> true"), std::string::npos) << log.output;
    EXPECT_NE(log.output.find("asio Acme USB ASIO: release"), std::string::npos);
}

TEST_F(SimAsioDriverTest, RunsOnItsOwnClockStallsAndAsksForResets) {
    SimAsioDriverSetup setup;
    setup.name = "Clocked ASIO";
    setup.inputs = {{"In 1", ASIOSTFloat32LSB}};
    setup.outputs = {{"Out 1", ASIOSTFloat32LSB}};
    setup.minSize = 16;
    setup.preferredSize = 48;  // 1 ms at 48000
    ASSERT_EQ(addSimAsioDriver(setup), "");
    IASIO* driver = create("Clocked ASIO");
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(driver->setSampleRate(48000), ASE_OK);
    // One input and one output, both channel 0. createBuffers fills in the two halves of each
    // channel's double buffer.
    ASIOBufferInfo buffers[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASIOCallbacks callbacks = countingCallbacks();
    ASSERT_EQ(driver->createBuffers(buffers, 2, 48, &callbacks), ASE_OK);
    ASSERT_NE(buffers[0].buffers[0], nullptr);
    ASSERT_NE(buffers[1].buffers[1], nullptr);
    // Reset before start, so that only switches of this run count.
    switches = 0;
    ASSERT_EQ(driver->start(), ASE_OK);
    // Twenty switches of 48 frames are 20 ms of device time.
    EXPECT_TRUE(waitFor([] { return switches.load() >= 20; }));

    ASSERT_EQ(runSimTool({"asio", "notify", "Clocked ASIO", "reset"}).exitCode, 0);
    EXPECT_TRUE(waitFor([] { return lastMessage.load() == kAsioResetRequest; }));

    ASSERT_EQ(runSimTool({"asio", "stall", "Clocked ASIO", "on"}).exitCode, 0);
    // Once the stall is seen, no switch follows for as long as it lasts.
    int seen = -1;
    // Compares the count with the one from the previous pass, at least 50 ms earlier, in which a
    // running driver would switch about 50 times. With seen at -1 the first pass can never match:
    // a count of 37 is stored, and the next pass succeeds only if it is still 37.
    EXPECT_TRUE(waitFor([&] {
        const int now = switches.load();
        const bool still = now == seen;
        seen = now;
        if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return still;
    }));
    ASSERT_EQ(runSimTool({"asio", "stall", "Clocked ASIO", "off"}).exitCode, 0);
    // Read after the stall is lifted, so ten more switches from here prove that the clock runs
    // again.
    const int stalledAt = switches.load();
    EXPECT_TRUE(waitFor([&] { return switches.load() >= stalledAt + 10; }));

    // Tears down in the reverse order of set-up: stop the switching, dispose of the buffers, then
    // drop the reference.
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    driver->Release();
}

// A block moved on the driver's panel while it runs: the host hears of it (as
// a reset request when it does not take buffer-size notices) and the driver
// then offers the new size, which vocari-sim lists.
TEST_F(SimAsioDriverTest, ABlockMovedOnItsPanelIsAnnouncedAndOffered) {
    SimAsioDriverSetup setup;
    setup.name = "Panel ASIO";
    setup.inputs = {{"In 1", ASIOSTFloat32LSB}};
    setup.outputs = {{"Out 1", ASIOSTFloat32LSB}};
    setup.minSize = 64;
    setup.maxSize = 1024;
    setup.preferredSize = 256;
    ASSERT_EQ(addSimAsioDriver(setup), "");
    IASIO* driver = create("Panel ASIO");
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(driver->setSampleRate(48000), ASE_OK);
    ASIOBufferInfo buffers[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASIOCallbacks callbacks = countingCallbacks();
    ASSERT_EQ(driver->createBuffers(buffers, 2, 256, &callbacks), ASE_OK);
    // Another test may have left a reset request here, which would satisfy the wait below before
    // the driver had said anything.
    lastMessage = 0;
    ASSERT_EQ(driver->start(), ASE_OK);

    // A block of zero frames is rejected as a bad argument, with exit code 2.
    EXPECT_EQ(runSimTool({"asio", "block", "Panel ASIO", "0"}).exitCode, 2);
    // Above the configured maximum of 1024 on purpose: the panel may go past it, and the offered
    // range has to follow.
    const ToolRun moved = runSimTool({"asio", "block", "Panel ASIO", "2048"});
    ASSERT_EQ(moved.exitCode, 0) << moved.errors;
    EXPECT_EQ(moved.output, "Panel ASIO now switches buffers of 2048 frames\n");
    EXPECT_TRUE(waitFor([] { return lastMessage.load() == kAsioResetRequest; }));
    long mn = 0, mx = 0, pref = 0, gran = 0;
    driver->getBufferSize(&mn, &mx, &pref, &gran);
    // The minimum stays at 64, while the maximum rises from 1024 and the preferred size from 256,
    // both to 2048.
    EXPECT_EQ((std::vector<long>{mn, mx, pref}), (std::vector<long>{64, 2048, 2048}));
    // The closing -1 is the granularity, which this setup left at its default.
    EXPECT_NE(runSimTool({"asio", "list"}).output.find("sizes=64/2048/2048/-1"), std::string::npos);

    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    driver->Release();
}

TEST_F(SimAsioDriverTest, RefusalsAreInjectedPerCall) {
    SimAsioDriverSetup setup;
    setup.name = "Moody ASIO";
    setup.inputs = {{"In 1", ASIOSTInt32LSB}};
    ASSERT_EQ(addSimAsioDriver(setup), "");
    // Refusals are set by driver name before the driver is created. Most calls take an error code,
    // and -994 is ASE_NoMemory; init takes a text instead, since it can only return true or false.
    ASSERT_EQ(runSimTool({"asio", "refuse", "Moody ASIO", "createBuffers", "-994"}).exitCode, 0);
    ASSERT_EQ(runSimTool({"asio", "refuse", "Moody ASIO", "init", "no hardware"}).exitCode, 0);
    // The exit codes differ: 2 for a call name the tool does not know, 1 for a well-formed command
    // naming a driver that does not exist.
    EXPECT_EQ(runSimTool({"asio", "refuse", "Moody ASIO", "explode", "1"}).exitCode, 2);
    EXPECT_EQ(runSimTool({"asio", "stall", "Nobody", "on"}).exitCode, 1);

    IASIO* driver = create("Moody ASIO");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    // getErrorMessage is given no size, so the caller has to supply enough room.
    char message[128] = {};
    driver->getErrorMessage(message);
    EXPECT_STREQ(message, "no hardware");
    ASIOBufferInfo buffer{ASIOTrue, 0, {}};
    ASIOCallbacks callbacks = countingCallbacks();
    // Tried even though init was refused: createBuffers must return its own injected code,
    // independent of the earlier failure.
    EXPECT_EQ(driver->createBuffers(&buffer, 1, 256, &callbacks), ASE_NoMemory);
    driver->Release();
}

}  // namespace sim_asio_driver_test
