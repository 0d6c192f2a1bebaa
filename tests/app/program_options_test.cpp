// Every program refuses words it cannot use with a line that names them and
// a non-zero exit, before it touches the machine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace program_options_test {

namespace {

// One command line with the outcome it must have. The refusal test runs it as a child process,
// compares the exit code exactly and looks for the line in the joined output.
struct Refusal {
    // The program is a bare name here; builtProgram turns it into the path to run.
    std::vector<std::string> args;  // program first
    // Matched as a substring with a newline added, so it must reach the end of a printed line, but
    // text such as a program prefix may stand before it.
    std::string line;               // printed on standard output or error
    int exitCode;
};

// A library that loads and has no registration entry points.
const std::string kLibraryWithoutEntries = std::string(VOCARI_LIB_DIR) + "/libvocari-sim-asio.so";

// The exit codes differ between programs and, for regsvr32 and vocari-sim, between kinds of
// failure, so a new row needs the code of its own case. The --freq bound follows the rate and is
// exclusive: at --rate 8000 the limit is 4000, and 4000 itself is refused. The rows copy
// kLibraryWithoutEntries while they are built, so that string has to stay defined above the table.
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
    {{"vocari-dsp", "--type", "0", "--gen", "sine", "--level", "5", "--out", "o.wav"},
     "vocari-dsp: --level takes a level from 0 to 1 (1 is full scale), not '5'", 2},
    {{"vocari-dsp", "--type", "0", "--gen", "sine", "--freq", "-5", "--out", "o.wav"},
     "vocari-dsp: --freq takes a frequency in Hz above 0 and below 24000 (half the rate), not '-5'", 2},
    {{"vocari-dsp", "--type", "0", "--gen", "sine", "--rate", "8000", "--freq", "4000", "--out", "o.wav"},
     "vocari-dsp: --freq takes a frequency in Hz above 0 and below 4000 (half the rate), not '4000'", 2},
    {{"vocari-dsp", "--type", "15", "--gen", "sine", "--param", "0=500", "--out", "o.wav"},
     "vocari-dsp: --param 0=500: Pitch of PitchShifterNode takes -24 to 24 st", 2},
    {{"vocari-dsp", "--type", "15", "--gen", "sine", "--param", "4=1", "--out", "o.wav"},
     "vocari-dsp: --param 4=1: PitchShifterNode has parameters 0 to 3 (vocari-dsp nodes lists them)", 2},
    {{"vocari-sim", "session-play", "99999", "sine", "--seconds", "1"},
     "no process 99999 runs, and none has an audio session under that id", 1},
    {{"vocari-sim", "show", "--verbose"}, "vocari-sim show: unknown option --verbose (try vocari-sim help)", 2},
    {{"vocari-sim", "frobnicate"}, "vocari-sim: unknown command frobnicate (try vocari-sim help)", 2},
    {{"regsvr32"}, "regsvr32: no library named", 1},
    {{"regsvr32", "/i", "lib.so"}, "regsvr32: unknown option /i", 1},
    {{"regsvr32", "/nonexistent/lib.so"},
     "regsvr32: the module \"/nonexistent/lib.so\" failed to load: /nonexistent/lib.so: cannot open shared object "
     "file: No such file or directory",
     3},
    {{"regsvr32", "/u", kLibraryWithoutEntries},
     "regsvr32: the module \"" + kLibraryWithoutEntries +
         "\" was loaded, but the entry point DllUnregisterServer was not found",
     4},
    {{"vocari-engine", "--port", "9002"}, "[vocari-engine] unrecognized argument: --port", 64},
    {{"vocari-driversetup", "--stats"}, "  --status      report what is installed. Read-only, no elevation needed", 87},
};

}  // namespace

TEST(ProgramOptions, EveryProgramRefusesWhatItCannotUseWithALineAndAnExitCode) {
    EngineFixture home;  // a private sim root, so a program that did start would touch nothing shared
    for (const Refusal& r : kRefusals) {
        // A copy, because the table is const and the trace below still wants the short program
        // name.
        std::vector<std::string> args = r.args;
        args[0] = builtProgram(args[0]);
        ChildProcess program(args, home.env());
        // A row may hold the program name alone, as the bare regsvr32 one does, so the second word
        // is read only if there is one.
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        // A failed wait ends the whole test, while a wrong code or line below is reported and the
        // next row still runs.
        ASSERT_TRUE(program.wait());
        EXPECT_EQ(program.exitCode(), r.exitCode) << program.out() << program.err();
        // The rows don't say which stream carries the line, so both are searched.
        const std::string printed = program.out() + program.err();
        EXPECT_NE(printed.find(r.line + "\n"), std::string::npos) << printed;
    }
}

// Asked for help, a program prints its usage on standard output and exits 0,
// rather than taking the word for a file or an option it lacks.
TEST(ProgramOptions, HelpPrintsTheUsage) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"vocari-dsp", "--help"}, "usage: vocari-dsp catalog"},
        {{"vocari-asio-host", "--help"}, "usage: vocari-asio-host [--driver NAME]"},
        {{"regsvr32", "/?"}, "usage: regsvr32 [/u] [/s] LIBRARY"},
        {{"regsvr32", "--help"}, "usage: regsvr32 [/u] [/s] LIBRARY"},
    };
    EngineFixture home;
    for (const auto& [words, usage] : cases) {
        std::vector<std::string> args = words;
        args[0] = builtProgram(args[0]);
        ChildProcess program(args, home.env());
        SCOPED_TRACE(words[0] + " " + words[1]);
        ASSERT_TRUE(program.wait());
        EXPECT_EQ(program.exitCode(), 0) << program.err();
        // With a start position of 0, rfind can match only at the very beginning: it gives 0 if
        // the output opens with the usage and npos otherwise.
        EXPECT_EQ(program.out().rfind(usage, 0), 0u) << program.out();
        EXPECT_EQ(program.err(), "");
    }
}

// The ASIO host names the drivers it can load, and refuses a pair of inputs a
// driver lacks by the driver's own channel counts.
TEST(ProgramOptions, TheAsioHostListsDriversAndRefusesAMissingPair) {
    EngineFixture home;
    // Hands back the finished process so that callers can read its output, errors and exit code.
    // It returns a value, which rules out ASSERT_TRUE here, so a failed wait is recorded and the
    // test goes on. The runs share one environment, which is how a driver added by one is seen by
    // the next.
    auto run = [&](std::vector<std::string> args) {
        args[0] = builtProgram(args[0]);
        auto program = std::make_unique<ChildProcess>(args, home.env());
        EXPECT_TRUE(program->wait());
        return program;
    };
    // Has to come before the driver is added, as it expects an empty registry.
    EXPECT_EQ(run({"vocari-asio-host", "--list"})->out(), "no ASIO drivers are registered\n");
    // The three input names and two output names give the counts expected in the refusal below.
    // Without this driver the later checks mean nothing, hence the ASSERT.
    ASSERT_EQ(run({"vocari-sim", "asio", "add", "Desk Pair", "--inputs", "Mic L,Mic R,Line", "--outputs", "Out L,Out R",
                   "--clsid", "{6A1C4C42-4D1B-4B5A-9E0F-0123456789AB}"})
                  ->exitCode(),
              0);
    EXPECT_EQ(run({"vocari-asio-host", "--list"})->out(), "Desk Pair {6A1C4C42-4D1B-4B5A-9E0F-0123456789AB}\n");
    // --input names the first channel of a pair, counted from 0. With 3 inputs (0 to 2) the last
    // pair starts at 1; 2 lacks only its second channel, and 1000 lacks both.
    for (const char* input : {"2", "1000"}) {
        auto refused = run({"vocari-asio-host", "--driver", "Desk Pair", "--input", input, "--out", home.home.file("o.wav")});
        EXPECT_EQ(refused->exitCode(), 1);
        // Input 2 gives "2/3" and 1000 gives "1000/1001".
        const std::string pair = std::string(input) + "/" + std::to_string(std::stoi(input) + 1);
        // Compared whole, so any further text on standard error fails the test.
        EXPECT_EQ(refused->err(), "vocari-asio-host: Desk Pair has 3 inputs and 2 outputs: no inputs " + pair +
                                      " to record (--input takes 0 to 1)\n");
    }
}

}  // namespace program_options_test
