#include "platform/sim/sim_state_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/sim/sim_refusal.h"
#include "platform/win/sync.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/folder_names.h"
#include "tests/support/output_capture.h"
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
    EXPECT_THROW(lockStateFile(link), SimRefusal);
    EXPECT_FALSE(std::filesystem::exists(target));
}

namespace {

// What may stand at the name of one of the root's lock or kernel-object
// files instead of the file itself: none of them can be held.
struct Misplaced {
    const char* what;
    void (*plant)(const std::string& at, const std::string& usersFile, const std::string& nowhere);
    const char* is;  // what the refusal says stands there
};

const Misplaced kMisplaced[] = {
    {"a folder",
     [](const std::string& at, const std::string&, const std::string&) { std::filesystem::create_directory(at); },
     "a folder"},
    {"a link to a user's file",
     [](const std::string& at, const std::string& users, const std::string&) {
         std::filesystem::create_symlink(users, at);
     },
     "a link"},
    {"a dangling link",
     [](const std::string& at, const std::string&, const std::string& nowhere) {
         std::filesystem::create_symlink(nowhere, at);
     },
     "a link"},
};

// The folders of one row: the sim root (an engine's, so the engine can
// run on it too) and, apart from it, a user's file and where a dangling
// link points.
struct RowFolders {
    EngineFixture fixture;
    TempDir user;
    RowFolders() { std::ofstream(usersFile()) << kUsersWords; }
    std::string root() const { return fixture.env().at("VOCARI_SIM_ROOT"); }
    std::string usersFile() const { return user.file("notes"); }
    std::string nowhere() const { return user.file("made-through-a-link"); }
    void expectNothingGoneThrough() const {
        EXPECT_EQ(readFile(usersFile()), kUsersWords);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere())))
            << "a file was made where a link pointed";
    }
};

struct ChangeRun {
    int exitCode = -1;
    std::string out, err;
};

std::vector<ChangeRun> runTogether(const RowFolders& folders, const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& args : commands) children.push_back(std::make_unique<ChildProcess>(args, folders.fixture.env()));
    std::vector<ChangeRun> runs;
    for (auto& child : children) {
        EXPECT_TRUE(child->wait());
        runs.push_back({child->exitCode(), child->out(), child->err()});
    }
    return runs;
}

nlohmann::json jsonAt(const std::string& path) { return nlohmann::json::parse(readFile(path), nullptr, false); }

std::string simTool() { return builtProgram("vocari-sim"); }

// A change the machine's tool makes under one of the root's locks, and
// whether the n-th of several has landed on the machine.
struct LockedChange {
    const char* lock;
    std::vector<std::string> (*command)(int n);
    bool (*landed)(const std::string& root, int n, const std::vector<ChangeRun>& runs);
};

constexpr int kConcurrentChanges = 6;

size_t succeeded(const std::vector<ChangeRun>& runs) {
    return size_t(std::count_if(runs.begin(), runs.end(), [](const ChangeRun& r) { return r.exitCode == 0; }));
}

// Device database calls that can be made to fail, one for each change.
const char* const kDeviceCalls[kConcurrentChanges] = {"SetupDiGetClassDevs",       "SetupDiCreateDeviceInfoList",
                                                      "SetupDiCreateDeviceInfo",   "SetupDiCallClassInstaller",
                                                      "DiInstallDriver",           "DiUninstallDevice"};

const LockedChange kLockedChanges[] = {
    {"machine.lock",
     [](int n) {
         return std::vector<std::string>{simTool(), "add", "capture", "k" + std::to_string(n), "--name", "K"};
     },
     [](const std::string& root, int n, const std::vector<ChangeRun>&) {
         const nlohmann::json machine = jsonAt(root + "/machine.json");
         for (const auto& e : machine["endpoints"])
             if (e.value("id", "") == "k" + std::to_string(n)) return true;
         return false;
     }},
    {"slept_ms.lock", [](int) { return std::vector<std::string>{simTool(), "sleep", "7"}; },
     [](const std::string& root, int, const std::vector<ChangeRun>& runs) {
         // Every sleep that said it slept is in the time slept, once.
         return readFile(root + "/slept_ms") == std::to_string(7 * succeeded(runs));
     }},
    {"driver.lock",
     [](int n) {
         return std::vector<std::string>{simTool(), "driver", "play", std::to_string(n % 6), "silence", "0.05"};
     },
     [](const std::string&, int n, const std::vector<ChangeRun>& runs) {
         return runs[size_t(n)].out.find("played ") != std::string::npos;
     }},
    {"registry.lock",
     [](int n) { return std::vector<std::string>{simTool(), "asio", "add", "Probe" + std::to_string(n)}; },
     [](const std::string& root, int n, const std::vector<ChangeRun>&) {
         const nlohmann::json tree = jsonAt(root + "/registry.json");
         const nlohmann::json asio = tree["HKLM"]["keys"]["SOFTWARE"]["keys"].value("ASIO", nlohmann::json::object());
         return asio.value("keys", nlohmann::json::object()).contains("Probe" + std::to_string(n));
     }},
    {"devices.lock",
     [](int n) { return std::vector<std::string>{simTool(), "device-fail", kDeviceCalls[n], std::to_string(100 + n)}; },
     [](const std::string& root, int n, const std::vector<ChangeRun>&) {
         const nlohmann::json failures = jsonAt(root + "/devices.json").value("failures", nlohmann::json::object());
         return failures.value(kDeviceCalls[n], 0) == 100 + n;
     }},
};

}  // namespace

// Several changes made at once under a lock that cannot be held: none runs
// unlocked, where they once did and lost one another's work while each said
// it succeeded. Each exits non-zero with a line naming the lock and what
// stands there, nothing is made through a link, and once the lock's name is
// clear again the same changes all land.
TEST(SimStateFiles, ChangesUnderALockThatCannotBeHeldFailNamingItAndNoneRunsUnlocked) {
    for (const LockedChange& change : kLockedChanges) {
        for (const Misplaced& misplaced : kMisplaced) {
            SCOPED_TRACE(std::string(misplaced.what) + " at " + change.lock);
            RowFolders folders;
            ChildProcess made({simTool(), "show"}, folders.fixture.env());
            ASSERT_TRUE(made.wait());
            ASSERT_EQ(made.exitCode(), 0) << made.err();
            const std::string lock = folders.root() + "/" + change.lock;
            std::filesystem::remove(lock);
            misplaced.plant(lock, folders.usersFile(), folders.nowhere());

            std::vector<std::vector<std::string>> commands;
            for (int n = 0; n < kConcurrentChanges; ++n) commands.push_back(change.command(n));
            const std::vector<ChangeRun> refused = runTogether(folders, commands);
            const std::string line =
                "the simulated machine's lock " + lock + " cannot be held (it is " + misplaced.is + ")";
            for (int n = 0; n < kConcurrentChanges; ++n) {
                EXPECT_NE(refused[size_t(n)].exitCode, 0) << "change " << n << " ran unlocked";
                EXPECT_NE(refused[size_t(n)].err.find(line), std::string::npos) << refused[size_t(n)].err;
            }
            folders.expectNothingGoneThrough();

            std::filesystem::remove(lock);
            const std::vector<ChangeRun> locked = runTogether(folders, commands);
            for (int n = 0; n < kConcurrentChanges; ++n) {
                EXPECT_EQ(locked[size_t(n)].exitCode, 0) << locked[size_t(n)].err;
                EXPECT_TRUE(change.landed(folders.root(), n, locked)) << "change " << n << " was lost";
            }
        }
    }
}

namespace {

// A program that takes one of the root's kernel-object files: a named
// mutex, an exclusive hold on an endpoint, the engine's single-instance
// mutex. It runs on a root where something else stands at the file's name.
struct KernelObjectUser {
    const char* what;
    const char* file;  // in the root's kobj folder
    // Returns what the program printed on standard error.
    std::string (*run)(const RowFolders& folders);
};

const KernelObjectUser kKernelObjectUsers[] = {
    {"CreateMutexW", "mutex-Local_Probe",
     [](const RowFolders& folders) {
         setenv("VOCARI_SIM_ROOT", folders.root().c_str(), 1);
         OutputCapture capture;
         SetLastError(0);
         HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Local\\Probe");
         EXPECT_EQ(mutex, nullptr);
         EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
         if (mutex) CloseHandle(mutex);
         unsetenv("VOCARI_SIM_ROOT");
         return capture.err();
     }},
    {"vocari-sim hold", "exclusive-holdme",
     [](const RowFolders& folders) {
         ChildProcess add({simTool(), "add", "capture", "holdme"}, folders.fixture.env());
         EXPECT_TRUE(add.wait());
         ChildProcess hold({simTool(), "hold", "holdme", "--seconds", "0.01"}, folders.fixture.env());
         EXPECT_TRUE(hold.wait());
         EXPECT_EQ(hold.exitCode(), 1);
         const std::string err = hold.err();
         EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
         return err;
     }},
    {"vocari-engine", "mutex-Local_VocariEngineSingleInstance",
     [](const RowFolders& folders) {
         auto engine = folders.fixture.start();
         EXPECT_TRUE(engine->wait());
         EXPECT_EQ(engine->exitCode(), 75) << engine->out();
         return engine->err();
     }},
};

}  // namespace

// A named mutex and an exclusive hold are flocks on files in the root's
// kobj folder. Whatever stands at such a file's name is neither gone through
// nor made where a link points: the call is refused with a line naming the
// file, and the engine, which cannot be the single one, ends as a second
// engine does.
TEST(SimStateFiles, AKernelObjectFileThatCannotBeHadIsNamedAndNothingIsMadeThroughALink) {
    for (const KernelObjectUser& user : kKernelObjectUsers) {
        for (const Misplaced& misplaced : kMisplaced) {
            SCOPED_TRACE(std::string(misplaced.what) + " for " + user.what);
            RowFolders folders;
            const std::string at = folders.root() + "/kobj/" + user.file;
            std::filesystem::create_directories(folders.root() + "/kobj");
            misplaced.plant(at, folders.usersFile(), folders.nowhere());
            const std::string err = user.run(folders);
            const std::string line =
                std::string("the simulated machine's file ") + at + " cannot be used (it is " + misplaced.is + ")";
            EXPECT_NE(err.find(line), std::string::npos) << err;
            folders.expectNothingGoneThrough();
        }
    }
}

}  // namespace sim_state_files_test
