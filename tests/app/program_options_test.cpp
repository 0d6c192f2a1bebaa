// Every program refuses words it cannot use with a line that names them and
// a non-zero exit, before it touches the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace program_options_test {

namespace {

struct Refusal {
    std::vector<std::string> args;  // program first
    std::string line;               // printed on standard output or error
    int exitCode;
};

const Refusal kRefusals[] = {
    {{"vocari-asio-host", "--seconds", "-1"}, "--seconds takes a length in seconds from 0.01 to 3600, not '-1'", 2},
    {{"vocari-asio-host", "--seconds", "abc"}, "--seconds takes a length in seconds from 0.01 to 3600, not 'abc'", 2},
    {{"vocari-asio-host", "--frames", "0"}, "--frames takes a buffer size in frames from 1 to 65536, not '0'", 2},
    {{"vocari-asio-host", "--out"}, "vocari-asio-host: --out needs a value", 2},
    {{"vocari-asio-host", "--record"}, "vocari-asio-host: unknown option --record", 2},
    {{"vocari-dsp", "--type", "15", "--gen", "sine", "--seconds", "nan", "--out", "o.wav"},
     "vocari-dsp: --seconds takes a length in seconds above 0, at most 3600, not 'nan'", 2},
    {{"vocari-dsp", "--type", "15", "--gen", "sine", "--param", "0=inf", "--out", "o.wav"},
     "vocari-dsp: --param takes INDEX=VALUE (a parameter number and a number), not '0=inf'", 2},
    {{"vocari-dsp", "--type", "15", "--gen", "sine", "--octave", "1", "--out", "o.wav"},
     "vocari-dsp: unknown option --octave", 2},
    {{"vocari-dsp", "--type", "15", "--gen", "sine"}, "vocari-dsp: name the output: --out FILE.wav", 2},
    {{"vocari-sim", "show", "--verbose"}, "vocari-sim show: unknown option --verbose (try vocari-sim help)", 2},
    {{"vocari-sim", "frobnicate"}, "vocari-sim: unknown command frobnicate (try vocari-sim help)", 2},
    {{"regsvr32"}, "regsvr32: no library named", 1},
    {{"regsvr32", "/i", "lib.so"}, "regsvr32: unknown option /i", 1},
    {{"vocari-engine", "--port", "9002"}, "[vocari-engine] unrecognized argument: --port", 64},
    {{"vocari-driversetup", "--stats"}, "  --status      report what is installed. Read-only, no elevation needed", 87},
};

}  // namespace

TEST(ProgramOptions, EveryProgramRefusesWhatItCannotUseWithALineAndAnExitCode) {
    EngineFixture home;  // a private sim root, so a program that did start would touch nothing shared
    for (const Refusal& r : kRefusals) {
        std::vector<std::string> args = r.args;
        args[0] = builtProgram(args[0]);
        ChildProcess program(args, home.env());
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        ASSERT_TRUE(program.wait());
        EXPECT_EQ(program.exitCode(), r.exitCode) << program.out() << program.err();
        const std::string printed = program.out() + program.err();
        EXPECT_NE(printed.find(r.line + "\n"), std::string::npos) << printed;
    }
}

}  // namespace program_options_test
