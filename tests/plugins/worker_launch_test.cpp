/*
 * Checks the path a worker process takes from its argument list to its end: arguments are quoted
 * into one UTF-16 command line, that line is launched, optionally inside a job, and the job ends
 * whatever still runs in it. The command line tests compare the text directly or parse it back.
 * The launch tests start real probe and engine programs and judge them by what they write to a
 * pipe and by their state under /proc. In the pipe tests the parent closes its own write end after
 * launching, since a read to the end finishes only when no writer is left.
 */
#include "engine/plugins/worker_launch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "engine/base/text_env.h"
#include "engine/plugins/plugin_scanner.h"
#include "platform/win/jobs.h"
#include "platform/win/process_env.h"
#include "platform/win/process_launch.h"
#include "tests/support/child_process.h"

namespace worker_launch_test {

namespace {

// Undoes the quoting with the system's own parser, so a round trip tests the line against the
// rules a child's arguments are split by. The array is released with a single LocalFree, after its
// strings have been copied out as UTF-8.
std::vector<std::string> splitBack(const WideString& line) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string text;
        toUtf8(WideString(wide[i]), text);
        out.push_back(text);
    }
    LocalFree(wide);
    return out;
}

// Blocks until ReadFile fails, which for a pipe happens once its last write handle is closed; a
// caller still holding one would wait forever.
std::string readAll(HANDLE pipe) {
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) out.append(buffer, got);
    return out;
}

// Gone, or a zombie nobody has collected yet: either way it runs no more.
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The program name stands in parentheses and may itself contain one, so the last one counts.
    // In "12 (a) b) S" it is at index 8 and the state letter at index 10.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// The processes are looked at before the deadline, so even a limit of zero gets one full look.
bool allEndWithin(const std::vector<int>& pids, std::chrono::milliseconds limit) {
    const auto due = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool any = false;
        for (int pid : pids) any = any || running(pid);
        if (!any) return true;
        if (std::chrono::steady_clock::now() > due) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

const std::string kProbe = builtProgram("vocari-worker-probe");

}  // namespace

TEST(WorkerCommandLine, QuotesEveryArgumentSoTheParserGivesItBack) {
    const struct {
        std::u16string text;
        std::u16string quoted;
    } cases[] = {
        {u"a b", u"\"a b\""},
        {u"C:\\dir\\", u"\"C:\\dir\\\\\""},
        {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},
        {u"", u"\"\""},
        {u"a\\b", u"\"a\\b\""},
        {u"plain", u"\"plain\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteCommandLineArgument(c.text), c.quoted);

    // The mode word goes in bare, and the empty argument becomes a pair of quotes, without which
    // it would vanish from the line.
    const WideString line = buildWorkerCommandLine("/opt/vo cari/engine", "--run-plugin", {"x", ""});
    EXPECT_EQ(line, u"\"/opt/vo cari/engine\" --run-plugin \"x\" \"\"");
}

TEST(WorkerCommandLine, RandomArgumentsRoundTripThroughTheParser) {
    // Mostly characters that quoting or splitting treats specially, plus UTF-8 sequences of two,
    // three and four bytes; the last needs a surrogate pair in UTF-16.
    const char* pieces[] = {"\\", "\"", " ", "\t", "a", "Z", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x8e\xa4", "\\\"", "|"};
    // A fixed seed repeats the same arguments on every run, so a failing round number can be
    // reproduced.
    std::mt19937 random(20261213);
    for (int round = 0; round < 1000; ++round) {
        std::vector<std::string> args;
        const int count = static_cast<int>(random() % 4);
        for (int a = 0; a < count; ++a) {
            std::string text;
            const int length = static_cast<int>(random() % 12);
            for (int k = 0; k < length; ++k) text += pieces[random() % std::size(pieces)];
            args.push_back(text);
        }
        const WideString line = buildWorkerCommandLine("/bin/prog ram", "--run-segment", args);
        std::vector<std::string> expected = {"/bin/prog ram", "--run-segment"};
        expected.insert(expected.end(), args.begin(), args.end());
        ASSERT_EQ(splitBack(line), expected) << "round " << round;
    }
}

TEST(WorkerCommandLine, InvalidUtf8AnywhereGivesNoLineAndStartsNothing) {
    EXPECT_TRUE(buildWorkerCommandLine("/bin/\xff", "--scan-plugin", {"a"}).empty());
    EXPECT_TRUE(buildWorkerCommandLine("", "--scan-plugin", {"a"}).empty());
    EXPECT_TRUE(buildWorkerCommandLine("/bin/x", "--scan-plugin", {"ok", "bad\xc3"}).empty());
    // Starts as a non-null value, so the null check below shows that the refused launch cleared
    // it.
    HANDLE process = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(
        launchInJob(buildWorkerCommandLine("/bin/x", "--scan-plugin", {"\xfe"}), nullptr, nullptr, nullptr, process));
    EXPECT_EQ(process, nullptr);
}

TEST(WorkerLaunch, EchoChildReadsEveryArgumentByteForByte) {
    const std::vector<std::string> args = {"plain", "with blanks", "say \"hi\"", "C:\\dir\\", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5",
                                           "", "tail\\\\"};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    HANDLE process = nullptr;
    ASSERT_TRUE(launchInJob(buildWorkerCommandLine(kProbe, "echo", args), nullptr, writeEnd, nullptr, process));
    CloseHandle(writeEnd);
    // Output is drained before the wait, so the child cannot stall on a full pipe.
    const std::string out = readAll(readEnd);
    CloseHandle(readEnd);
    std::string expected;
    // A zero byte ends each argument, which keeps the boundaries visible and the empty argument
    // countable.
    for (const std::string& a : args) expected += a + '\0';
    EXPECT_EQ(out, expected);
    EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
}

TEST(WorkerLaunch, AChildThatCannotJoinItsJobNeverRuns) {
    // A valid handle of the wrong kind, so creating the child can succeed but joining the job
    // cannot.
    HANDLE notAJob = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    HANDLE process = nullptr;
    EXPECT_FALSE(launchInJob(buildWorkerCommandLine(kProbe, "echo", {"should not print"}), notAJob, writeEnd, nullptr,
                             process));
    EXPECT_EQ(process, nullptr);
    CloseHandle(writeEnd);
    EXPECT_EQ(readAll(readEnd), "");
    CloseHandle(readEnd);
    CloseHandle(notAJob);
}

TEST(WorkerLaunch, ReleasingAScanChildEndsItsWholeJobGrandchildrenIncluded) {
    std::vector<int> pids;
    {
        // Leaving this block destroys the child, which is the release under test; the process ids
        // are kept outside to be checked afterwards.
        ScanChild child;
        HANDLE writeEnd = nullptr;
        ASSERT_TRUE(CreatePipe(&child.stdoutRead, &writeEnd, nullptr, 0));
        child.job = createWorkerJob(true);
        ASSERT_NE(child.job, nullptr);
        ASSERT_TRUE(launchInJob(buildWorkerCommandLine(kProbe, "grandchild", {}), child.job, writeEnd, nullptr,
                                child.process));
        CloseHandle(writeEnd);
        // Read byte by byte up to the newline, because the processes are still running and may
        // keep the pipe open.
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(child.stdoutRead, &c, 1, &got, nullptr) && c != '\n') line += c;
        pids = {static_cast<int>(GetProcessId(child.process)), std::stoi(line)};
        ASSERT_TRUE(running(pids[1]));
        DWORD members[8];
        EXPECT_EQ(jobMemberIds(child.job, members, 8), 2u);
    }
    EXPECT_TRUE(allEndWithin(pids, std::chrono::seconds(5)));
}

TEST(WorkerLaunch, StartScanChildRunsTheEngineWithItsOutputOnThePipe) {
    ScanChild child;
    ASSERT_TRUE(PluginScanner::startScanChild(child, builtProgram("vocari-engine"), "/no such/plugin.vst3"));
    EXPECT_NE(child.job, nullptr);
    EXPECT_EQ(readAll(child.stdoutRead),
              "\n{\"detail\":\"the file could not be found\",\"plugins\":[],\"verdict\":\"unreadable\"}\n");

    ScanChild failed;
    EXPECT_FALSE(PluginScanner::startScanChild(failed, "/no/such/program", "x"));
    // The pipe is made even when the program cannot be started; only the process handle stays
    // null.
    EXPECT_NE(failed.stdoutRead, nullptr);
    EXPECT_EQ(failed.process, nullptr);
}

TEST(WorkerLaunch, ChildrenInTheSharedJobDieWithAKilledEngine) {
    ChildProcess engine({kProbe, "engine", kProbe, "2"});
    ASSERT_TRUE(engine.waitForOutput("\n"));
    std::vector<int> pids;
    // The ids may arrive in several pieces, so the whole output is parsed afresh each time, for
    // about 5 s at most.
    for (int attempt = 0; attempt < 500 && pids.size() < 2; ++attempt) {
        std::istringstream lines(engine.out());
        pids.clear();
        for (int pid; lines >> pid;) pids.push_back(pid);
        if (pids.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pids.size(), 2u);
    for (int pid : pids) EXPECT_TRUE(running(pid));
    // SIGKILL cannot be caught, so no cleanup code in the engine runs and its children must end
    // without its help.
    engine.signal(SIGKILL);
    ASSERT_TRUE(engine.wait());
    EXPECT_TRUE(allEndWithin(pids, std::chrono::seconds(1)));
}

TEST(WorkerLaunch, EngineExePathNamesThisProgram) {
    const std::string path = engineExePath();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("vocari-plugins-tests"), std::string::npos);
}

}  // namespace worker_launch_test
