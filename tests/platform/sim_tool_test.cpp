#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/sim/audio_policy_state.h"
#include "platform/sim/driver_shared_memory.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/wav_file.h"
#include "platform/win/sync.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/tool_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/folder_names.h"
#include "tests/support/full_disk.h"
#include "tests/support/read_file.h"

extern char** environ;

namespace sim_tool_test {

namespace {

class SimTool : public SimFixture {};

size_t lineCount(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

bool sharedMemoryExists(const std::string& name) { return std::filesystem::exists("/dev/shm" + name); }

// The pid of a process that has ended (and been reaped).
pid_t endedProcess() {
    pid_t pid = -1;
    char truePath[] = "/bin/true";
    char* argv[] = {truePath, nullptr};
    if (posix_spawn(&pid, truePath, nullptr, nullptr, argv, environ) != 0) return -1;
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(SimTool, AddListPlayWavAndRemoveAMicrophone) {
    ToolRun added = runSimTool({"add", "capture", "{0.0.1.00000000}.{test-mic}", "--name", "Test Mic"});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    ToolRun listed = runSimTool({"list"});
    ASSERT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.output.find("\"Test Mic\" capture active"), std::string::npos) << listed.output;

    // A WAV whose samples are all different, so any stretch of it shows where it came from.
    const std::string wavPath = root.file("ramp.wav");
    std::vector<float> ramp(2 * 3000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1) / 8192.0f;
    {
        WavWriter w;
        ASSERT_TRUE(w.open(wavPath, 48000, 2));
        w.write(ramp.data(), 3000);
    }
    ToolRun played = runSimTool({"play", "Test Mic", "wav", wavPath});
    ASSERT_EQ(played.exitCode, 0) << played.output;
    // This process's machine takes the file now, not when its watcher next
    // looks: a stream started before that would begin with the mic's own voice.
    SimMachine::syncCurrent();

    Ref<IAudioClient3> c;
    activate("{0.0.1.00000000}.{test-mic}", c);
    auto fmt = float48kStereo();
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &fmt.Format, nullptr), S_OK);
    Ref<IAudioCaptureClient> capture;
    ASSERT_EQ(c->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    std::vector<TakenPacket> packets;
    while (packets.size() < 3) {
        Sleep(10);
        ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
    }
    // Every frame is the frame of the looped file that follows the one before.
    for (const auto& p : packets) {
        for (UINT32 i = 0; i < p.frames; ++i) {
            long at = std::lround(p.samples[2 * i] * 8192.0f) - 1;
            ASSERT_GE(at, 0);
            ASSERT_LT(at, 6000);
            EXPECT_EQ(p.samples[2 * i + 1], ramp[at + 1]);
            if (i > 0) {
                long before = std::lround(p.samples[2 * i - 2] * 8192.0f) - 1;
                EXPECT_EQ(at, (before + 2) % 6000);
            }
        }
    }

    ASSERT_EQ(runSimTool({"remove", "Test Mic"}).exitCode, 0);
    SimMachine::syncCurrent();
    UINT32 next = 0;
    EXPECT_EQ(capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
    listed = runSimTool({"list"});
    EXPECT_EQ(listed.output.find("Test Mic"), std::string::npos);
    EXPECT_EQ(runSimTool({"remove", "Test Mic"}).exitCode, 1);
    EXPECT_EQ(runSimTool({"no-such-command"}).exitCode, 2);

    ToolRun log = runSimTool({"log"});
    EXPECT_NE(log.output.find("Initialize endpoint={0.0.1.00000000}.{test-mic} shared flags=0x88000000"),
              std::string::npos)
        << log.output;
}

TEST_F(SimTool, RefusesNumbersAndNamesItCannotUseInOneLine) {
    ASSERT_EQ(runSimTool({"driver", "install"}).exitCode, 0);
    const std::string before = runSimTool({"show"}).output;
    struct Case {
        std::vector<std::string> args;
        std::string named;  // the option (or command) the refusal names
        std::optional<std::string> word = std::nullopt;  // the refused word, where not the option's value or last word
    } cases[] = {
        {{"add", "capture", "{0.0.1.00000000}.{x}", "--rate", "-5"}, "--rate"},
        {{"add", "capture", "{0.0.1.00000000}.{x}", "--rate", "48000x"}, "--rate"},
        {{"add", "capture", "{0.0.1.00000000}.{x}", "--rate", "4000"}, "--rate"},
        {{"add", "capture", "{0.0.1.00000000}.{x}", "--channels", "0"}, "--channels"},
        {{"add", "capture", "{0.0.1.00000000}.{x}", "--channels", "two"}, "--channels"},
        {{"add", "render", "{0.0.0.00000000}.{x}", "--form-factor", "11"}, "--form-factor"},
        {{"format", "Speakers", "--bits", "7"}, "--bits"},
        {{"format", "Speakers", "--rate", " 48000"}, "--rate"},
        {{"format", "Speakers", "--valid-bits", "40"}, "--valid-bits"},
        {{"period", "Speakers", "--default", "1e5", "--minimum", "30000"}, "--default"},
        {{"clock", "USB Audio", "fast"}, "clock"},
        {{"clock", "USB Audio", "20000"}, "clock"},
        {{"play", "USB Audio", "sine", "440Hz"}, "play sine"},
        {{"play", "USB Audio", "noise", "2"}, "play noise"},
        {{"play", "USB Audio", "silence", "0.5"}, "play silence"},
        {{"session-play", "4100", "sine", "1000", "loud"}, "session-play"},
        {{"glitch", "USB Audio", "--packets", "0"}, "--packets"},
        {{"record", "Speakers", "out.wav", "--seconds", "soon"}, "--seconds"},
        {{"hold", "Speakers", "--seconds", "nan"}, "--seconds"},
        {{"fail", "BogusCall"}, "fail"},
        {{"fail", "Initialize", "--count", "0"}, "--count"},
        {{"fail", "Initialize", "--count", "3x"}, "--count"},
        {{"driver", "ppm", "99999999"}, "driver ppm"},
        {{"driver", "ppm", "0x10"}, "driver ppm"},
        {{"driver", "horizon", "-1"}, "driver horizon"},
        {{"driver", "record", "0", "bus.wav", "0"}, "driver record"},
        {{"driver", "record", "6"}, "driver record"},
        {{"driver", "record", "-1", "bus.wav", "1"}, "driver record", "-1"},
        {{"driver", "restart-counters", "6"}, "driver restart-counters"},
        // The generator's numbers, read as play and session-play read theirs.
        {{"driver", "play", "0", "sine:1000:abc"}, "driver play", "abc"},
        {{"driver", "play", "0", "noise:xyz"}, "driver play", "xyz"},
        {{"driver", "play", "0", "sine:1e9"}, "driver play", "1e9"},
        {{"driver", "play", "0", "sine:1000:0.5:7"}, "driver play", "7"},
        {{"driver", "play", "0", "sine:"}, "driver play", ""},
        {{"driver", "play", "6", "silence"}, "driver play", "6"},
        {{"driver", "log", "many"}, "driver log"},
    };
    for (const auto& c : cases) {
        ToolRun run = runSimTool(c.args);
        // The refused word: as the case names it, else the option's value or the command's last word.
        auto option = std::find(c.args.begin(), c.args.end(), c.named);
        const bool isOption = c.named.rfind("--", 0) == 0;
        const std::string word = c.word ? *c.word : isOption ? *(option + 1) : c.args.back();
        const std::string what = c.args[0] + " " + word;
        EXPECT_EQ(run.exitCode, 2) << what << "\n" << run.errors;
        EXPECT_EQ(lineCount(run.errors), 1u) << what << "\n" << run.errors;
        EXPECT_EQ(run.errors.rfind(c.named + " takes ", 0), 0u) << what << "\n" << run.errors;
        EXPECT_NE(run.errors.find("'" + word + "'"), std::string::npos) << what << "\n" << run.errors;
        EXPECT_EQ(run.output, "") << what;
    }
    EXPECT_EQ(runSimTool({"show"}).output, before) << "a refused command changed the machine";

    // The edges of every range are taken, and so are a method named alone and a count.
    const std::vector<std::vector<std::string>> accepted = {
        {"add", "capture", "{0.0.1.00000000}.{edge}", "--rate", "384000", "--channels", "8"},
        {"format", "Speakers", "--rate", "8000", "--channels", "1", "--bits", "24", "--valid-bits", "20"},
        {"clock", "USB Audio", "-10000"},
        {"play", "USB Audio", "sine", "20000", "1"},
        {"fail", "Initialize", "--count", "3"},
        {"fail", "IAudioRenderClient::GetBuffer"},
        {"driver", "ppm", "10000"},
        {"driver", "horizon", "0"},
        {"driver", "play", "5", "sine:20000:1", "0.01"},
        {"driver", "play", "0", "noise:0", "0.01"},
    };
    for (const auto& args : accepted) {
        ToolRun run = runSimTool(args);
        EXPECT_EQ(run.exitCode, 0) << args[0] << "\n" << run.errors;
    }
    ToolRun shown = runSimTool({"show"});
    EXPECT_NE(shown.output.find("mix 384000 Hz 8 ch float32"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("clock -10000 ppm"), std::string::npos) << shown.output;
}

// Each command has one name, so help lists it once and every command it lists
// is reached by its name: the listing of persisted endpoints once shared its
// name with the policy interface's command, which always took the call.
TEST_F(SimTool, HelpListsEachCommandOnceAndEachIsReachedByItsName) {
    ToolRun help = runSimTool({"help"});
    ASSERT_EQ(help.exitCode, 0);
    std::map<std::string, int> listed;
    std::istringstream lines(help.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  ", 0) == 0 && line[2] != ' ') ++listed[line.substr(2, line.find(' ', 2) - 2)];
    for (const auto& [name, times] : listed) EXPECT_EQ(times, 1) << name;
    EXPECT_EQ(listed.count("policy"), 1u);
    EXPECT_EQ(listed.count("persisted-endpoints"), 1u);

    const std::string policyId = policyIdOfEndpoint(kSpeakers);
    updateMachineJson([&](nlohmann::json& m) { m["audioPolicy"]["persisted"] = {{"c:\\apps\\player.exe", {{"0", policyId}}}}; });
    ToolRun persisted = runSimTool({"persisted-endpoints"});
    EXPECT_EQ(persisted.exitCode, 0) << persisted.errors;
    EXPECT_EQ(persisted.output, "c:\\apps\\player.exe console " + policyId + "\n");
}

// A command that runs until it is stopped, unless given --seconds, says so.
TEST_F(SimTool, HelpSaysWhichCommandsRunUntilStopped) {
    ToolRun help = runSimTool({"help"});
    ASSERT_EQ(help.exitCode, 0);
    for (const std::string name : {"hold", "session-play"}) {
        const size_t entry = help.output.find("\n  " + name + " ");
        ASSERT_NE(entry, std::string::npos) << name;
        const size_t summary = help.output.find('\n', entry + 1) + 1;
        const std::string line = help.output.substr(summary, help.output.find('\n', summary) - summary);
        EXPECT_NE(line.find(" until "), std::string::npos) << name << ": " << line;
    }
}

TEST_F(SimTool, RecordSaysWhenNothingWasRecorded) {
    // No process plays the speakers: the tap is never written.
    ToolRun unheard = runSimTool({"record", "Speakers", root.file("unheard.wav"), "--seconds", "0.2"});
    EXPECT_EQ(unheard.exitCode, 1);
    EXPECT_EQ(unheard.output, "");
    EXPECT_EQ(lineCount(unheard.errors), 1u) << unheard.errors;
    EXPECT_NE(unheard.errors.find("nothing was recorded from " + kSpeakers), std::string::npos) << unheard.errors;

    const std::string nowhere = root.file("no-such-folder") + "/out.wav";
    ToolRun unwritable = runSimTool({"record", "Speakers", nowhere, "--seconds", "0.2"});
    EXPECT_EQ(unwritable.exitCode, 1);
    EXPECT_NE(unwritable.errors.find("cannot record " + kSpeakers + " to " + nowhere + ": no folder"), std::string::npos)
        << unwritable.errors;
    ToolRun untilStopped = runSimTool({"record", "Speakers", nowhere});
    EXPECT_EQ(untilStopped.exitCode, 1) << untilStopped.output;
    EXPECT_EQ(runSimTool({"show"}).output.find("tap "), std::string::npos) << "a refused recording left its tap set";

    // This process plays the speakers, so the recording has frames.
    Ref<IAudioClient3> c;
    activate(kSpeakers, c);
    auto fmt = float48kStereo();
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &fmt.Format, nullptr), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    const std::string heardPath = root.file("heard.wav");
    ToolRun heard = runSimTool({"record", "Speakers", heardPath, "--seconds", "0.3"});
    EXPECT_EQ(heard.exitCode, 0) << heard.errors;
    EXPECT_EQ(heard.output, "recorded " + kSpeakers + " to " + heardPath + "\n");
    WavData wav;
    std::string error;
    ASSERT_TRUE(readWav(heardPath, wav, error)) << error;
    EXPECT_GT(wav.frames(), 0u);
    c->Stop();
}

// A disk that fills while a bus recording is written fails it with a line
// that says why, leaves no part of the file and keeps the older recording:
// one cut at 64 KiB was once left behind, and under a file size limit the
// program was ended by its signal, silently.
TEST_F(SimTool, DriverRecordOnAFullDiskLeavesNoFile) {
    ASSERT_EQ(runSimTool({"driver", "install"}).exitCode, 0);
    TempDir records;
    const std::string path = records.file("bus.wav");
    std::ofstream(path) << "an older recording";
    ChildProcess recorder(
        onADiskThatFillsAt(kSmallDiskBytes, {builtProgram("vocari-sim"), "driver", "record", "0", path, "1"}));
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(recorder.exitCode(), 1);
    EXPECT_EQ(recorder.out(), "");
    EXPECT_EQ(recorder.err(), "cannot write " + path + ": " + kPastTheLimit + "\n");
    EXPECT_EQ(readFile(path), "an older recording");
    EXPECT_EQ(namesIn(records.path()), std::vector<std::string>{"bus.wav"}) << "a part of the recording was left";
}

// Sizing the driver's memory counts against the file size limit: on a machine
// whose driver nobody had opened yet it once ended the program by the limit's
// signal, silently, and left an empty object that every later program took
// for a driver not installed.
TEST_F(SimTool, AFreshSimRootUnderTheFileSizeLimitFailsWithALineAndLeavesNothingBroken) {
    const std::string simTool = builtProgram("vocari-sim");
    const std::string fullDisk = std::string("the virtual driver's memory cannot be made: ") + kPastTheLimit + "\n";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } lanesUsers[] = {
        {{simTool, "driver", "play", "0", "silence", "0.05"}, fullDisk},
        {{simTool, "driver", "record", "0", root.file("bus.wav"), "0.05"}, fullDisk},
        // The ASIO bridge can only refuse its start; the host names that.
        {{builtProgram("vocari-asio-host"), "--driver", "Vocari", "--info"},
         "init failed: the driver reports its device unavailable\n"},
    };
    for (const auto& user : lanesUsers) {
        SCOPED_TRACE(user.args[1]);
        TempDir fresh;
        const std::map<std::string, std::string> env = {{"VOCARI_SIM_ROOT", fresh.path()}};
        const std::string driverMemory = driverSharedMemoryNameFor(fresh.path());
        ChildProcess setup({builtProgram("vocari-driversetup"), "--install"}, env);
        ASSERT_TRUE(setup.wait());
        ASSERT_EQ(setup.exitCode(), 0) << setup.out();
        ASSERT_FALSE(sharedMemoryExists(driverMemory));

        ChildProcess limited(onADiskThatFillsAt(kSmallDiskBytes, user.args), env);
        ASSERT_TRUE(limited.wait());
        EXPECT_EQ(limited.exitCode(), 1);
        EXPECT_EQ(limited.err(), user.line);
        EXPECT_FALSE(sharedMemoryExists(driverMemory)) << "the half-made memory was left";

        ChildProcess player({simTool, "driver", "play", "0", "silence", "0.05"}, env);
        ASSERT_TRUE(player.wait());
        EXPECT_EQ(player.exitCode(), 0) << player.err();
        shm_unlink(driverMemory.c_str());
    }
}

// The machine's files in a root another user owns, or one others may write,
// could be their links and pipes: such a root is refused in one line.
TEST_F(SimTool, ARootOfAnotherUserOrOpenToOthersIsRefused) {
    TempDir folders;
    // Another user's folder: as root, one made and given away; otherwise the system's own.
    std::string othersFolder = "/usr";
    if (geteuid() == 0) {
        othersFolder = folders.file("others");
        std::filesystem::create_directory(othersFolder);
        ASSERT_EQ(chown(othersFolder.c_str(), 65534, 65534), 0);
    }
    const std::string groupWritable = folders.file("group"), worldWritable = folders.file("world");
    std::filesystem::create_directory(groupWritable);
    std::filesystem::create_directory(worldWritable);
    ASSERT_EQ(chmod(groupWritable.c_str(), 0770), 0);
    ASSERT_EQ(chmod(worldWritable.c_str(), 01777), 0);
    const struct {
        std::string root;
        const char* reason;
    } cases[] = {
        {othersFolder, "owned by another user"},
        {groupWritable, "other users may write in it"},
        {worldWritable, "other users may write in it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        ChildProcess tool({builtProgram("vocari-sim"), "show"}, {{"VOCARI_SIM_ROOT", c.root}});
        ASSERT_TRUE(tool.wait());
        EXPECT_EQ(tool.exitCode(), 1);
        EXPECT_EQ(tool.err(), "vocari-sim: the simulated machine's folder " + c.root + " cannot be used (" + c.reason +
                                  "); set VOCARI_SIM_ROOT to a writable folder\n");
        EXPECT_FALSE(std::filesystem::exists(c.root + "/machine.json")) << "the refused root was written";
    }
}

TEST_F(SimTool, ARootTheProgramMakesIsItsUsersAlone) {
    TempDir folders;
    const std::string made = folders.file("made/sim");
    ChildProcess tool({builtProgram("vocari-sim"), "show"}, {{"VOCARI_SIM_ROOT", made}});
    ASSERT_TRUE(tool.wait());
    EXPECT_EQ(tool.exitCode(), 0) << tool.err();
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SimTool, AnInvalidMachineFileIsNamedAndResetStartsAgain) {
    ASSERT_EQ(runSimTool({"driver", "install"}).exitCode, 0);
    const std::string driverMemory = driverSharedMemoryNameFor(root.path());
    ASSERT_TRUE(sharedMemoryExists(driverMemory));
    const std::string path = root.file("machine.json");
    for (const std::string text : {"", "{\"endpoints\": [", "[]", "42"}) {
        std::ofstream(path, std::ios::trunc) << text;
        for (const std::vector<std::string>& args : {std::vector<std::string>{"show"}, {"enable", "Speakers"}}) {
            ToolRun run = runSimTool(args);
            EXPECT_EQ(run.exitCode, 1) << text;
            EXPECT_EQ(lineCount(run.errors), 1u) << run.errors;
            EXPECT_NE(run.errors.find(path + " is not a valid machine description"), std::string::npos) << run.errors;
            EXPECT_NE(run.errors.find("vocari-sim reset"), std::string::npos) << run.errors;
        }
        ToolRun reset = runSimTool({"reset"});
        EXPECT_EQ(reset.exitCode, 0) << reset.errors;
        EXPECT_EQ(runSimTool({"show"}).exitCode, 0) << text;
    }
    // The reset machine's driver starts with fresh lanes.
    EXPECT_FALSE(sharedMemoryExists(driverMemory));
}

TEST_F(SimTool, AWriterSweepsTheTemporaryFilesOfKilledWriters) {
    ASSERT_EQ(runSimTool({"show"}).exitCode, 0);
    const pid_t ended = endedProcess();
    ASSERT_GT(ended, 0);
    const std::string stale = root.file("machine.json.tmp." + std::to_string(ended));
    const std::string live = root.file("machine.json.tmp." + std::to_string(getpid()));
    const std::string staleNumbered = root.file("machine.json.tmp." + std::to_string(ended) + ".2");
    const std::string unrelated = root.file("machine.json.tmp.notapid");
    for (const auto& p : {stale, staleNumbered, live, unrelated}) std::ofstream(p) << "{";
    ASSERT_EQ(runSimTool({"disable", "Speakers"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(staleNumbered));
    EXPECT_TRUE(std::filesystem::exists(live)) << "a running writer's file was taken";
    EXPECT_TRUE(std::filesystem::exists(unrelated));
}

// This process stands in for a running engine (it plays the speakers and
// captures the microphone) while another process records and then plays.
TEST_F(SimTool, WhatIsPlayedAfterARecordingStartsIsHeard) {
    Ref<IAudioClient3> speakers, mic;
    activate(kSpeakers, speakers);
    activate(kUsbMic, mic);
    auto fmt = float48kStereo();
    ASSERT_EQ(speakers->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &fmt.Format, nullptr), S_OK);
    ASSERT_EQ(mic->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 1000000, 0, &fmt.Format, nullptr), S_OK);
    Ref<IAudioCaptureClient> capture;
    ASSERT_EQ(mic->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(speakers->Start(), S_OK);
    ASSERT_EQ(mic->Start(), S_OK);

    ASSERT_EQ(runSimTool({"record", "Speakers", root.file("speakers.wav")}).exitCode, 0);
    ASSERT_EQ(runSimTool({"play", "USB Audio", "sine", "1000", "0.5"}).exitCode, 0);
    // The machine's voiced signal peaks below 0.3; a packet of the tone peaks at 0.5.
    constexpr size_t kPacketsToWaitAtMost = 300;  // three seconds of 10 ms periods
    auto peakOf = [](const TakenPacket& p) {
        float peak = 0.0f;
        for (float x : p.samples) peak = std::max(peak, std::fabs(x));
        return peak;
    };
    std::vector<TakenPacket> packets;
    bool heard = false;
    while (!heard && packets.size() < kPacketsToWaitAtMost) {
        Sleep(10);
        const size_t before = packets.size();
        ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
        for (size_t i = before; i < packets.size(); ++i) heard = heard || std::fabs(peakOf(packets[i]) - 0.5f) < 0.01f;
    }
    EXPECT_TRUE(heard) << "the tone never reached the microphone's stream";
    ASSERT_EQ(runSimTool({"record", "Speakers", "--stop"}).exitCode, 0);
    mic->Stop();
    speakers->Stop();
}

}  // namespace

}  // namespace sim_tool_test
