#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "platform/sim/sim_root.h"
#include "platform/sim/sim_shared_memory.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/file_mapping.h"
#include "platform/win/sync.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/sim_machine_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/output_capture.h"
#include "tests/support/private_sim_root.h"
#include "tests/support/read_file.h"

namespace sim_shared_memory_test {

namespace {

size_t objectsStartingWith(const std::string& prefix) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        count += ("/" + entry.path().filename().string()).rfind(prefix, 0) == 0;
    return count;
}

// The fixtures that give a test a sim root of its own, started and ended the
// way the test runner does it.
template <typename Fixture>
class Started : public Fixture {
public:
    void TestBody() override {}
    void start() { this->SetUp(); }
    void end() { this->TearDown(); }
};

struct FixtureCase {
    const char* name;
    // Starts the fixture; the returned function ends it and lets go of its folder.
    std::function<std::function<void()>()> start;
};

template <typename Fixture>
FixtureCase testFixture(const char* name) {
    return {name, [] {
                auto f = std::make_shared<Started<Fixture>>();
                f->start();
                return std::function<void()>([f]() mutable {
                    f->end();
                    f.reset();
                });
            }};
}

FixtureCase environmentCase() {
    return {"PrivateSimRoot", [] {
                auto env = std::make_shared<PrivateSimRoot>();
                env->SetUp();
                return std::function<void()>([env]() mutable {
                    env->TearDown();
                    env.reset();
                });
            }};
}

// An engine's sim root is a folder inside the test's own.
FixtureCase nestedRootCase() {
    return {"TempDir with a sim root inside", [] {
                auto dir = std::make_shared<TempDir>();
                setenv("VOCARI_SIM_ROOT", (dir->path() + "/sim").c_str(), 1);
                return std::function<void()>([dir]() mutable {
                    unsetenv("VOCARI_SIM_ROOT");
                    dir.reset();
                });
            }};
}

TEST(SimSharedMemory, NoObjectOfATestsSimRootOutlivesItsFixture) {
    ASSERT_EQ(getenv("VOCARI_SIM_ROOT"), nullptr);
    const FixtureCase cases[] = {testFixture<SimMachineTest>("SimMachineTest"), testFixture<SimFixture>("SimFixture"),
                                 environmentCase(), nestedRootCase()};
    for (const auto& c : cases) {
        auto end = c.start();
        const std::string prefix = simSharedMemoryPrefixFor(simRoot());
        installDriver();
        // A named mapping whose creator still holds it when the fixture ends,
        // as one left by a killed process would be.
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Local\\Outlived");
        ASSERT_NE(mapping, nullptr) << c.name;
        EXPECT_EQ(objectsStartingWith(prefix), 2u) << c.name << ": the driver's lanes and the mapping";
        end();
        EXPECT_EQ(objectsStartingWith(prefix), 0u) << c.name;
        CloseHandle(mapping);
    }
}

// What may stand at the name of one of a sim root's shared objects, which
// anyone who knows the root's path can compute: one another user made (as
// root, a test gives it away), one open to other users, and one of a size
// its maker never gives it.
struct Planted {
    const char* what;
    void (*plant)(int fd);
    const char* why;  // how the refusal's reason begins
};

std::vector<Planted> plantedObjects() {
    std::vector<Planted> rows = {
        {"open to other users", [](int fd) { ASSERT_EQ(fchmod(fd, 0666), 0); }, "other users may open it (mode 0666)"},
        {"of 0 bytes", [](int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }, "it is 0 bytes, "},
    };
    if (geteuid() == 0)
        rows.insert(rows.begin(), {"another user's, open to others",
                                   [](int fd) {
                                       ASSERT_EQ(fchown(fd, 65534, 65534), 0);
                                       ASSERT_EQ(fchmod(fd, 0666), 0);
                                   },
                                   "it belongs to user 65534"});
    return rows;
}

void plant(const std::string& name, const Planted& planted) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << name;
    planted.plant(fd);
    close(fd);
}

// Everything of an object a user of it could change.
struct ObjectState {
    uid_t owner = 0;
    mode_t mode = 0;
    std::string bytes;
    bool operator==(const ObjectState&) const = default;
};

ObjectState stateOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(("/dev/shm" + name).c_str(), &st), 0) << name;
    return {st.st_uid, st.st_mode & 07777, readFile("/dev/shm" + name)};
}

std::string refusalOf(const std::string& name, const Planted& planted) {
    return "the simulated machine's shared memory /dev/shm" + name + " cannot be used (" + planted.why;
}

std::set<std::string> objectsOf(const std::string& root) {
    const std::string prefix = simSharedMemoryPrefixFor(root);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        if (("/" + entry.path().filename().string()).rfind(prefix, 0) == 0)
            names.insert("/" + entry.path().filename().string());
    return names;
}

// The driver's memory, met by the two programs that use it: the tool's
// player and the engine, which names it as it starts.
struct DriverUser {
    const char* what;
    // Runs the program on the fixture's root until it names `line` or ends;
    // returns what it printed on standard error.
    std::string (*run)(const EngineFixture& fixture, const std::string& line);
    // How the program's line begins: the tool's own, or the system's line.
    const char* linePrefix;
};

const DriverUser kDriverUsers[] = {
    {"vocari-sim driver play",
     [](const EngineFixture& fixture, const std::string&) {
         ChildProcess player({builtProgram("vocari-sim"), "driver", "play", "1", "sine:1000:0.5", "0.5"},
                             fixture.env());
         EXPECT_TRUE(player.wait());
         EXPECT_NE(player.exitCode(), 0) << player.out();
         const std::string err = player.err();
         EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
         return err;
     },
     ""},
    {"vocari-engine",
     [](const EngineFixture& fixture, const std::string& line) {
         auto engine = fixture.start();
         // A give-up for a start that hangs, not a measure of its speed.
         EXPECT_TRUE(engine->waitForOutput(line, std::chrono::seconds(30))) << engine->out() << engine->err();
         engine->signal(SIGINT);
         EXPECT_TRUE(engine->wait());
         return engine->err();
     },
     "vocari-engine: "},
};

TEST(SimSharedMemory, ADriverMemoryNotTheUsersAloneOrOfAnotherSizeIsNamedAndLeftAsItWas) {
    for (const DriverUser& user : kDriverUsers) {
        for (const Planted& planted : plantedObjects()) {
            SCOPED_TRACE(std::string(user.what) + ", memory " + planted.what);
            EngineFixture fixture;
            const std::string root = fixture.env().at("VOCARI_SIM_ROOT");
            ChildProcess install({builtProgram("vocari-sim"), "driver", "install"}, fixture.env());
            ASSERT_TRUE(install.wait());
            ASSERT_EQ(install.exitCode(), 0) << install.err();
            const std::string name = driverSharedMemoryNameFor(root);
            plant(name, planted);
            const ObjectState before = stateOf(name);

            const std::string line = refusalOf(name, planted);
            const std::string printed = user.run(fixture, line);
            EXPECT_NE(printed.find(user.linePrefix + line), std::string::npos) << printed;
            EXPECT_TRUE(stateOf(name) == before) << "the refused memory was changed";
        }
    }
}

// Named mappings and events are the other objects a root's name leads to: a
// second process's create or open of one that is not its user's alone, or
// not of its size, fails as access denied with a line and leaves it be.
TEST(SimSharedMemory, ANamedMappingOrEventNotTheUsersAloneOrOfAnotherSizeIsRefused) {
    const struct {
        const char* what;
        std::function<HANDLE()> create, open;
    } objects[] = {
        {"a named mapping",
         [] { return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Local\\Planted"); },
         [] { return OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\Planted"); }},
        {"a named event", [] { return CreateEventW(nullptr, FALSE, FALSE, u"Local\\Planted"); },
         [] { return OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\Planted"); }},
    };
    for (const auto& object : objects) {
        for (const Planted& planted : plantedObjects()) {
            SCOPED_TRACE(std::string(object.what) + " " + planted.what);
            TempDir root;
            setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
            HANDLE made = object.create();
            ASSERT_NE(made, nullptr);
            const std::set<std::string> names = objectsOf(root.path());
            ASSERT_EQ(names.size(), 1u);
            const std::string name = *names.begin();
            plant(name, planted);
            const ObjectState before = stateOf(name);
            {
                OutputCapture capture;
                SetLastError(0);
                EXPECT_EQ(object.create(), nullptr);
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
                SetLastError(0);
                EXPECT_EQ(object.open(), nullptr);
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
                EXPECT_NE(capture.err().find(refusalOf(name, planted)), std::string::npos) << capture.err();
            }
            EXPECT_TRUE(stateOf(name) == before) << "the refused object was changed";
            CloseHandle(made);
            unsetenv("VOCARI_SIM_ROOT");
        }
    }
}

}  // namespace

}  // namespace sim_shared_memory_test
