/*
 * Runs the listener's polling cycle against simulated endpoints, processes and audio sessions.
 * Each cycle yields printed lines for sources whose playing apps changed, and writes bus recorder
 * state into the stream watch and the counter table. The tests call the cycle by hand with a fixed
 * clock, so both lines and stamps are exact.
 */
#include "engine/diagnostics/app_audio_listener.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/sim/driver_endpoints.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/virtual_driver.h"

namespace app_audio_listener_test {

namespace {

int64_t fixedNowMs() { return 777; }

class AppAudioListenerTest : public ::testing::Test {
protected:
    // The listener goes first, while the simulated machine and the driver's shared memory it was
    // polling still exist.
    void TearDown() override {
        listener.reset();
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
    }

    // Runs one poll and hands back only the lines it printed; the exchange leaves the list empty
    // for the next call.
    std::vector<std::string> cycle() {
        listener->cycle(*table, watch, output, fixedNowMs);
        return std::exchange(printed, {});
    }
    // An empty string from the open call means success; the returned serial identifies the
    // session, though these tests ignore it.
    static uint64_t session(const std::string& endpoint, DWORD pid, AudioSessionState state, bool system = false) {
        uint64_t serial = 0;
        EXPECT_EQ(openAudioSession(endpoint, pid, state, &serial, system), "");
        return serial;
    }

    std::unique_ptr<CounterTable> table = std::make_unique<CounterTable>();
    StreamWatch watch;
    std::vector<std::string> printed;
    // The callback writes to the fixture's own list, and a line sent to the error stream fails the
    // test.
    DiagnosticOutput output{[this](bool toErr, const std::string& line) {
        EXPECT_FALSE(toErr);
        printed.push_back(line);
    }};
    std::unique_ptr<AppAudioListener> listener = std::make_unique<AppAudioListener>();
};

TEST_F(AppAudioListenerTest, ASourceIsReportedWhenWhatItPlaysChanges) {
    const std::string desktop = virtualDriverEndpointId(LaneKind::Source, 0);
    EXPECT_TRUE(cycle().empty()) << "idle sources at start";

    ASSERT_EQ(startSimProcess(4100, "C:\\Apps\\a.exe"), "");
    ASSERT_EQ(startSimProcess(4200, "C:\\Apps\\b.exe"), "");
    session(desktop, 4100, AudioSessionStateActive);
    session(desktop, 4200, AudioSessionStateActive);
    // A second session of the same process, which makes b.exe count as x2.
    session(desktop, 4200, AudioSessionStateActive);
    EXPECT_EQ(cycle(), std::vector<std::string>{"[vocari-engine] app audio: Desktop (source 0) playing a.exe, b.exe x2"});
    EXPECT_TRUE(cycle().empty());

    // The sessions are never closed here: ending their processes is enough to make the source read
    // as playing nothing.
    ASSERT_EQ(stopSimProcess(4100), "");
    ASSERT_EQ(stopSimProcess(4200), "");
    EXPECT_EQ(cycle(), std::vector<std::string>{"[vocari-engine] app audio: Desktop (source 0) playing nothing"});
    EXPECT_TRUE(cycle().empty());

    // A disabled endpoint described under the source's id stands in for the driver's.
    EndpointSpec gone = plainEndpoint(desktop, eRender, "Desktop (gone)");
    gone.state = DEVICE_STATE_DISABLED;
    ASSERT_EQ(addEndpoint(gone), "");
    EXPECT_EQ(cycle(), std::vector<std::string>{"[vocari-engine] app audio: Desktop (source 0) not measured"});
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(cycle().empty());
}

TEST_F(AppAudioListenerTest, BusRecordersAreStampedAndFoldedIntoTheWindow) {
    const std::string bus2 = virtualDriverEndpointId(LaneKind::Bus, 1);
    session(bus2, 300, AudioSessionStateActive);
    session(bus2, 301, AudioSessionStateInactive);
    session(bus2, 302, AudioSessionStateExpired);
    session(bus2, 303, AudioSessionStateActive, true);
    // Still unset before the first cycle, so the 777 found later must come from that cycle.
    EXPECT_EQ(watch.listenerPolledMs.load(), kNeverMs);
    cycle();
    EXPECT_EQ(watch.busCapturing[1].load(), 1);
    EXPECT_EQ(watch.busLastCapturingMs[1].load(), 777);
    EXPECT_EQ(watch.busCapturing[0].load(), 0);
    EXPECT_EQ(watch.busLastCapturingMs[0].load(), kNeverMs);
    EXPECT_EQ(watch.listenerPolledMs.load(), 777);
    // Peaks read one above the session count, so 1 means measured with none, as bus index 0 shows.
    // Active and inactive make 2 open, read as 3; one active reads as 2; adding the expired one
    // makes 3, read as 4.
    EXPECT_EQ(takeWindowPeak(table->busOpen[1]), 3u);
    EXPECT_EQ(takeWindowPeak(table->busCapturing[1]), 2u);
    EXPECT_EQ(takeWindowPeak(table->busAny[1]), 4u) << "the expired one counts, the system sounds never";
    EXPECT_EQ(takeWindowPeak(table->busOpen[0]), 1u);
}

}  // namespace

}  // namespace app_audio_listener_test
