// The stand-ins the driver setup tool calls: INF values, the shell launch
// with its exit code, the session's elevation, the policy interface and
// their vocari-sim commands.
#include <filesystem>
#include <fstream>

#include "platform/sim/driver_endpoints.h"
#include "platform/sim/policy_config_state.h"
#include "platform/sim/session_state.h"
#include "platform/win/fault.h"
#include "platform/win/policy_config.h"
#include "platform/win/profile_strings.h"
#include "platform/win/security.h"
#include "platform/win/shell_execute.h"
#include "platform/win/sync.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/tool_runner.h"

namespace setup_stand_ins_test {

namespace {

class SetupStandIns : public SimFixture {};

// Returns "-" when the value is not found, as that is the default passed in. The 24-unit buffer
// limits a result to 23 characters plus the terminator. The path is widened byte by byte, which is
// right only for ASCII names.
std::u16string profileValue(const std::string& file, const char16_t* section, const char16_t* key) {
    char16_t out[24] = {};
    std::u16string path(file.begin(), file.end());
    DWORD n = GetPrivateProfileStringW(section, key, u"-", out, 24, path.c_str());
    return std::u16string(out, n);
}

TEST_F(SetupStandIns, ProfileStrings) {
    std::string inf = root.path() + "/x.inf";
    // The version section appears twice, in different case, with another section between them that
    // also has a DriverVer. The temporary stream closes at the end of the statement, so the file
    // is complete before it is read.
    std::ofstream(inf) << "; comment\r\n[version]\r\nDriverVer = 06/01/2024, 1.2.3.4 \r\nProvider=\"Vocari\"\r\n"
                          "[Other]\r\nDriverVer=9\r\n[Version]\r\nClass=MEDIA\r\nClass=LATER\r\nLong=0123456789abcdefghijklmnopqrstuvwxyz\r\n";
    // Section and key match regardless of case, the blanks around the value are dropped, and the 9
    // under Other does not leak in.
    EXPECT_EQ(profileValue(inf, u"Version", u"driverver"), u"06/01/2024, 1.2.3.4");
    EXPECT_EQ(profileValue(inf, u"Version", u"Provider"), u"Vocari");
    // Found only in the second version section, so both are searched; of the two Class lines
    // there, the later wins.
    EXPECT_EQ(profileValue(inf, u"Version", u"Class"), u"LATER");
    // The 36 characters are cut to the 23 that fit.
    EXPECT_EQ(profileValue(inf, u"Version", u"Long"), u"0123456789abcdefghijklm");
    EXPECT_EQ(profileValue(inf, u"Version", u"Missing"), u"-");
    EXPECT_EQ(profileValue(root.path() + "/absent.inf", u"Version", u"Class"), u"-");
}

TEST_F(SetupStandIns, ALaunchedProgramIsWaitedForAndGivesItsExitCode) {
    std::string script = root.path() + "/prog";
    // Exits with 7 only if the arguments arrive as exactly /s and a b, so the code checked below
    // also proves that the quoted parameter stayed in one piece.
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = \"/s\" ] && [ \"$2\" = \"a b\" ] && exit 7\nexit 1\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::u16string file(script.begin(), script.end());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS is what makes the call hand back hProcess, which the caller must
    // then close.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpFile = file.c_str();
    info.lpParameters = u"/s \"a b\"";
    ASSERT_TRUE(ShellExecuteExW(&info));
    ASSERT_NE(info.hProcess, nullptr);
    // The exit code is final only once the process has ended, so the wait comes first; it is
    // limited to ten seconds.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(info.hProcess);

    info.lpFile = u"/nonexistent/regsvr32.exe";
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SetupStandIns, ElevationFollowsTheSession) {
    // Opens a fresh token on each call, so a change to the session shows at once. Gives 1 or 0 for
    // the elevation flag, -1 if the token cannot be opened and -2 if it cannot be queried.
    auto elevated = [] {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return -1;
        TOKEN_ELEVATION e{};
        DWORD size = 0;
        BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
        CloseHandle(token);
        return ok ? int(e.TokenIsElevated) : -2;
    };
    EXPECT_EQ(elevated(), 1);
    ToolRun off = runSimTool({"elevated", "no"});
    ASSERT_EQ(off.exitCode, 0) << off.errors;
    EXPECT_EQ(elevated(), 0);
    setSessionTokenError(5);
    // The injected error strikes when the token is opened, hence -1 and not -2.
    EXPECT_EQ(elevated(), -1);
    EXPECT_EQ(runSimTool({"elevated", "maybe"}).exitCode, 2);
}

TEST_F(SetupStandIns, ThePolicyInterfaceStoresFormatsOfTheDriversEndpoints) {
    ToolRun stored = runSimTool({"policy", "format", "Vocari Bus 2", "--rate", "44100", "--bits", "16", "--pcm"});
    ASSERT_EQ(stored.exitCode, 0) << stored.errors;
    SimMachine::syncCurrent();
    // Index 1 is "Vocari Bus 2": the index counts from zero, the displayed name from one.
    std::string bus = virtualDriverEndpointId(LaneKind::Bus, 1);
    std::u16string id(bus.begin(), bus.end());
    Ref<IPolicyConfig> policy;
    ASSERT_EQ(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig, policy.putVoid()), S_OK);
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(policy->GetDeviceFormat(id.c_str(), FALSE, &format), S_OK);
    EXPECT_EQ(format->nSamplesPerSec, 44100u);
    EXPECT_EQ(format->wBitsPerSample, 16);
    // The format is allocated for the caller, who frees it with CoTaskMemFree.
    CoTaskMemFree(format);

    // Differs from the 44.1 kHz 16-bit format stored above, so the last format check can pass only
    // if SetDeviceFormat took effect.
    WAVEFORMATEXTENSIBLE target = float48kStereo();
    ASSERT_EQ(runSimTool({"policy", "refuse", "Vocari Bus 2", "--hr", "0x80070005"}).exitCode, 0);
    // The refusal reaches the policy object that already exists, returns the code given to the
    // tool, and holds until the accept command.
    EXPECT_EQ(policy->SetDeviceFormat(id.c_str(), &target.Format, &target.Format), E_ACCESSDENIED);
    ASSERT_EQ(runSimTool({"policy", "accept", "Vocari Bus 2"}).exitCode, 0);
    EXPECT_EQ(policy->SetDeviceFormat(id.c_str(), &target.Format, &target.Format), S_OK);
    EXPECT_TRUE(SimMachine::current()->find(bus)->description()->deviceFormat.sameSamples(FormatSpec{}));

    // Comes last because nothing in this test makes the interface available again.
    ASSERT_EQ(runSimTool({"policy", "unavailable"}).exitCode, 0);
    Ref<IPolicyConfig> none;
    EXPECT_EQ(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig, none.putVoid()), REGDB_E_CLASSNOTREG);
}

}  // namespace

}  // namespace setup_stand_ins_test
