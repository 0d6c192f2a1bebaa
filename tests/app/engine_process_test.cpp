#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/app/engine_fixture.h"

namespace {

const char* kListening = "[vocari-engine] press Ctrl+C";

// Positions of each needle in order; fails when one is missing or out of order.
void expectInOrder(const std::string& text, const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const std::string& n : needles) {
        const size_t found = text.find(n, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << n << "\n" << text;
        at = found + n.size();
    }
}

}  // namespace

TEST(EngineProcess, CtrlCPrintsTheTeardownTranscriptAndExitsZero) {
    EngineFixture engine;
    auto child = engine.start();
    ASSERT_TRUE(child->waitForOutput(kListening)) << child->out() << child->err();
    child->signal(SIGINT);
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(child->exitCode(), 0) << child->err();
    expectInOrder(child->out(), {"[vocari-engine] v1.0.0 starting\n", "[vocari-engine] enumerating WASAPI devices...\n",
                                 "[vocari-engine] enumerating ASIO drivers...\n",
                                 "[vocari-engine] teardown begins: interrupted\n",
                                 "[vocari-engine] teardown main loop left: +", " ms (",
                                 "[vocari-engine] teardown device monitor stopped: +",
                                 "[vocari-engine] interrupted (Ctrl+C)\n", "[vocari-engine] bye\n"});
}

TEST(EngineProcess, SigtermStopsTheEngineLikeCtrlC) {
    EngineFixture engine;
    auto child = engine.start();
    ASSERT_TRUE(child->waitForOutput(kListening));
    child->signal(SIGTERM);
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(child->exitCode(), 0);
    EXPECT_NE(child->out().find("[vocari-engine] bye"), std::string::npos);
}

TEST(EngineProcess, SecondEngineExitsWith75UntilTheFirstDiesEvenByKill) {
    EngineFixture engine;
    auto first = engine.start();
    ASSERT_TRUE(first->waitForOutput(kListening));

    auto second = engine.start();
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(second->exitCode(), 75);
    EXPECT_NE(second->err().find("[vocari-engine] another engine is already running -- exiting\n"), std::string::npos);
    EXPECT_EQ(second->out().find("teardown"), std::string::npos);

    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait());
    auto third = engine.start();
    ASSERT_TRUE(third->waitForOutput(kListening)) << third->err();
    third->signal(SIGINT);
    ASSERT_TRUE(third->wait());
    EXPECT_EQ(third->exitCode(), 0);
}

TEST(EngineProcess, AFaultPrintsTheFatalLineAndWritesTheDumpBesideTheProgram) {
    EngineFixture engine;
    // A private copy of the program, so the dump lands in this test's folder.
    const std::string program = engine.home.file("vocari-engine");
    std::filesystem::copy_file(builtProgram("vocari-engine"), program);
    const std::string dump = engine.home.file("engine-crash.dmp");
    std::ofstream(dump) << "an older dump";

    auto child = engine.start({}, program);
    ASSERT_TRUE(child->waitForOutput(kListening));
    child->signal(SIGSEGV);
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(child->killedBy(SIGSEGV));
    EXPECT_NE(child->err().find("[vocari-engine] FATAL SEH 0xC0000005 \u2014 writing engine-crash.dmp\n"),
              std::string::npos)
        << child->err();
    EXPECT_NE(child->err().find("[vocari-engine] minidump written\n"), std::string::npos);
    std::ifstream in(dump);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "VOCARI-DUMP 1");  // the older dump was replaced
    EXPECT_EQ(child->out().find("teardown"), std::string::npos);
}
