// --status: the fixed-width report of payload, device, legacy devices and
// the bus formats, with and without the driver.
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/policy_config_state.h"
#include "platform/sim/session_state.h"
#include "tests/driver_setup/setup_fixture.h"

namespace status_report_test {

namespace {

// Checks the text that --status prints for a machine without the driver, a healthy one, a device
// in trouble and a device list that cannot be read. Each test describes the machine, adjusts
// formats, elevation or failures, and then runs the tool once per machine. The first two compare
// the whole output, so a changed label, space or line order fails them; the others look for chosen
// lines in order. The exit code is 0 wherever it is checked, even when the report shows missing
// parts or a failure.
class StatusReportTest : public DriverSetupTest {};

TEST_F(StatusReportTest, AnEmptyMachine) {
    machine({});
    // Sessions count as elevated unless a test says otherwise, as the "yes" in the next test
    // shows, so the "no" line needs this call.
    setSessionElevated(false);
    ToolResult r = run({"--status"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "payload dir : " + payload.path() +
                         "\n"
                         "inf         : MISSING\n"
                         "asio bridge : missing (optional)\n"
                         "elevated    : no\n"
                         "device      : NOT PRESENT\n"
                         "legacy      : none\n"
                         "bus formats : no active Vocari Bus capture endpoints\n");
    EXPECT_EQ(logFile(), "");
}

// Only 48000 Hz, 2 channels and 32 bits pass unmarked; the sample type is not compared.
TEST_F(StatusReportTest, TheDeviceAndEachBusFormat) {
    machine({boundVirtualDevice("1.2.3.4")}, true);
    writeInf("06/01/2024,1.2.3.4");
    placeBridge();
    FormatSpec mix;  // 48000 Hz stereo float
    auto pcm = [](uint32_t rate, uint16_t bits) { return FormatSpec{rate, 2, bits, 0, false, true}; };
    // Indexes start at 0 and printed names at 1, so this is Vocari Bus 2; index 0 is not touched
    // and shows the driver's own format as Vocari Bus 1. Buses 2, 3 and 5 each break one rule:
    // rate, sample size and channel count. Bus 4 is 32-bit PCM and passes unmarked. Bus 6 differs
    // from the usual float format in the last field alone, and its line looks the same as that of
    // bus 1.
    ASSERT_EQ(storeEndpointFormats(virtualDriverEndpointId(LaneKind::Bus, 1), pcm(44100, 16), mix), "");
    ASSERT_EQ(storeEndpointFormats(virtualDriverEndpointId(LaneKind::Bus, 2), pcm(48000, 16), mix), "");
    ASSERT_EQ(storeEndpointFormats(virtualDriverEndpointId(LaneKind::Bus, 3), pcm(48000, 32), mix), "");
    ASSERT_EQ(storeEndpointFormats(virtualDriverEndpointId(LaneKind::Bus, 4), FormatSpec{48000, 1, 32, 0, true, true}, mix), "");
    ASSERT_EQ(storeEndpointFormats(virtualDriverEndpointId(LaneKind::Bus, 5), FormatSpec{48000, 2, 32, 0, true, false}, mix), "");
    ToolResult r = run({"--status"});
    EXPECT_EQ(r.code, 0);
    // The formats shown are the stored device formats, not the engine mix: bus 2 reads 44100 Hz
    // although its mix was given as 48000 Hz.
    EXPECT_EQ(r.out, "payload dir : " + payload.path() +
                         "\n"
                         "inf         : present\n"
                         "asio bridge : present\n"
                         "elevated    : yes\n"
                         "device      : PRESENT\n"
                         "instance id : ROOT\\MEDIA\\0000\n"
                         "started     : yes\n"
                         "problem     : 0 (CM_PROB_NONE)\n"
                         "legacy      : none\n"
                         "Vocari Bus 1: 48000 Hz / 2ch / 32-bit float\n"
                         "Vocari Bus 2: 44100 Hz / 2ch / 16-bit PCM   <- not 48000/2ch/32f\n"
                         "Vocari Bus 3: 48000 Hz / 2ch / 16-bit PCM   <- not 48000/2ch/32f\n"
                         "Vocari Bus 4: 48000 Hz / 2ch / 32-bit PCM\n"
                         "Vocari Bus 5: 48000 Hz / 1ch / 32-bit float   <- not 48000/2ch/32f\n"
                         "Vocari Bus 6: 48000 Hz / 2ch / 32-bit float\n");
}

TEST_F(StatusReportTest, ADeviceInTrouble) {
    nlohmann::json stopped = boundVirtualDevice("1.2.3.4");
    // Starts from a healthy record and changes two fields, so the "NO" and the "investigate" mark
    // come from these alone. A problem of 0 is printed with CM_PROB_NONE instead of the mark.
    stopped["started"] = false;
    stopped["problem"] = 28;
    nlohmann::json unreadable = boundVirtualDevice("1.2.3.4");
    // Here the status query itself fails, and its code 13 comes back in the report as cr=13. The
    // device is still listed as PRESENT, because finding it and reading its status are separate
    // steps.
    unreadable["statusFails"] = 13;
    machine({stopped});
    EXPECT_TRUE(holdsLinesInOrder(run({"--status"}).out,
                                  {"device      : PRESENT", "started     : NO", "problem     : 28 <-- investigate"}));
    // The first run has already loaded the machine with the stopped device. Forgetting it makes
    // the next run read the new description.
    freshMachine();
    machine({unreadable});
    EXPECT_TRUE(holdsLinesInOrder(run({"--status"}).out,
                                  {"device      : PRESENT", "status      : CM_Get_DevNode_Status failed (cr=13)"}));
}

TEST_F(StatusReportTest, DevicesThatCannotBeListed) {
    machine({});
    // When listing fails, the legacy entry says "unknown" rather than the "none" of an empty
    // machine, so a failed query is not taken for a clean result. The device line does read NOT
    // PRESENT in both cases; the FAILED line above it tells them apart.
    injectDeviceDatabaseFailure("SetupDiGetClassDevs", 5);
    ToolResult r = run({"--status"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(holdsLinesInOrder(r.out, {"[driversetup] FAILED SetupDiGetClassDevs(ROOT): error 5 (0x00000005) Access is denied.",
                                          "device      : NOT PRESENT",
                                          "legacy      : unknown (the ROOT devices could not be listed)"}));
}

}  // namespace

}  // namespace status_report_test
