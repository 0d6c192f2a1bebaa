// The built engine's lasso store as a user meets it: something left at the
// store's lock that the engine cannot hold, and a fresh account whose data
// folder does not exist yet.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/app/apps_wire_fixture.h"
#include "tests/support/read_file.h"
#include "tests/support/teardown_report.h"

namespace lasso_store_over_the_wire_test {

namespace {

struct LockCase {
    const char* name;
    const char* why;  // as the start line gives it
};

void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

class ThingAtTheLock : public AppsWireTest, public testing::WithParamInterface<LockCase> {
protected:
    // Put in place of the lock beside the store before the engine starts.
    void makeThing(const std::string& lock, const std::string& sentinel) {
        const std::string name = GetParam().name;
        if (name == "link_to_a_sentinel") std::filesystem::create_symlink(sentinel, lock);
        if (name == "fifo") {
            ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
        }
        if (name == "folder") std::filesystem::create_directory(lock);
        if (name == "link_to_dev_zero") std::filesystem::create_symlink("/dev/zero", lock);
    }
    WsTestClient client;
};

// The start names the lock and what it is; a name given is answered at
// once, refused as not saved; Ctrl+C ends the engine at once; and whatever stands
// at the lock, and what a link there leads to, stays as it was.
TEST_P(ThingAtTheLock, IsNamedAtTheStartAndNeitherHoldsTheEngineNorIsWritten) {
    const std::string lock = engine.home.file("lasso.json.lock");
    const std::string sentinel = engine.home.file("sentinel.txt");
    std::ofstream(sentinel) << "the user's own text";
    makeThing(lock, sentinel);
    const auto kindBefore = std::filesystem::symlink_status(lock).type();
    startWithPlayer(client);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->waitForOutput("[vocari-engine] lasso store lock file " + lock + " cannot be held (" +
                                     GetParam().why + ", Windows error "))
        << child->out();

    ASSERT_TRUE(client.sendText(
        nlohmann::json{{"type", "apps_set_name"}, {"requestId", "n"}, {"identity", kPlayer}, {"name", "Mine"}}.dump()));
    const std::string reply = client.readType("apps_assign_result", 2000);
    ASSERT_FALSE(reply.empty()) << "no answer within 2 s";
    EXPECT_EQ(nlohmann::json::parse(reply)["code"], "store_write_failed") << reply;

    child->signal(SIGINT);
    ASSERT_TRUE(child->wait()) << "Ctrl+C did not end the engine";
    const double tookMs = reportedTeardownMs(child->out());
    EXPECT_TRUE(tookMs >= 0 && tookMs < 2000) << "the engine's teardown took " << tookMs << " ms";
    EXPECT_EQ(readFile(sentinel), "the user's own text");
    EXPECT_EQ(std::filesystem::symlink_status(lock).type(), kindBefore);
}

INSTANTIATE_TEST_SUITE_P(LassoStoreLock, ThingAtTheLock,
                         testing::Values(LockCase{"link_to_a_sentinel", "it is a link"},
                                         LockCase{"fifo", "it is a pipe or a device"},
                                         LockCase{"folder", "it is a folder"},
                                         LockCase{"link_to_dev_zero", "it is a link"}),
                         [](const testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

class FreshAccount : public AppsWireTest {
protected:
    WsTestClient client;
};

// No store named and no XDG_DATA_HOME, on an account whose home has no
// ~/.local yet: the choice is saved under ~/.local/share, in folders private
// to the user.
TEST_F(FreshAccount, SavesItsChoiceUnderLocalShare) {
    const std::string home = engine.home.path();
    ASSERT_FALSE(std::filesystem::exists(home + "/.local"));
    startWithPlayer(client, {{"VOCARI_LASSO_STORE", "\x01unset"}, {"XDG_DATA_HOME", "\x01unset"}});
    ASSERT_TRUE(child);
    const nlohmann::json reply = nlohmann::json::parse(ask(client, assignRequest("r", kPlayer, 2)));
    EXPECT_EQ(reply["ok"], true) << reply << child->out();
    child->signal(SIGINT);
    ASSERT_TRUE(child->wait());
    std::ifstream in(home + "/.local/share/vocari/lasso-assignments.json");
    const nlohmann::json stored = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(stored.is_object()) << child->out();
    EXPECT_EQ(stored["assigned"], nlohmann::json({kPlayer})) << stored;
    for (const char* folder : {"/.local", "/.local/share", "/.local/share/vocari"}) {
        struct stat st {};
        ASSERT_EQ(stat((home + folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

}  // namespace

}  // namespace lasso_store_over_the_wire_test
