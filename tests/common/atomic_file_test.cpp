// A file written whole or not at all: what the target holds after a commit,
// after a failure and after no commit, and the targets written in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "platform/win/descriptor_write.h"
#include "tests/support/folder_names.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

namespace atomic_file_test {

namespace {

void writeOld(const std::string& path) { ASSERT_TRUE(writeFileAtomically(path, "old")); }

// What writing `bytes` as the file at `target` says in a child process whose
// files stop growing at `limit`: "" when the file was written, the failure's
// reason when it was not. The limit's signal is at its default there, as in
// the programs that write their results with AtomicFile.
std::string reasonInAChildWhoseFilesStopAt(rlim_t limit, const std::string& target, const std::string& bytes) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_DFL);
        rlimit files{};
        getrlimit(RLIMIT_FSIZE, &files);
        files.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &files);
        std::string reason;
        writeFileAtomically(target, bytes, reason);
        size_t sent = 0;
        writeAll(channel[1], reason.data(), reason.size(), sent);
        _exit(0);
    }
    close(channel[1]);
    std::string reason;
    char chunk[256];
    for (ssize_t got; (got = read(channel[0], chunk, sizeof chunk)) > 0;) reason.append(chunk, size_t(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return reason;
}

}  // namespace

TEST(AtomicFile, ACommittedFileReplacesTheOldOneAndLeavesNothingBeside) {
    TempDir dir;
    const std::string target = dir.file("out.wav");
    writeOld(target);
    AtomicFile file(target);
    ASSERT_TRUE(file.write("new ", 4));
    ASSERT_TRUE(file.write("bytes", 5));
    EXPECT_EQ(readFile(target), "old") << "the target changes only at the commit";
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(readFile(target), "new bytes");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});
}

// A failure anywhere leaves the target as it was and no temporary file.
TEST(AtomicFile, AFailedOrAbandonedWriteLeavesTheTargetAsItWas) {
    const std::string big(256 * 1024, 'x');
    const struct {
        const char* name;
        bool (*attempt)(const std::string& target, const std::string& folder, const std::string& bytes);
    } cases[] = {
        {"a file size limit",
         [](const std::string& target, const std::string&, const std::string& bytes) {
             const std::string reason = reasonInAChildWhoseFilesStopAt(64 * 1024, target, bytes);
             EXPECT_EQ(reason, "File too large");
             return reason.empty();
         }},
        {"no commit",
         [](const std::string& target, const std::string&, const std::string& bytes) {
             AtomicFile file(target);
             file.write(bytes.data(), bytes.size());
             return false;
         }},
        {"the folder goes away",
         [](const std::string& target, const std::string& folder, const std::string& bytes) {
             AtomicFile file(target);
             file.write(bytes.data(), bytes.size());
             std::filesystem::remove_all(folder);
             const bool committed = file.commit();
             EXPECT_EQ(file.failureReason(), "No such file or directory");
             return committed;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.file("records"), target = folder + "/out.wav";
        std::filesystem::create_directory(folder);
        writeOld(target);
        EXPECT_FALSE(c.attempt(target, folder, big));
        if (std::filesystem::exists(folder)) {
            EXPECT_EQ(readFile(target), "old");
            EXPECT_EQ(namesIn(folder), std::vector<std::string>{"out.wav"});
        } else {
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
        }
    }
}

// A pipe or a device cannot be renamed over without replacing it: it is
// written as it is, named or reached through a link as /dev/stdout is.
TEST(AtomicFile, APipeIsWrittenInPlace) {
    TempDir dir;
    const std::string pipe = dir.file("pipe"), link = dir.file("stdout");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink(pipe, link);
    const int reader = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // holds the pipe open for the writer
    ASSERT_GE(reader, 0);
    for (const std::string& target : {pipe, link}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(writeFileAtomically(target, "through"));
        char got[16] = {};
        EXPECT_EQ(read(reader, got, sizeof got), 7);
        EXPECT_STREQ(got, "through");
    }
    close(reader);
    struct stat st {};
    ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(namesIn(dir.path()).size(), 2u);
}

// A link to a file stays a link: the file it names is replaced.
TEST(AtomicFile, ALinkToAFileStaysALink) {
    TempDir dir;
    const std::string real = dir.file("real.wav"), link = dir.file("link.wav");
    writeOld(real);
    std::filesystem::create_symlink(real, link);
    ASSERT_TRUE(writeFileAtomically(link, "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(real), "new");
}

}  // namespace atomic_file_test
