#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/sim/sim_root.h"
#include "platform/sim/sim_shared_memory.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/file_mapping.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/sim_machine_fixture.h"
#include "tests/support/private_sim_root.h"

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

}  // namespace

}  // namespace sim_shared_memory_test
