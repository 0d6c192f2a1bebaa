#include "platform/sim/sim_state_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/folder_names.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

namespace sim_state_files_test {

namespace {

const std::string kUsersWords = "the user's own words";

bool isRegularFile(const std::string& path) {
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
}

}  // namespace

// A replaced file takes the name whatever stood there, without writing
// through a link; only a folder keeps its name, and then nothing is left.
TEST(SimStateFiles, AReplacedFileTakesTheNameAndNeverWritesThroughWhatStoodThere) {
    const struct {
        const char* what;
        void (*plant)(const std::string& at, const std::string& usersFile);
        bool replaced;
    } cases[] = {
        {"a link to a user's file",
         [](const std::string& at, const std::string& users) { std::filesystem::create_symlink(users, at); }, true},
        {"a link to /dev/zero",
         [](const std::string& at, const std::string&) { std::filesystem::create_symlink("/dev/zero", at); }, true},
        {"a pipe", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, true},
        {"a folder", [](const std::string& at, const std::string&) { std::filesystem::create_directory(at); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root, user;
        std::ofstream(user.file("notes")) << kUsersWords;
        const std::string path = root.file("registry.json");
        c.plant(path, user.file("notes"));

        std::string text;
        EXPECT_FALSE(readStateFile(path, text)) << "what stood there was read as the file";
        EXPECT_EQ(replaceStateFile(path, "{}\n"), c.replaced);
        EXPECT_EQ(readFile(user.file("notes")), kUsersWords);
        EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"registry.json"}) << "a temporary was left";
        if (!c.replaced) continue;
        ASSERT_TRUE(isRegularFile(path));
        ASSERT_TRUE(readStateFile(path, text));
        EXPECT_EQ(text, "{}\n");
    }
}

// Only a lock's flock matters: a pipe at its name locks as a file does, and
// a link there is neither followed nor made into a file where it points.
TEST(SimStateFiles, APipeAtALocksNameStillExcludesAndALinkIsNeverFollowed) {
    TempDir root;
    const std::string pipe = root.file("registry.lock");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int held = lockStateFile(pipe);
    ASSERT_GE(held, 0);
    const int other = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "a second holder took the lock";
    ::close(other);
    unlockStateFile(held);

    const std::string link = root.file("devices.lock"), target = root.file("elsewhere");
    std::filesystem::create_symlink(target, link);
    EXPECT_LT(lockStateFile(link), 0);
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace sim_state_files_test
