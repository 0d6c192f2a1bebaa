// Drives the vocari-dsp program through its command line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/pitch/harmonizer_node.h"
#include "tests/support/child_process.h"
#include "tests/support/folder_names.h"
#include "tests/support/full_disk.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

namespace vocari_dsp_tool_test {

namespace {

// `out` holds standard output followed by standard error, so the order in which the program wrote
// to the two streams is lost. `status` is the exit code, or -1 when the program did not finish in
// time.
struct ToolRun {
    int status;
    std::string out;
};

// Runs vocari-dsp with space-separated arguments; returns its exit code and
// its standard output and error together.
ToolRun runTool(const TempDir&, const std::string& args) {
    // No shell is involved: the argument string is split at whitespace and quotes mean nothing, so
    // a path put into `args` must contain no spaces. "--type 0 --out /x/b.wav" becomes four
    // arguments after the program's path.
    std::vector<std::string> argv{builtProgram("vocari-dsp")};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    ChildProcess child(argv);
    // A timeout gets a status that differs from 0, which fails the tests that expect success. The
    // refusal test accepts a nonzero status, but there the text "timed out" lacks the expected
    // message, so a hang still fails.
    if (!child.wait()) return {-1, "timed out"};
    return {child.exitCode(), child.out() + child.err()};
}

// A file that cannot be opened comes back as an empty string and raises no error. Callers
// therefore check the exit status or the size before they rely on two files being equal.
std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Appends the low `bytes` bytes of `v`, least significant first, as WAV headers need on whatever
// machine this runs. 48000 is 0xBB80, so put(s, 48000, 4) adds 80 BB 00 00. `bytes` must not
// exceed 4, since a shift of 32 or more is undefined for this type.
void put(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xff);
}

// A 32-bit float WAV file whose header claims `rate` and `channels`, with
// `frames` frames of a quiet ramp; its data chunk claims `claimedFrames`, or
// the frames it holds.
void writeFloatWav(const std::string& path, uint32_t rate, uint16_t channels, uint32_t frames,
                   uint32_t claimedFrames = 0) {
    // A `claimedFrames` of 0 means "not given", so a header that claims zero frames cannot be
    // asked for this way. The claim changes the size fields alone, not the samples written: 500
    // stereo frames with a claim of 501 give a header of 4008 data bytes over 4000 real ones.
    const uint32_t dataBytes = (claimedFrames ? claimedFrames : frames) * channels * 4;
    std::string s = "RIFF";
    // The RIFF size counts what follows its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk with
    // its header, and 8 for the data chunk's header make 36, and the samples come on top.
    put(s, 36 + dataBytes, 4);
    s += "WAVEfmt ";
    // 16 is the length of the fmt fields that follow, which are 2, 2, 4, 4, 2 and 2 bytes. Adding
    // a field means changing this number, the 36 above and the 44-byte offset used by `channelOf`.
    put(s, 16, 4);
    // Format tag 3 marks IEEE float samples and goes with the 32 bits per sample written below.
    put(s, 3, 2);
    put(s, channels, 2);
    put(s, rate, 4);
    // Bytes per second. For the absurd rates some tests write, the product passes 32 bits and
    // wraps, which is well defined for unsigned values; the rate field itself still holds the
    // claimed rate.
    put(s, rate * channels * 4, 4);
    put(s, channels * 4u, 2);
    put(s, 32, 2);
    s += "data";
    put(s, dataBytes, 4);
    // The index counts interleaved samples, not frames, so the ramp climbs across the channels and
    // starts again after 100 samples, running from 0 to 0.099. With 0 channels the loop writes
    // nothing and the file is a bare header.
    for (uint32_t i = 0; i < frames * channels; ++i) {
        const float v = 0.001f * float(i % 100);
        uint32_t bits;
        // Copying the bits lets `put` write the float in little-endian order without breaking the
        // aliasing rules.
        std::memcpy(&bits, &v, 4);
        put(s, bits, 4);
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller starts the program on the file.
    std::ofstream(path, std::ios::binary) << s;
}

// The samples of one channel of a float WAV file vocari-dsp wrote.
std::vector<float> channelOf(const std::string& wav, int channels, int channel) {
    std::vector<float> samples;
    // Samples start after a 44-byte header and are interleaved, 4 bytes each. Channel 1 of a
    // stereo file is read at offsets 48, 56, 64 and so on. The bound leaves out an incomplete
    // sample at the end. The file must be float with a plain header; a 16-bit one would be
    // misread.
    for (size_t at = 44 + size_t(channel) * 4; at + 4 <= wav.size(); at += size_t(channels) * 4) {
        float v;
        std::memcpy(&v, wav.data() + at, 4);
        samples.push_back(v);
    }
    return samples;
}

}  // namespace

// Generates a file, runs it through type 0 and compares the two files byte for byte, header
// included. A quarter of a second at 48000 Hz makes the 12000 frames the report must name.
TEST(VocariDspTool, PassThroughReproducesItsInputFileAndReportsClean) {
    TempDir dir;
    const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
    ToolRun gen = runTool(dir, "--type 0 --gen noise --seconds 0.25 --channels 2 --out " + a);
    ASSERT_EQ(gen.status, 0) << gen.out;
    // The block is larger than the 12000 frames of the file, so the run also covers a block size
    // that the signal cannot fill.
    ToolRun pass = runTool(dir, "--type 0 --in " + a + " --block 20000 --out " + b);
    ASSERT_EQ(pass.status, 0) << pass.out;
    EXPECT_NE(pass.out.find("frames 12000\n"), std::string::npos) << pass.out;
    EXPECT_NE(pass.out.find("latency 0\n"), std::string::npos) << pass.out;
    EXPECT_NE(pass.out.find("scrubbed 0\n"), std::string::npos) << pass.out;
    EXPECT_NE(pass.out.find("rejected 0\n"), std::string::npos) << pass.out;
    EXPECT_NE(pass.out.find("allocations 0\n"), std::string::npos) << pass.out;
    const std::string original = bytesOf(a);
    // 96044 bytes: the header plus 12000 stereo frames of 4-byte samples. Checked first, so that
    // two empty reads cannot pass as equal files.
    ASSERT_EQ(original.size(), 44u + 12000u * 2u * 4u);
    EXPECT_EQ(bytesOf(b), original);
}

TEST(VocariDspTool, RunsEveryDynamicsNodeWithItsLatencyAndWithoutAllocating) {
    TempDir dir;
    const std::string out = dir.file("o.wav");
    // Latencies are in samples at 48000 Hz, 48 to the millisecond. Two rows show a latency that
    // follows a parameter: `2=5` gives 240 samples, which is 5 ms, and `2=120` gives 5760, which
    // is 120 ms.
    const struct {
        const char* args;
        int latency;
    } cases[] = {
        {"--type 1", 0},  {"--type 2 --param 0=-30", 0}, {"--type 4", 0}, {"--type 5", 1440}, {"--type 6", 24},
        {"--type 6 --param 2=5", 240}, {"--type 9 --param 1=-100", 0}, {"--type 10", 0},
        {"--type 16", 0}, {"--type 29 --param 0=100", 0}, {"--type 34 --param 2=120", 5760}, {"--type 43 --param 0=1", 0},
    };
    for (const auto& c : cases) {
        ToolRun r = runTool(dir, std::string(c.args) + " --gen noise --seconds 0.25 --channels 2 --out " + out);
        // A failed run ends the whole test here, since its report would be meaningless; the later
        // checks let the remaining cases run.
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.out;
        // The newline in the searched text makes the number exact: without it, an expected 24
        // would also be found in "latency 240".
        EXPECT_NE(r.out.find("latency " + std::to_string(c.latency) + "\n"), std::string::npos) << c.args << r.out;
        EXPECT_NE(r.out.find("allocations 0\n"), std::string::npos) << c.args << r.out;
        EXPECT_NE(r.out.find("scrubbed 0\n"), std::string::npos) << c.args << r.out;
    }
}

TEST(VocariDspTool, RunsTheSoundMakingNodesWithoutAllocating) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("o.wav");
    ToolRun gen = runTool(dir, "--type 0 --gen sine --freq 200 --level 0.3 --seconds 0.5 --channels 2 --out " + in);
    ASSERT_EQ(gen.status, 0) << gen.out;
    // Read once before the loop, because the cases read this file and write to the other one.
    const std::string input = bytesOf(in);
    const struct {
        const char* args;
        bool changes;  // bypassed and locked nodes pass their input
    } cases[] = {
        {"--type 20", true},
        {"--type 20 --param 0=4 --param 7=5 --param 14=1", true},
        {"--type 36", true},
        {"--type 37 --param 1=1", true},
        {"--type 39 --param 0=3 --param 3=100", true},
        {"--type 20 --bypass", false},
        {"--type 39 --lock", false},
    };
    for (const auto& c : cases) {
        ToolRun r = runTool(dir, std::string(c.args) + " --in " + in + " --out " + out);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find("latency 0\n"), std::string::npos) << c.args << r.out;
        EXPECT_NE(r.out.find("allocations 0\n"), std::string::npos) << c.args << r.out;
        EXPECT_NE(r.out.find("scrubbed 0\n"), std::string::npos) << c.args << r.out;
        // Compares whole files, so a case with `changes` false must return the input bit for bit.
        // That works because the input was written by the same program and so has the same header
        // and sample format.
        EXPECT_EQ(bytesOf(out) != input, c.changes) << c.args;
    }
}

// Checks for a nonzero exit and a telling message in the combined output, without fixing the
// stream or the exact code. The cases cover unknown types, voices and generators, a missing file,
// a missing output, and a type given together with a voice, in both the option and the subcommand
// form.
TEST(VocariDspTool, RefusesWhatItCannotRun) {
    TempDir dir;
    const std::string out = dir.file("o.wav");
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"--type 42 --gen sine --out " + out, "no node for type 42"},
        {"--type 44 --gen sine --out " + out, "no node for type 44"},
        {"--voice nosuch --gen sine --out " + out, "no voice nosuch"},
        {"--type 0 --gen buzz --out " + out, "unknown generator buzz"},
        {"--type 0 --in " + dir.file("missing.wav") + " --out " + out, "cannot open"},
        {"--type 0 --gen sine", "usage"},
        {"--type 0 --voice deep --gen sine --out " + out, "usage"},
        {"--type 0 --gen sine --block 0 --out " + out, "usage"},
        {"voice nosuch --gen sine --out " + out, "no voice nosuch"},
        {"voice deep --type 1 --gen sine --out " + out, "usage"},
        {"voice", "usage"},
        {"catalog extra", "usage"},
    };
    for (const Case& c : cases) {
        ToolRun r = runTool(dir, c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
}

// Inputs it cannot use end in a line on standard error and exit 1 or 2, and
// are refused before any buffer is made for them: a folder read as a file, or a
// signal too large to hold, once ended the program in an uncaught exception.
TEST(VocariDspTool, BadInputsEndWithALineNotAnAbort) {
    TempDir dir;
    const std::string out = dir.file("o.wav");
    // Exit code 1 goes with an input that cannot be read, 2 with arguments that are refused. The
    // oversized request is 384000 x 3600 x 32 = 44236800000 samples; the same size with an unknown
    // generator must name the generator, which pins the order of the checks. 0.00001 seconds at
    // 48000 Hz is 0.48 of a frame, hence "no frame".
    const struct {
        std::string args;
        int exitCode;
        std::string line;
    } cases[] = {
        {"--type 0 --in " + dir.path() + " --out " + out, 1,
         "vocari-dsp: cannot read " + dir.path() + ": a folder, not a file"},
        {"--type 0 --gen sine --rate 2147483647 --seconds 3600 --out " + out, 2,
         "vocari-dsp: --rate takes a rate from 8000 to 384000 Hz, not '2147483647'"},
        {"--type 0 --gen buzz --rate 384000 --seconds 3600 --channels 32 --out " + out, 2,
         "vocari-dsp: unknown generator buzz"},
        {"--type 0 --gen sine --rate 384000 --seconds 3600 --channels 32 --out " + out, 2,
         "vocari-dsp: a generated signal holds at most 345600000 samples (seconds x rate x channels); 3600 seconds "
         "at 384000 Hz in 32 channels make 44236800000"},
        {"--type 0 --gen noise --seconds 0.00001 --out " + out, 2, "vocari-dsp: 1e-05 seconds at 48000 Hz make no frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Starts the program directly, not through `runTool`, because standard error has to be
        // examined apart from standard output.
        std::vector<std::string> argv{builtProgram("vocari-dsp")};
        std::istringstream words(c.args);
        for (std::string w; words >> w;) argv.push_back(w);
        ChildProcess program(argv);
        ASSERT_TRUE(program.wait());
        EXPECT_EQ(program.exitCode(), c.exitCode) << program.err();
        // Compares the first line including its newline, so text after that line is allowed but
        // text before it, or a longer first line, fails.
        EXPECT_EQ(program.err().substr(0, c.line.size() + 1), c.line + "\n");
    }
    // The help text must state the same sample limit as the refusal above, on standard output; a
    // change of the limit has to be made in both expectations.
    ChildProcess help({builtProgram("vocari-dsp"), "--help"});
    ASSERT_TRUE(help.wait());
    EXPECT_NE(help.out().find("\n       a generated signal holds at most 345600000 samples (seconds x rate x channels)\n"),
              std::string::npos)
        << help.out();
}

TEST(VocariDspTool, SixteenBitFilesComeBackSixteenBitAndUnchanged) {
    TempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    // Uses a file made by another program, so the reader is tested on a header that vocari-dsp did
    // not write. The test needs sox at this path.
    ChildProcess sox({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", in, "synth",
                      "0.1", "sine", "300", "vol", "0.5"});
    ASSERT_TRUE(sox.wait());
    ASSERT_EQ(sox.exitCode(), 0) << sox.err();
    ToolRun r = runTool(dir, "--type 41 --bypass --in " + in + " --out " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("frames 4800\n"), std::string::npos) << r.out;
    // sox may add chunks of its own; compare the samples, which sit at the end.
    const std::string a = bytesOf(in), b = bytesOf(out);
    // 0.1 seconds at 48000 Hz is 4800 frames, at 2 channels of 2 bytes 19200 bytes after the
    // header. Output widened to float would be twice that, so the size proves that the sample
    // format was kept.
    ASSERT_EQ(b.size(), 44u + 4800u * 2u * 2u);
    EXPECT_EQ(a.substr(a.size() - 4800 * 4), b.substr(44));
}

TEST(VocariDspTool, RunsTheToneNodesCleanAndTheFiltersChangeTheSound) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    ToolRun gen = runTool(dir, "--type 0 --gen sine --freq 100 --seconds 0.2 --channels 2 --out " + in);
    ASSERT_EQ(gen.status, 0) << gen.out;
    // `changes` false asks for output identical to the input, not merely similar, so these rows
    // also show that the signal path adds no rounding of its own.
    const struct {
        const char* args;
        bool changes;
    } cases[] = {
        {"--type 3", false},  // an EQ without bands is transparent
        {"--type 7 --param 0=1000", true},
        {"--type 8 --param 0=20 --param 1=0.3", true},
        {"--type 40 --param 0=2", false},
        {"--type 7 --bypass", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = dir.file("out.wav");
        ToolRun r = runTool(dir, std::string(c.args) + " --in " + in + " --out " + out);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("latency 0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("rejected 0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("allocations 0\n"), std::string::npos) << r.out;
        EXPECT_EQ(bytesOf(out) != bytesOf(in), c.changes);
    }
}

// Checks the program's report alone; the rendered sound is not compared with the input here.
TEST(VocariDspTool, RunsTheDelayLineFamilyAndTheBedsWithoutLatencyOrAllocation) {
    TempDir dir;
    const std::string out = dir.file("o.wav");
    const char* cases[] = {
        "--type 12 --param 7=4",  "--type 12 --param 8=1", "--type 13 --param 6=1", "--type 14 --param 8=6",
        "--type 18 --param 2=-95", "--type 19 --param 3=4", "--type 21 --param 0=6", "--type 32 --param 2=100",
    };
    for (const char* args : cases) {
        ToolRun r = runTool(dir, std::string(args) + " --gen noise --seconds 0.25 --channels 2 --out " + out);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.out;
        EXPECT_NE(r.out.find("latency 0\n"), std::string::npos) << args << r.out;
        EXPECT_NE(r.out.find("allocations 0\n"), std::string::npos) << args << r.out;
        EXPECT_NE(r.out.find("scrubbed 0\n"), std::string::npos) << args << r.out;
    }
}

TEST(VocariDspTool, RunsThePitchNodesWithTheirLatenciesAndWithoutAllocating) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    ToolRun gen = runTool(dir, "--type 0 --gen sine --freq 450 --seconds 0.5 --channels 2 --out " + in);
    ASSERT_EQ(gen.status, 0) << gen.out;
    // Latency depends on the settings, not just on the type: type 22 reports 1250, 1200 or 0
    // samples for different parameters.
    const struct {
        const char* args;
        int latency;
    } cases[] = {
        {"--type 22 --param 0=9 --param 1=5", 1250}, {"--type 22 --param 9=1", 1200},
        {"--type 22 --param 3=0", 0},                {"--type 24 --param 0=5", 0},
        {"--type 38", 1250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = dir.file("out.wav");
        ToolRun r = runTool(dir, std::string(c.args) + " --in " + in + " --out " + out);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("latency " + std::to_string(c.latency) + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("rejected 0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("allocations 0\n"), std::string::npos) << r.out;
    }
}

TEST(VocariDspTool, RunsEveryColourNodeWithItsLatencyAndWithoutAllocating) {
    TempDir dir;
    const std::string in = dir.file("in.wav");
    ToolRun gen = runTool(dir, "--type 0 --gen sine --freq 180 --seconds 0.25 --channels 2 --out " + in);
    ASSERT_EQ(gen.status, 0) << gen.out;
    // For types 11 and 17 a single parameter raises the latency from 0 to 12 samples, so both
    // settings are listed.
    const struct {
        const char* args;
        int latency;
    } cases[] = {
        {"--type 11 --param 0=24", 0}, {"--type 11 --param 5=1", 12}, {"--type 17", 0},
        {"--type 17 --param 7=1", 12}, {"--type 23 --param 0=4", 0},   {"--type 25", 0},
        {"--type 26", 0},              {"--type 27", 0},               {"--type 28 --param 0=80", 0},
        {"--type 30", 0},              {"--type 31 --param 4=50", 0},  {"--type 33", 0},
        {"--type 35", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = dir.file("out.wav");
        ToolRun r = runTool(dir, std::string(c.args) + " --in " + in + " --out " + out);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("latency " + std::to_string(c.latency) + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("allocations 0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("scrubbed 0\n"), std::string::npos) << r.out;
        // The input is a sine and not silence, so a node that shapes the signal has something to
        // alter; an untouched copy fails.
        EXPECT_NE(bytesOf(out), bytesOf(in)) << "the node changes the sound";
    }
}

TEST(VocariDspTool, ListsTheCatalogAndRendersAVoiceFromAFile) {
    TempDir dir;
    ToolRun list = runTool(dir, "catalog");
    ASSERT_EQ(list.status, 0) << list.out;
    // `rfind` with position 0 can match only at the very start, so this asks that the listing
    // begins with this row.
    EXPECT_EQ(list.out.rfind("  1 deep         Deep         5 nodes  deep + warm\n", 0), 0u) << list.out;
    EXPECT_NE(list.out.find(" 21 void         Void         8 nodes  like being lost in the void\n"), std::string::npos);
    // This row and the next are matched only up to the padded name, which leaves their node counts
    // and descriptions free to change.
    EXPECT_NE(list.out.find(" 90 rpm45        45 RPM       "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("103 plainsong    Plainsong    "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("voices 103\n"), std::string::npos) << list.out;

    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    ToolRun gen = runTool(dir, "--type 0 --gen sine --freq 180 --level 0.3 --seconds 0.5 --channels 2 --out " + in);
    ASSERT_EQ(gen.status, 0) << gen.out;
    for (const char* voice : {"deep", "void", "dispatch"}) {
        ToolRun r = runTool(dir, std::string("voice ") + voice + " --in " + in + " --out " + out);
        ASSERT_EQ(r.status, 0) << voice << "\n" << r.out;
        EXPECT_NE(r.out.find("frames 24000\n"), std::string::npos) << voice << r.out;
        EXPECT_NE(r.out.find("scrubbed 0\n"), std::string::npos) << voice << r.out;
        EXPECT_NE(r.out.find("allocations 0\n"), std::string::npos) << voice << r.out;
        const std::string rendered = bytesOf(out);
        // 0.5 seconds at 48000 Hz is 24000 frames. Equal sizes mean that a voice neither adds a
        // tail nor drops frames.
        EXPECT_EQ(rendered.size(), bytesOf(in).size()) << voice;
        EXPECT_NE(rendered, bytesOf(in)) << voice;
    }
}

// Every type the factory makes is listed, and a table's rows carry the
// class's own names, units, ranges and defaults.
TEST(VocariDspTool, NodesListsEveryTypeWithItsParameters) {
    TempDir dir;
    const ToolRun r = runTool(dir, "nodes");
    ASSERT_EQ(r.status, 0) << r.out;
    // Holds the listing and the factory together in both directions: a type the factory builds
    // must have a row, and one for which it returns null must have none.
    for (NodeType type = 0; type < kNodeTypeCount; ++type) {
        char head[16];
        // The leading newline and the padded width keep type 4 from being found inside the row of
        // type 14 or 34.
        std::snprintf(head, sizeof head, "\n%2d ", int(type));
        // The first row has no newline before it, so type 0 is also accepted at the very start of
        // the output.
        EXPECT_EQ(r.out.find(head) != std::string::npos || (type == 0 && r.out.rfind(" 0 ", 0) == 0),
                  buildDspNode(type, 1) != nullptr)
            << int(type);
    }
    const size_t harmonizer = r.out.find("\n38 HarmonizerNode\n");
    ASSERT_NE(harmonizer, std::string::npos) << r.out;
    // The expected rows are built from the class's own table, so a changed range or default needs
    // no edit here. The layout is fixed, though: the column widths and `%g`, which prints 100.0 as
    // "100", must match the program's.
    for (const ParamSpec& p : HarmonizerNode::kParams) {
        char row[160];
        std::snprintf(row, sizeof row, "     %2d %-22s %-6s min %g  max %g  default %g\n", p.index, p.name, p.unit,
                      double(p.minimum), double(p.maximum), double(p.defaultValue));
        // The search starts at the node's heading, so a matching row of a node listed earlier does
        // not count.
        EXPECT_NE(r.out.find(row, harmonizer), std::string::npos) << row;
    }
}

// A file piped in is read like any other: only a folder is refused.
TEST(VocariDspTool, ReadsAFilePipedToItsStandardInput) {
    TempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    ToolRun gen = runTool(dir, "--type 0 --gen noise --seconds 0.1 --channels 2 --out " + in);
    ASSERT_EQ(gen.status, 0) << gen.out;
    // The "sh" after the script becomes $0, which makes the input $1, the program $2 and the
    // output $3. A pipeline's exit status is that of its last command, so the code checked below
    // is the program's and not that of cat.
    ChildProcess piped({"/bin/sh", "-c", "cat \"$1\" | \"$2\" --type 0 --in /dev/stdin --out \"$3\"", "sh", in,
                        builtProgram("vocari-dsp"), out});
    ASSERT_TRUE(piped.wait());
    EXPECT_EQ(piped.exitCode(), 0) << piped.err();
    EXPECT_NE(piped.out().find("frames 4800\n"), std::string::npos) << piped.out();
    // Compared as a plain truth value, so a failure prints the message and not two binary files.
    EXPECT_TRUE(bytesOf(out) == bytesOf(in)) << "the piped file comes out as it went in";
}

// A header's rate and channel count are held to what --rate and --channels
// take: at 4 GHz the nodes once passed the input unprocessed, and channels
// past the first two left as they came, both with exit 0.
TEST(VocariDspTool, RefusesAFileWhoseRateOrChannelsItDoesNotRun) {
    TempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    // Besides gross values, the rows sit just outside the limits: 7999 and 384001 Hz, and 33
    // channels. The good field of each row stays within range, so the reason names the one that is
    // wrong.
    const struct {
        uint32_t rate;
        uint16_t channels;
        std::string reason;
    } cases[] = {
        {4000000000u, 2, " is at 4000000000 Hz: vocari-dsp takes a rate from 8000 to 384000 Hz"},
        {1, 2, " is at 1 Hz: vocari-dsp takes a rate from 8000 to 384000 Hz"},
        {7999, 1, " is at 7999 Hz: vocari-dsp takes a rate from 8000 to 384000 Hz"},
        {384001, 1, " is at 384001 Hz: vocari-dsp takes a rate from 8000 to 384000 Hz"},
        {48000, 33, " has 33 channels: vocari-dsp takes a channel count from 1 to 32"},
        {48000, 64, " has 64 channels: vocari-dsp takes a channel count from 1 to 32"},
        {48000, 0, " has 0 channels: vocari-dsp takes a channel count from 1 to 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        writeFloatWav(in, c.rate, c.channels, 64);
        // Removes an output left by an earlier case, so that the check for a missing file below
        // speaks for this case alone.
        std::remove(out.c_str());
        ChildProcess program({builtProgram("vocari-dsp"), "--type", "7", "--in", in, "--out", out});
        ASSERT_TRUE(program.wait());
        EXPECT_EQ(program.exitCode(), 1);
        // Compares the whole of standard error, so a second line or a warning beside the refusal
        // fails as well.
        EXPECT_EQ(program.err(), "vocari-dsp: " + in + c.reason + "\n");
        EXPECT_FALSE(std::ifstream(out).good()) << "no output is written";
    }
}

// Every channel goes through the chain, however many the file has up to the
// limit: a filter changes each one alike, and a voice changes each one.
TEST(VocariDspTool, ProcessesEveryChannelOfAFile) {
    TempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    // Covers counts beyond stereo up to the limit of 32. The voice is not held to `alike`; its
    // channels need only differ from their input.
    const struct {
        int channels;
        const char* chain;
        bool alike;  // each channel comes out as the first does
    } cases[] = {
        {3, "--type 7 --param 0=1000", true},
        {4, "--type 7 --param 0=1000", true},
        {32, "--type 7 --param 0=1000", true},
        {5, "voice deep", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + c.chain);
        const std::string channels = std::to_string(c.channels);
        ToolRun gen = runTool(dir, "--type 0 --gen sine --freq 3000 --seconds 0.05 --channels " + channels + " --out " + in);
        ASSERT_EQ(gen.status, 0) << gen.out;
        ToolRun r = runTool(dir, std::string(c.chain) + " --in " + in + " --out " + out);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("frames 2400\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("allocations 0\n"), std::string::npos) << r.out;
        const std::string input = bytesOf(in), output = bytesOf(out);
        // Sizes are settled first, so that a difference found below lies in the samples and not in
        // a missing frame or channel.
        ASSERT_EQ(output.size(), input.size());
        const std::vector<float> first = channelOf(output, c.channels, 0);
        for (int channel = 0; channel < c.channels; ++channel) {
            const std::vector<float> processed = channelOf(output, c.channels, channel);
            EXPECT_NE(processed, channelOf(input, c.channels, channel)) << "channel " << channel << " left as it came";
            // Comparing with the first channel relies on the generator writing the same signal to
            // each channel. It catches a filter that shares its state between channels, which
            // would alter them but not alike.
            if (c.alike) {
                EXPECT_EQ(processed, first) << "channel " << channel;
            }
        }
    }
}

// A disk that fills while the output is written fails the run with a line
// that says why, leaves no part of the file and keeps the older output: one
// cut at 64 KiB was once left behind, and under a file size limit the program
// was ended by its signal, silently.
TEST(VocariDspTool, AFullDiskLeavesNoOutputFile) {
    TempDir dir;
    const std::string out = dir.file("out.wav");
    // The older file is complete and closed before the program starts, since the stream ends with
    // this statement.
    std::ofstream(out) << "an older output";
    // One second at 48000 Hz is at least 192000 bytes of float samples, so the limit is met while
    // the output is being written and not before.
    ChildProcess program(onADiskThatFillsAt(kSmallDiskBytes, {builtProgram("vocari-dsp"), "--type", "0", "--gen", "sine",
                                                              "--seconds", "1", "--out", out}));
    ASSERT_TRUE(program.wait());
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_EQ(program.err(), "vocari-dsp: cannot write " + out + ": " + kPastTheLimit + "\n");
    EXPECT_EQ(readFile(out), "an older output");
    // Lists the whole folder, so a partial file left under another name is caught as well as a
    // damaged output.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"}) << "a part of the output was left";
}

// A stream that is no WAV file is refused after its first 12 bytes, while
// it still flows: the whole stream was once read first, so /dev/zero grew
// the program until it ran out of memory.
TEST(VocariDspTool, RefusesAStreamThatIsNoWavFileWithoutReadingItToTheEnd) {
    TempDir dir;
    int stream[2];
    ASSERT_EQ(pipe2(stream, O_CLOEXEC), 0);
    // Both ends are created close-on-exec. Clearing the flag on the read end lets the program
    // inherit it, while the write end stays with the test.
    fcntl(stream[0], F_SETFD, 0);  // the program's end
    // The length is given because the text contains zero bytes. The 12 bytes differ from a real
    // header in the last letter alone, so the refusal has to come from looking at all of them.
    ASSERT_EQ(write(stream[1], "RIFF\0\0\0\0WAVX", 12), 12);
    const std::string in = "/dev/fd/" + std::to_string(stream[0]);
    ChildProcess program({builtProgram("vocari-dsp"), "--type", "9", "--in", in, "--out", dir.file("o.wav")});
    close(stream[0]);
    // The write end stays open during the wait, so the stream has no end yet. A program that reads
    // on blocks until `wait` gives up. The result is kept and asserted after the close below, so a
    // failure does not leak the descriptor.
    const bool ended = program.wait();
    close(stream[1]);
    ASSERT_TRUE(ended) << "the program waited for the end of the stream";
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_EQ(program.err(), "vocari-dsp: " + in + " is not a WAV file\n");
}

// A file whose data chunk claims more than it holds is run as far as it
// goes, and says so: it was once run without a word.
TEST(VocariDspTool, SaysWhenAFileEndsBeforeItsDataChunkDoes) {
    TempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    // The claims run from huge (125000000 stereo frames, 1000000000 bytes) through one frame too
    // many to exact, where standard error must stay empty. The file holds 500 frames in each case.
    const struct {
        uint32_t claimedFrames;
        std::string line;
    } cases[] = {
        {125000000, "vocari-dsp: " + in + " ends early: its data chunk claims 125000000 frames, 500 were read\n"},
        {501, "vocari-dsp: " + in + " ends early: its data chunk claims 501 frames, 500 were read\n"},
        {500, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claimedFrames);
        writeFloatWav(in, 48000, 2, 500, c.claimedFrames);
        ChildProcess program({builtProgram("vocari-dsp"), "--type", "0", "--in", in, "--out", out});
        ASSERT_TRUE(program.wait());
        // A short file is a warning, not a failure: the run succeeds and reports the frames it
        // really read.
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_EQ(program.err(), c.line);
        EXPECT_NE(program.out().find("frames 500\n"), std::string::npos) << program.out();
    }
}

}  // namespace vocari_dsp_tool_test
