#include "platform/win/disk_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/win/files.h"
#include "platform/win/process_launch.h"
#include "platform/win/text.h"
#include "tests/support/fifo_unblocker.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

namespace disk_files_test {

namespace {

HANDLE openForReading(const std::string& path) {
    return CreateFileW(widenLossless(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A folder, a pipe or a device is no file: it is refused at once as Windows
// refuses a folder, also behind a link, and the open never waits on a pipe.
TEST(DiskFiles, OnlyOrdinaryFilesOpenAndAPipeNeverHoldsTheOpen) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    std::filesystem::create_symlink(dir.file("pipe"), dir.file("link-to-pipe"));
    std::filesystem::create_symlink("/dev/null", dir.file("link-to-device"));
    std::ofstream(dir.file("file")) << "text";
    for (const char* name : {"pipe", "folder", "link-to-pipe", "link-to-device"}) {
        FifoUnblocker unblocker(dir.file("pipe"));
        HANDLE h = openForReading(dir.file(name));
        const DWORD error = GetLastError();
        EXPECT_FALSE(unblocker.hadToUnblock()) << name;
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        else EXPECT_EQ(error, ERROR_ACCESS_DENIED) << name;
    }
    // What the attributes say of them, so a writer can tell before it writes.
    EXPECT_EQ(GetFileAttributesW(widenLossless(dir.file("link-to-pipe")).c_str()), FILE_ATTRIBUTE_DEVICE);
    EXPECT_EQ(GetFileAttributesW(widenLossless(dir.file("link-to-device")).c_str()), FILE_ATTRIBUTE_DEVICE);
    EXPECT_EQ(GetFileAttributesW(widenLossless(dir.file("folder")).c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(widenLossless(dir.file("file")).c_str()), FILE_ATTRIBUTE_NORMAL);
    HANDLE file = openForReading(dir.file("file"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char text[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(file, text, sizeof text, &got, nullptr));
    EXPECT_EQ(std::string(text, got), "text");  // an ordinary file reads as ever, blocking reads and all
    CloseHandle(file);
}

// One holder of a file that shares nothing keeps every other open out, in
// this process as in another, until it lets go.
TEST(DiskFiles, AnOpenThatSharesNothingHoldsTheFileUntilItIsClosed) {
    TempDir dir;
    const WideString path = widenLossless(dir.file("held"));
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(holder);
    HANDLE next = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    EXPECT_NE(next, INVALID_HANDLE_VALUE);
    if (next != INVALID_HANDLE_VALUE) CloseHandle(next);
}

// The runtime's exclusive create makes a file afresh: a name that a file or a
// link already has is refused, and the file a link names keeps its text.
TEST(DiskFiles, AnExclusiveCreateNeverOpensWhatANameAlreadyHolds) {
    TempDir dir;
    std::ofstream(dir.file("users")) << "the user's text";
    std::filesystem::create_symlink(dir.file("users"), dir.file("link"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    std::ofstream(dir.file("file")) << "old";
    for (const char* name : {"link", "dangling", "file"}) {
        _set_doserrno(0);
        EXPECT_EQ(_wfsopen(widenLossless(dir.file(name)).c_str(), u"wbx", _SH_DENYNO), nullptr) << name;
        EXPECT_EQ(_get_doserrno_value(), ERROR_FILE_EXISTS) << name;
    }
    EXPECT_EQ(readFile(dir.file("users")), "the user's text");
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    EXPECT_EQ(readFile(dir.file("file")), "old");
    FILE* fresh = _wfsopen(widenLossless(dir.file("fresh")).c_str(), u"wbx", _SH_DENYNO);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(crtWrite("new", 3, fresh), 3u);
    EXPECT_EQ(crtClose(fresh), 0);
    EXPECT_EQ(readFile(dir.file("fresh")), "new");
}

// An open that asks for no access only queries: no holder keeps it out, and
// it tells whether the file at a name is the one a handle holds. An open
// that does not follow links refuses one at the name and makes nothing where
// a dangling one points.
TEST(DiskFiles, AQueryPassesAnyHolderAndAnOpenThatFollowsNoLinkRefusesOne) {
    TempDir dir;
    const WideString held = widenLossless(dir.file("held"));
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    HANDLE query = CreateFileW(held.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(query, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    ASSERT_TRUE(GetFileInformationByHandle(holder, &a));
    ASSERT_TRUE(GetFileInformationByHandle(query, &b));
    EXPECT_EQ(std::tie(a.dwVolumeSerialNumber, a.nFileIndexHigh, a.nFileIndexLow),
              std::tie(b.dwVolumeSerialNumber, b.nFileIndexHigh, b.nFileIndexLow));
    EXPECT_EQ(a.nNumberOfLinks, 1u);
    CloseHandle(query);
    ASSERT_TRUE(DeleteFileW(held.c_str()));
    ASSERT_TRUE(GetFileInformationByHandle(holder, &a));
    EXPECT_EQ(a.nNumberOfLinks, 0u);
    CloseHandle(holder);

    std::ofstream(dir.file("users")) << "the user's text";
    std::filesystem::create_symlink(dir.file("users"), dir.file("link"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    for (const char* name : {"link", "dangling"}) {
        for (DWORD access : {DWORD(0), GENERIC_READ, GENERIC_READ | GENERIC_WRITE}) {
            const DWORD disposition = access == 0 ? OPEN_EXISTING : OPEN_ALWAYS;
            EXPECT_EQ(CreateFileW(widenLossless(dir.file(name)).c_str(), access, 0, nullptr, disposition,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                      INVALID_HANDLE_VALUE)
                << name << " " << access;
            EXPECT_EQ(GetLastError(), ERROR_STOPPED_ON_SYMLINK) << name << " " << access;
        }
    }
    EXPECT_EQ(readFile(dir.file("users")), "the user's text");
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
}

// An append adds only to an ordinary file of its own: a link (to a user's
// file, or dangling), a pipe or a folder at the name is refused at once.
TEST(DiskFiles, AnAppendAddsOnlyToAnOrdinaryFileAndNeverThroughALink) {
    TempDir dir;
    std::ofstream(dir.file("users")) << "the user's text";
    std::filesystem::create_symlink(dir.file("users"), dir.file("link"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    for (const char* name : {"link", "dangling", "pipe", "folder"}) {
        FifoUnblocker unblocker(dir.file("pipe"));
        _set_doserrno(0);
        EXPECT_EQ(_wfsopen(widenLossless(dir.file(name)).c_str(), u"a, ccs=UTF-8", _SH_DENYNO), nullptr) << name;
        EXPECT_FALSE(unblocker.hadToUnblock()) << name;
        const bool link = std::filesystem::is_symlink(dir.file(name));
        EXPECT_EQ(_get_doserrno_value(), link ? ERROR_STOPPED_ON_SYMLINK : ERROR_ACCESS_DENIED) << name;
    }
    EXPECT_EQ(readFile(dir.file("users")), "the user's text");
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    for (const char* line : {"one\n", "two\n"}) {
        FILE* log = _wfsopen(widenLossless(dir.file("log")).c_str(), u"a, ccs=UTF-8", _SH_DENYNO);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(crtWrite(line, 4, log), 4u);
        EXPECT_EQ(crtClose(log), 0);
    }
    EXPECT_EQ(readFile(dir.file("log")), "one\ntwo\n");
}

}  // namespace

}  // namespace disk_files_test
