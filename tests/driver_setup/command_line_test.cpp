// The tool's entry point: usage, option matching, elevation, the log file
// and the failure line.
#include <regex>

#include "driver_setup/setup_log.h"
#include "platform/sim/session_state.h"
#include "tests/driver_setup/setup_fixture.h"
#include "tests/support/child_process.h"

namespace command_line_test {

namespace {

// The whole text is compared, so a change to the tool's usage has to be made here too, down to
// spaces and line breaks.
const char* const kUsage =
    "vocari-driversetup -- Vocari audio driver installer\n"
    "\n"
    "  --install     install or upgrade (same path; never deletes the device)\n"
    "  --uninstall   remove the device and unregister the ASIO bridge\n"
    "  --status      report what is installed. Read-only, no elevation needed\n"
    "  --diagnose-format\n"
    "                report what each bus endpoint stores and what the driver\n"
    "                actually supports. Writes NOTHING.\n"
    "  --set-endpoint-format [--force]\n"
    "                set every Vocari Bus CAPTURE endpoint to 48000 Hz / 2ch /\n"
    "                32-bit float. Buses already correct are left alone unless\n"
    "                --force is given. No elevation required.\n"
    "\n"
    "Exit codes: 0 ok, 3010 ok but restart required, 50 the format interface is\n"
    "not available on this Windows build, 1168 no Vocari Bus capture endpoint\n"
    "found, 1627 a bus did not end up at 48000, anything else is a Win32 error.\n";

const char* const kElevationLine =
    "[driversetup] must run elevated -- every driver API below returns access denied without it, in ways that look "
    "like unrelated failures\n";

class CommandLineTest : public DriverSetupTest {};

TEST_F(CommandLineTest, WithoutAnOptionPrintsTheUsageUntaggedAndUnlogged) {
    machine({});
    ToolResult r = run({});
    // 87 is the Win32 code ERROR_INVALID_PARAMETER.
    EXPECT_EQ(r.code, 87);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(logFile(), "");
}

// Options match whole and case-sensitively; only the status and format
// commands are exempt from the elevation check.
TEST_F(CommandLineTest, OptionsAndElevation) {
    struct Case {
        std::vector<std::string> args;
        bool elevated;
        int code;
        std::string output;  // the whole output, or a line it holds
    };
    // The elevation check comes before the option is matched: a misspelt option gives 740
    // (ERROR_ELEVATION_REQUIRED) without elevation and the usage with 87 once elevated. "--instal"
    // shows that a prefix is not enough, and the second --status case that further arguments do no
    // harm.
    const std::vector<Case> cases = {
        {{"--STATUS"}, false, 740, kElevationLine},
        {{"--STATUS"}, true, 87, kUsage},
        {{"--install"}, false, 740, kElevationLine},
        {{"--uninstall"}, false, 740, kElevationLine},
        {{"--instal"}, true, 87, kUsage},
        {{"--status"}, false, 0, "device      : NOT PRESENT\n"},
        {{"--status", "--whatever", "x"}, false, 0, "elevated    : no\n"},
        {{"--diagnose-format"}, false, 0, "[driversetup] elevated: no\n"},
    };
    machine({});
    for (const Case& c : cases) {
        setSessionElevated(c.elevated);
        ToolResult r = run(c.args);
        std::string label = c.args[0] + (c.elevated ? " elevated" : " not elevated");
        EXPECT_EQ(r.code, c.code) << label;
        // The usage and the elevation line must be the entire output, which shows that nothing ran
        // before or after them. The reports of the other commands are longer, so a single line is
        // looked for.
        if (c.output == kUsage || c.output == kElevationLine) {
            EXPECT_EQ(r.out, c.output) << label;
        } else {
            EXPECT_NE(r.out.find(c.output), std::string::npos) << label << "\n" << r.out;
        }
    }
}

// The second argument switches --force whatever its case; anything else there is ignored.
TEST_F(CommandLineTest, TheForceFlagIgnoresCaseButNotSpelling) {
    // The bound version equals the one in the INF, so an install without force takes the shortcut.
    // That makes the shortcut's message the sign of whether the second argument counted as
    // --force.
    machine({boundVirtualDevice("1.2.3.4")});
    writeInf("06/01/2024,1.2.3.4");
    ToolResult unforced = run({"--install", "-f"});
    EXPECT_EQ(unforced.code, 0);
    EXPECT_NE(unforced.out.find("already bound and healthy"), std::string::npos) << unforced.out;
    ToolResult forced = run({"--install", "--FORCE"});
    EXPECT_NE(forced.out.find("[driversetup] staging driver package: "), std::string::npos) << forced.out;
    EXPECT_EQ(forced.out.find("already bound and healthy"), std::string::npos) << forced.out;
}

TEST_F(CommandLineTest, EveryMessageIsLoggedDatedWithoutItsTag) {
    machine({});
    ToolResult r = run({"--uninstall"});
    ASSERT_EQ(r.code, 0);
    std::string log = logFile();
    // A log line is a date, a time, two spaces and the message. regex_match needs the whole line
    // to fit, and the group keeps the message, so a leftover console tag would show up in the
    // comparison below.
    std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  (.*))");
    std::vector<std::string> messages;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        messages.push_back(m[1]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"ASIO bridge not present, skipping (" + payload.file(kBridgeFileName) + ")",
                                                  "no device present, nothing to remove"}));
    // Each run appends.
    run({"--uninstall"});
    // One message from either run: a log started afresh by the second run would hold it once.
    EXPECT_EQ(countOf(logFile(), "no device present"), 2u);
}

TEST_F(CommandLineTest, WithoutTempTheConsoleStillShowsEveryMessage) {
    machine({});
    // The log's folder comes from TEMP. Without it the log is left out, but the console output has
    // to go on as before.
    unsetenv("TEMP");
    ToolResult r = run({"--uninstall"});
    EXPECT_NE(r.out.find("[driversetup] no device present, nothing to remove\n"), std::string::npos);
    EXPECT_EQ(logFile(), "");
}

TEST_F(CommandLineTest, ALongMessageIsCutTheSameOnConsoleAndInTheLog) {
    std::string longText(1500, 'x');
    std::string out;
    {
        OutputCapture capture;
        logMessage("%s", longText.c_str());
        out = capture.out();
    }
    // The limit of 1023 characters applies to the message alone; the tag before it and the line
    // break after it come on top, so a cut message still ends its line.
    EXPECT_EQ(out, "[driversetup] " + std::string(1023, 'x') + "\n");
    EXPECT_NE(logFile().find("  " + std::string(1023, 'x') + "\n"), std::string::npos);
    // A run of 1024 would mean that the log kept more of the message than the console showed.
    EXPECT_EQ(logFile().find(std::string(1024, 'x')), std::string::npos);
}

TEST_F(CommandLineTest, TheFailureLineQuotesTheSystemText) {
    std::string out;
    {
        OutputCapture capture;
        logFailure("DiInstallDriver", 5);
        // The code has its top bit set, so it must be printed unsigned: 0xE000020B is 3758096907,
        // where a signed number would come out negative.
        logFailure("launch regsvr32", 0xE000020B);
        // The system has no text for 12345, so the line ends with the space after the hexadecimal
        // code.
        logFailure("SetupDiGetINFClass", 12345);
        out = capture.out();
    }
    EXPECT_EQ(out,
              "[driversetup] FAILED DiInstallDriver: error 5 (0x00000005) Access is denied.\n"
              "[driversetup] FAILED launch regsvr32: error 3758096907 (0xE000020B) The device instance does not exist "
              "in the registry.\n"
              "[driversetup] FAILED SetupDiGetINFClass: error 12345 (0x00003039) \n");
}

// The program itself: its payload folder is its own folder, and Linux keeps
// the low byte of its exit code.
TEST_F(CommandLineTest, TheProgramFindsItsPayloadBesideItself) {
    machine({});
    // The program is copied into the payload folder because it looks for the INF and the bridge
    // beside its own file. Started from the build folder it would report that folder instead.
    std::filesystem::copy_file(builtProgram("vocari-driversetup"), payload.file("vocari-driversetup"));
    writeInf("06/01/2024,1.2.3.4");
    ChildProcess status({payload.file("vocari-driversetup"), "--status"});
    ASSERT_TRUE(status.wait());
    EXPECT_EQ(status.exitCode(), 0);
    EXPECT_TRUE(holdsLinesInOrder(status.out(), {"payload dir : " + payload.path(), "inf         : present",
                                                 "asio bridge : missing (optional)"}));
    ChildProcess usage({payload.file("vocari-driversetup")});
    ASSERT_TRUE(usage.wait());
    // 87 fits in one byte and arrives unchanged. A code such as 3010 would arrive as 3010 - 11 *
    // 256 = 194, so it can't be compared in this way.
    EXPECT_EQ(usage.exitCode(), 87);
    EXPECT_EQ(usage.out(), kUsage);
}

}  // namespace

}  // namespace command_line_test
