// --set-endpoint-format and --diagnose-format on the virtual driver's bus
// endpoints. The waits (500 ms polls for the endpoints, 200 ms checks of a
// write) run on the manual clock.
#include <atomic>
#include <thread>

#include "platform/sim/driver_endpoints.h"
#include "platform/sim/policy_config_state.h"
#include "platform/sim/sim_endpoint.h"
#include "tests/driver_setup/setup_fixture.h"
#include "tests/support/manual_clock.h"

namespace endpoint_format_test {

namespace {

// Runs the setup tool against a simulated machine and checks how it brings the virtual driver's
// bus endpoints to 48000 Hz, and what the read-only diagnosis prints about them. A test describes
// the machine first, then stores formats or sets refusals, then runs the tool; what a bus holds
// afterwards is read from the simulated machine itself, not from the tool's output. Runs that wait
// go through runOnClock, which moves a manual clock, so thirty seconds of polling pass at once and
// elapsedMs can be compared exactly. Bus numbers passed to busId start at 0 while the printed
// names start at 1, so busId(2) is "Vocari Bus 3".
std::string busId(uint32_t n) { return virtualDriverEndpointId(LaneKind::Bus, n); }
// The fifth field picks the sample type: false is printed as PCM, true as float. pcm(44100, 16)
// therefore reads "44100 Hz / 2ch / 16-bit PCM" in the expected lines.
FormatSpec pcm(uint32_t rate, uint16_t bits) { return FormatSpec{rate, 2, bits, 0, false, true}; }
FormatSpec floatMix(uint32_t rate) { return FormatSpec{rate, 2, 32, 0, true, true}; }

class EndpointFormatTest : public DriverSetupTest {
protected:
    // Runs the tool on a thread of its own, moving the manual clock to each
    // due time of its waits until it ends; `step` runs before every advance
    // with the milliseconds the clock has moved so far.
    ToolResult runOnClock(const std::vector<std::string>& args, const std::function<void(int64_t)>& step = {}) {
        // The manual clock has to exist before the start time is read and before the tool thread
        // begins, so that the start, the waits and the elapsed time are all on the same clock.
        ManualClock clock;
        const int64_t start = TestClock::now();
        std::atomic<bool> done{false};
        ToolResult result;
        std::thread tool([&] {
            result = run(args);
            // Set after the result is stored, because the loop below ends as soon as it sees this
            // flag. A tool that returns without waiting ends the loop with the clock unmoved.
            done = true;
        });
        while (!done) {
            // With no timed wait pending the tool is still working, or has not started yet. The
            // loop then gives it one real millisecond instead of moving the clock, so manual time
            // passes only when a wait was seen.
            if (TestClock::timedWaits() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (step) step((TestClock::now() - start) / kTicksPerMs);
            // Jumps exactly to the next due time, never past it, which is what lets tests demand
            // exact totals. The due time is optional, since the wait may have ended after it was
            // counted; in that case the clock stays put and the loop looks again.
            if (auto due = TestClock::nextDue()) TestClock::advance(*due - TestClock::now());
        }
        tool.join();
        elapsedMs = (TestClock::now() - start) / kTicksPerMs;
        return result;
    }

    // What bus n stores now.
    static FormatSpec stored(uint32_t bus) { return SimMachine::current()->find(busId(bus))->description()->deviceFormat; }

    // Manual milliseconds taken by the latest runOnClock call, overwritten by the next one. A
    // plain run() leaves it unchanged, so compare it straight after the run it belongs to.
    int64_t elapsedMs = 0;
};

TEST_F(EndpointFormatTest, EveryBusAt44100IsCorrected) {
    machine({}, true);
    // Gives each bus a device format and an engine mix format, both at the wrong rate. ASSERT
    // stops the test if the setup fails, since the checks below would then mean nothing.
    for (uint32_t b = 0; b < 6; ++b) ASSERT_EQ(storeEndpointFormats(busId(b), pcm(44100, 16), floatMix(44100)), "");
    ToolResult r = runOnClock({"--set-endpoint-format"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(holdsLinesInOrder(
        r.out, {"[driversetup] 6 \"Vocari Bus\" capture endpoint(s) found",
                "[driversetup] Vocari Bus 1: 44100 Hz / 2ch / 16-bit PCM stored -- not 48000 Hz, correcting",
                "[driversetup] Vocari Bus 1: 44100 Hz / 2ch / 16-bit PCM -> 48000 Hz / 2ch / 32-bit float (hr=0x00000000)",
                "[driversetup] Vocari Bus 6: 44100 Hz / 2ch / 16-bit PCM -> 48000 Hz / 2ch / 32-bit float (hr=0x00000000)",
                "[driversetup] endpoint format: 6 endpoint(s), 6 written to 48000 Hz, 0 left as found, 0 failed"}));
    for (uint32_t b = 0; b < 6; ++b) {
        FormatSpec now = stored(b);
        // The whole sample format has to change, not just the rate: 16-bit PCM becomes 32-bit
        // float at 48000 Hz.
        EXPECT_TRUE(now.sameSamples(floatMix(48000))) << b;
    }
    // The summary also reaches the log file, where it follows two spaces rather than the
    // "[driversetup]" tag of the console.
    EXPECT_NE(logFile().find("  endpoint format: 6 endpoint(s), 6 written to 48000 Hz"), std::string::npos);
}

// Without --force only the rate is compared; with it every bus is written.
TEST_F(EndpointFormatTest, ABusAt48000IsLeftAloneUnlessForced) {
    machine({}, true);
    // Bus 1 has the right rate but the wrong sample format, which shows that a plain run looks no
    // further than the rate. The other five keep the format the driver came with, and the count of
    // 6 left as found includes them.
    ASSERT_EQ(storeEndpointFormats(busId(0), pcm(48000, 16), floatMix(48000)), "");
    ToolResult plain = runOnClock({"--set-endpoint-format"});
    EXPECT_EQ(plain.code, 0);
    EXPECT_TRUE(holdsLinesInOrder(
        plain.out, {"[driversetup] Vocari Bus 1: 48000 Hz / 2ch / 16-bit PCM stored, left alone (already at 48000 Hz)",
                    "[driversetup] endpoint format: 6 endpoint(s), 0 written to 48000 Hz, 6 left as found, 0 failed"}));
    EXPECT_TRUE(stored(0).sameSamples(pcm(48000, 16)));

    // Runs on the same machine, so bus 1 still holds 16-bit PCM from before. The capital letter in
    // the option shows that its case does not matter.
    ToolResult forced = runOnClock({"--set-endpoint-format", "--Force"});
    EXPECT_EQ(forced.code, 0);
    EXPECT_TRUE(holdsLinesInOrder(
        forced.out, {"[driversetup] Vocari Bus 1: 48000 Hz / 2ch / 16-bit PCM -> 48000 Hz / 2ch / 32-bit float (hr=0x00000000)",
                     "[driversetup] endpoint format: 6 endpoint(s), 6 written to 48000 Hz, 0 left as found, 0 failed"}));
    EXPECT_EQ(forced.out.find("left alone"), std::string::npos);
}

// A write that does not take is checked five times, 200 ms apart, and counted as failed.
TEST_F(EndpointFormatTest, AWriteThatDoesNotTakeFailsTheRun) {
    machine({}, true);
    for (uint32_t b = 0; b < 6; ++b) ASSERT_EQ(storeEndpointFormats(busId(b), pcm(44100, 16), floatMix(44100)), "");
    // Two kinds of refusal: bus 3 gets an error code, while for bus 5 the call reports success and
    // yet stores nothing. The second is caught only because the tool reads the format back instead
    // of relying on the result code, hence the FAILED line with hr=0x00000000.
    setPolicyWriteRefusal(busId(2), E_ACCESSDENIED);
    setPolicyWriteRefusal(busId(4), S_OK);
    ToolResult r = runOnClock({"--set-endpoint-format"});
    EXPECT_EQ(r.code, 1627);
    EXPECT_TRUE(holdsLinesInOrder(
        r.out, {"[driversetup] FAILED Vocari Bus 3: still 44100 Hz / 2ch / 16-bit PCM after SetDeviceFormat (was 44100 Hz "
                "/ 2ch / 16-bit PCM, hr=0x80070005)",
                "[driversetup] FAILED Vocari Bus 5: still 44100 Hz / 2ch / 16-bit PCM after SetDeviceFormat (was 44100 Hz "
                "/ 2ch / 16-bit PCM, hr=0x00000000)",
                "[driversetup] endpoint format: 6 endpoint(s), 4 written to 48000 Hz, 0 left as found, 2 failed"}));
    // Five checks have four waits between them, so each of the two failing buses costs 4 * 200 =
    // 800 ms, 1600 ms together. The four buses that take the write add nothing, because their
    // first check comes without a wait.
    EXPECT_EQ(elapsedMs, 2 * 4 * 200);
    EXPECT_TRUE(stored(2).sameSamples(pcm(44100, 16)));
}

TEST_F(EndpointFormatTest, WithoutBusEndpointsItGivesUpAfterThirtySeconds) {
    machine({}, false);
    ToolResult r = runOnClock({"--set-endpoint-format"});
    EXPECT_EQ(r.code, 1168);
    // The limit is met exactly: sixty polls of 500 ms make 30000 ms, with no extra wait at the
    // end.
    EXPECT_EQ(elapsedMs, 30000);
    EXPECT_EQ(r.out,
              "[driversetup] no active \"Vocari Bus\" capture endpoint appeared within 30000 ms, nothing to set (run "
              "--status: either the device has not started, or the restart the driver asked for has not happened yet)\n");
}

TEST_F(EndpointFormatTest, EndpointsThatAppearDuringTheWaitAreSet) {
    machine({}, false);
    bool installed = false;
    ToolResult r = runOnClock({"--set-endpoint-format"}, [&](int64_t ms) {
        // The step runs while the tool is already waiting. At 2000 ms the poll for that moment has
        // found nothing, the driver is installed, and the clock then moves to 2500 ms, where the
        // next poll finds the endpoints; hence the 2500 expected below. The flag keeps a later
        // step from installing again.
        if (ms >= 2000 && !installed) {
            installDriver();
            installed = true;
        }
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(elapsedMs, 2500);
    EXPECT_NE(r.out.find("[driversetup] 6 \"Vocari Bus\" capture endpoint(s) found\n"), std::string::npos) << r.out;
}

TEST_F(EndpointFormatTest, WithoutThePolicyInterfaceNothingIsTouched) {
    machine({}, true);
    ASSERT_EQ(storeEndpointFormats(busId(0), pcm(44100, 16), floatMix(44100)), "");
    // The interface is taken away after the format is stored, so the run meets a bus that does
    // need correcting and still must leave it as it is.
    setPolicyConfigAvailable(false);
    ToolResult set = runOnClock({"--set-endpoint-format"});
    EXPECT_EQ(set.code, 50);
    EXPECT_EQ(set.out,
              "[driversetup] FAILED CoCreateInstance(PolicyConfig): hr=0x80040154 -- this Windows build does not expose "
              "the interface the Sound applet uses, so the bus format cannot be set from here\n");
    EXPECT_TRUE(stored(0).sameSamples(pcm(44100, 16)));

    // The diagnosis still succeeds without the interface, because the stored format can be read by
    // other means. Just the "policy default" lines, which need the interface, drop out.
    ToolResult diagnosis = run({"--diagnose-format"});
    EXPECT_EQ(diagnosis.code, 0);
    EXPECT_TRUE(holdsLinesInOrder(diagnosis.out,
                                  {"[driversetup] IPolicyConfig CoCreateInstance: hr=0x80040154 (NOT available)",
                                   "[driversetup] 6 \"Vocari Bus\" capture endpoint(s)", "[driversetup] -- Vocari Bus 1",
                                   "[driversetup]   stored DeviceFormat: 44100 Hz / 2ch / 16-bit PCM"}));
    EXPECT_EQ(diagnosis.out.find("policy default"), std::string::npos);
}

TEST_F(EndpointFormatTest, TheDiagnosisReportsEachEndpoint) {
    machine({}, true);
    ASSERT_EQ(storeEndpointFormats(busId(0), pcm(44100, 16), floatMix(44100)), "");
    ToolResult r = run({"--diagnose-format", "--RENDER", "ignored"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(holdsLinesInOrder(r.out, {"[driversetup] elevated: yes",
                                          "[driversetup] IPolicyConfig CoCreateInstance: hr=0x00000000 (interface available)",
                                          "[driversetup] 6 \"Vocari\" RENDER endpoint(s)", "[driversetup] -- Vocari Desktop"}));
    EXPECT_EQ(countOf(r.out, "[driversetup] -- "), 6u);
    // A format line comes in one of two forms, so both are counted and added: nine formats for
    // each of six endpoints make 54 lines.
    EXPECT_EQ(countOf(r.out, "  IsFormatSupported ") + countOf(r.out, " shared="), 6u * 9u);

    ToolResult buses = run({"--diagnose-format"});
    // The three sources can be told apart because bus 1 was given two different formats: the mix
    // and policy default=TRUE show the 32-bit float one, the stored format and default=FALSE the
    // 16-bit PCM one. At 48000 Hz shared mode only offers a closest match, since the engine mixes
    // at 44100, while exclusive mode accepts it.
    EXPECT_TRUE(holdsLinesInOrder(
        buses.out, {"[driversetup] 6 \"Vocari Bus\" capture endpoint(s)", "[driversetup] -- Vocari Bus 1",
                    "[driversetup]   stored DeviceFormat: 44100 Hz / 2ch / 16-bit PCM",
                    "[driversetup]   engine mix format: 44100 Hz / 2ch / 32-bit / IEEE_FLOAT",
                    "[driversetup]   policy default=TRUE : 44100 Hz / 2ch / 32-bit / IEEE_FLOAT",
                    "[driversetup]   policy default=FALSE: 44100 Hz / 2ch / 16-bit / PCM",
                    "[driversetup]   48000/32/float  shared=no(closest) exclusive=yes         (0x00000001 / 0x00000000)"}));
    // It writes nothing.
    EXPECT_TRUE(stored(0).sameSamples(pcm(44100, 16)));
}

}  // namespace

}  // namespace endpoint_format_test
