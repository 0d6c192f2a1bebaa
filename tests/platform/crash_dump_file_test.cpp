// The crash dump's file: made fresh whatever stands at its name, so that a
// fault never writes through a link or into a pipe, and a dump that cannot be
// written whole says so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/descriptor_write.h"
#include "platform/win/fault.h"
#include "platform/win/process_env.h"
#include "platform/win/text.h"
#include "tests/support/folder_names.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

namespace crash_dump_file_test {

namespace {

constexpr char kUsersWords[] = "the user's own words";

// Creates and writes the dump at path as the unhandled-exception filter does.
// ERROR_SUCCESS when both worked, the last error otherwise.
DWORD writeDump(LPCWSTR path) {
    HANDLE file = createDumpFileW(path);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), nullptr, FALSE};
    const BOOL written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                           MiniDumpWithIndirectlyReferencedMemory, &info, nullptr, nullptr);
    const DWORD error = written ? ERROR_SUCCESS : GetLastError();
    CloseHandle(file);
    return error;
}

DWORD writeDumpAt(const std::string& path) { return writeDump(widenLossless(path).c_str()); }

// Where the filter of a crashed child writes its dump, and where it reports.
WideString g_childDump;
int g_childReport = -1;

LONG writeDumpAndReport(EXCEPTION_POINTERS*) {
    const DWORD result = writeDump(g_childDump.c_str());
    size_t sent = 0;
    writeAll(g_childReport, &result, sizeof result, sent);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// What stood at the dump's name is replaced as a whole, never opened: a link's
// file and a second name of a user's file keep their bytes, and a pipe's
// reader gets nothing. A folder cannot be replaced: the dump fails.
TEST(CrashDumpFile, ReplacesWhatStandsAtItsNameWithoutWritingThroughIt) {
    const struct {
        const char* what;
        void (*plant)(const std::string& dump, const std::string& usersFile);
        DWORD result;
    } cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}, ERROR_SUCCESS},
        {"an older dump", [](const std::string& dump, const std::string&) { std::ofstream(dump) << "an older dump"; },
         ERROR_SUCCESS},
        {"a link to a user's file",
         [](const std::string& dump, const std::string& usersFile) {
             std::filesystem::create_symlink(usersFile, dump);
         },
         ERROR_SUCCESS},
        {"a second name of a user's file",
         [](const std::string& dump, const std::string& usersFile) {
             std::filesystem::create_hard_link(usersFile, dump);
         },
         ERROR_SUCCESS},
        {"a pipe", [](const std::string& dump, const std::string&) { ASSERT_EQ(mkfifo(dump.c_str(), 0600), 0); },
         ERROR_SUCCESS},
        {"a folder", [](const std::string& dump, const std::string&) { std::filesystem::create_directory(dump); },
         ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir programFolder, home;
        const std::string dump = programFolder.file("engine-crash.dmp"), usersFile = home.file("notes.txt");
        std::ofstream(usersFile) << kUsersWords;
        c.plant(dump, usersFile);
        // A reader holds a planted pipe open, so that a writer opening it would not wait.
        const bool pipe = std::filesystem::is_fifo(dump);
        const int reader = pipe ? open(dump.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;

        EXPECT_EQ(writeDumpAt(dump), c.result);
        EXPECT_EQ(readFile(usersFile), kUsersWords);
        EXPECT_EQ(namesIn(programFolder.path()), std::vector<std::string>{"engine-crash.dmp"});
        if (pipe) {
            char got[16];
            EXPECT_EQ(read(reader, got, sizeof got), -1) << "the dump went into the pipe";
            close(reader);
        }
        if (c.result != ERROR_SUCCESS) continue;
        // Read only a file: reading a pipe left in place would wait for a writer.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(dump))) {
            ADD_FAILURE() << "the dump is no file of its own";
            continue;
        }
        EXPECT_EQ(readFile(dump).rfind("VOCARI-DUMP 1\ncode ", 0), 0u);
    }
}

// A crash in a process whose files stop growing before the dump is whole
// (the limit's signal at its default): the dump fails with the disk-full
// error for the filter to say so, and the process ends by its own fault.
TEST(CrashDumpFile, ADumpCutShortByAFileSizeLimitFailsAndTheFaultEndsTheProcess) {
    TempDir programFolder;
    g_childDump = widenLossless(programFolder.file("engine-crash.dmp"));
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_DFL);
        rlimit files{};
        getrlimit(RLIMIT_FSIZE, &files);
        files.rlim_cur = 64;  // the header's first lines, not the memory map
        setrlimit(RLIMIT_FSIZE, &files);
        g_childReport = report[1];
        SetUnhandledExceptionFilter(writeDumpAndReport);
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        _exit(0);
    }
    close(report[1]);
    DWORD result = ERROR_SUCCESS;
    const ssize_t got = read(report[0], &result, sizeof result);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    EXPECT_EQ(got, ssize_t(sizeof result)) << "the filter did not finish";
    EXPECT_EQ(result, ERROR_DISK_FULL);
}

}  // namespace crash_dump_file_test
