/*
 * Runs the built engine as a child process and judges it from outside: by its exit code or killing
 * signal, its two output streams, the files it leaves and the messages a WebSocket client
 * receives. Tests that need a running engine wait for its listening line first, then end it by a
 * signal or a client's message; the others let a start-up failure end it. Exit codes and closing
 * lines are read after wait() has returned, when the output is complete. Port 9001 is common to
 * these tests, so two of them cannot run at once in one network namespace.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/engine_fixture.h"
#include "tests/support/expect_in_order.h"
#include "tests/support/folder_names.h"
#include "tests/support/read_file.h"
#include "tests/support/ws_test_client.h"

namespace engine_process_test {

// The order is what matters here: the main loop ends, the device monitor stops, the server's
// threads join, "bye" is printed, and then the engine's own threads, rack nodes and driver handle
// go. Entries that end in "+" stop short of the elapsed time, which differs from run to run.
TEST(EngineProcess, CtrlCPrintsTheTeardownTranscriptAndExitsZero) {
    EngineFixture engine;
    auto child = engine.startListening();
    ASSERT_TRUE(child);
    child->signal(SIGINT);
    ASSERT_TRUE(child->wait()) << child->out() << child->err();
    EXPECT_EQ(child->exitCode(), 0) << child->err();
    expectInOrder(child->out(), {"[vocari-engine] v1.0.0 starting\n", "[vocari-engine] enumerating WASAPI devices...\n",
                                 "[vocari-engine] enumerating ASIO drivers...\n",
                                 "[vocari-engine] teardown begins: interrupted\n",
                                 "[vocari-engine] teardown main loop left: +", " ms (",
                                 "[vocari-engine] teardown device monitor stopped: +",
                                 "[vocari-engine] interrupted (Ctrl+C)\n",
                                 "[vocari-engine] teardown server: accept thread joined: +",
                                 "[vocari-engine] teardown server: reconcile, level and listener threads joined: +",
                                 "[vocari-engine] bye\n", "[vocari-engine] teardown engine: voice build worker joined: +",
                                 "[vocari-engine] teardown engine: mix thread joined: +",
                                 "[vocari-engine] teardown engine: device thread joined, every stream released: +",
                                 "[vocari-engine] teardown engine: rack nodes freed: +",
                                 "[vocari-engine] teardown engine: driver handle closed: +"});
}

// Checks the exit code and the closing line alone; the full order of the teardown is pinned by the
// Ctrl+C test.
TEST(EngineProcess, SigtermStopsTheEngineLikeCtrlC) {
    EngineFixture engine;
    auto child = engine.startListening();
    ASSERT_TRUE(child);
    child->signal(SIGTERM);
    ASSERT_TRUE(child->wait()) << child->out() << child->err();
    EXPECT_EQ(child->exitCode(), 0);
    EXPECT_NE(child->out().find("[vocari-engine] bye"), std::string::npos);
}

TEST(EngineProcess, SecondEngineExitsWith75UntilTheFirstDiesEvenByKill) {
    EngineFixture engine;
    auto first = engine.startListening();
    ASSERT_TRUE(first);

    // Plain start() is used because this engine is expected to end before it listens, so there is
    // no listening line to wait for.
    auto second = engine.start();
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(second->exitCode(), 75);
    EXPECT_NE(second->err().find("[vocari-engine] another engine is already running -- exiting\n"), std::string::npos);
    // The refused engine leaves before it has anything to tear down.
    EXPECT_EQ(second->out().find("teardown"), std::string::npos);

    // SIGKILL cannot be caught, so the first engine runs no clean-up code. That the third one then
    // starts in the same home shows the guard goes with the process and leaves nothing stale
    // behind.
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait());
    auto third = engine.startListening();
    ASSERT_TRUE(third);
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
    // If this text were left in place, the first line read back below would be "an older dump" and
    // the magic check would fail.
    std::ofstream(dump) << "an older dump";

    auto child = engine.start({}, program);
    ASSERT_TRUE(child->waitForOutput(kEngineListening));
    child->signal(SIGSEGV);
    ASSERT_TRUE(child->wait());
    // The process must still die by the signal after writing its dump, so that a parent sees a
    // crash and not an ordinary exit code.
    EXPECT_TRUE(child->killedBy(SIGSEGV));
    EXPECT_NE(child->err().find("[vocari-engine] FATAL SEH 0xC0000005 \u2014 writing engine-crash.dmp\n"),
              std::string::npos)
        << child->err();
    EXPECT_NE(child->err().find("[vocari-engine] minidump written\n"), std::string::npos);
    std::ifstream in(dump);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "VOCARI-DUMP 1");  // the older dump was replaced
    // A fault skips the orderly teardown altogether.
    EXPECT_EQ(child->out().find("teardown"), std::string::npos);
}

// Whatever stands at the dump's name, a fault replaces it with a fresh dump
// and the process ends: a link's file is never written, and a pipe is never
// opened (the crashed engine once waited on one for good, holding the
// single-instance guard). What cannot be replaced is named in a line.
TEST(EngineProcess, AFaultNeverWritesThroughWhatStandsAtTheDumpsName) {
    const std::string kUsersWords = "the user's own words";
    // Each case plants one obstacle at the dump's name and gives the line the engine must print
    // about it. The lambdas capture nothing, which lets them convert to plain function pointers;
    // the two paths therefore come in as arguments.
    const struct {
        const char* what;
        void (*plant)(const std::string& dump, const std::string& usersFile);
        const char* line;  // the line after the FATAL one
    } cases[] = {
        {"a link to a user's file",
         [](const std::string& dump, const std::string& usersFile) {
             std::filesystem::create_symlink(usersFile, dump);
         },
         "[vocari-engine] minidump written\n"},
        {"a pipe", [](const std::string& dump, const std::string&) { ASSERT_EQ(mkfifo(dump.c_str(), 0600), 0); },
         "[vocari-engine] minidump written\n"},
        {"a folder", [](const std::string& dump, const std::string&) { std::filesystem::create_directory(dump); },
         "[vocari-engine] cannot write engine-crash.dmp (err=5)\n"},
    };
    // Every case gets a fresh fixture, so a planted link, pipe or folder cannot reach the next
    // one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineFixture engine;
        // The program sits in a folder of its own, apart from the user's file, so that the listing
        // below shows exactly what the crash left beside it.
        const std::string folder = engine.home.file("program");
        std::filesystem::create_directory(folder);
        const std::string program = folder + "/vocari-engine", dump = folder + "/engine-crash.dmp";
        std::filesystem::copy_file(builtProgram("vocari-engine"), program);
        const std::string usersFile = engine.home.file("notes.txt");
        std::ofstream(usersFile) << kUsersWords;
        // Planting comes after the user's file is written, so the link has a real target, and
        // before the start, so the obstacle stands when the fault comes.
        c.plant(dump, usersFile);

        auto child = engine.start({}, program);
        ASSERT_TRUE(child->waitForOutput(kEngineListening)) << child->err();
        child->signal(SIGSEGV);
        // An engine stuck on the pipe shows up here. The failure is recorded and the loop goes on,
        // where an ASSERT would drop the remaining cases.
        if (!child->wait()) {
            ADD_FAILURE() << "the crashed engine did not end: " << child->err();
            continue;
        }
        EXPECT_TRUE(child->killedBy(SIGSEGV)) << child->exitCode();
        // Both lines are searched as one string, so nothing may be printed between them.
        EXPECT_NE(child->err().find("[vocari-engine] FATAL SEH 0xC0000005 \u2014 writing engine-crash.dmp\n" +
                                    std::string(c.line)),
                  std::string::npos)
            << child->err();
        EXPECT_EQ(readFile(usersFile), kUsersWords);
        // Exactly two names may remain: a temporary file left over from replacing the dump would
        // be a third.
        EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"engine-crash.dmp", "vocari-engine"}));
        // The folder case ends here: the folder stays as planted and there is no dump to read.
        if (std::filesystem::is_directory(dump)) continue;
        // Read only a file: reading a pipe left in place would wait for a writer.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(dump))) {
            ADD_FAILURE() << "the dump is no file of its own";
            continue;
        }
        // rfind with position 0 can match only at the start, so 0 means that the text begins with
        // the magic line.
        EXPECT_EQ(readFile(dump).rfind("VOCARI-DUMP 1\n", 0), 0u);
    }
}

TEST(EngineProcess, ShutdownMessageEndsTheEngineWithTheShellsReason) {
    EngineFixture engine;
    auto child = engine.start();
    ASSERT_TRUE(child->waitForOutput("WebSocket server listening on ws://127.0.0.1:9001")) << child->err();
    WsTestClient client;
    ASSERT_TRUE(client.open());
    // A new client is sent three messages unasked, in this order: the device list, the
    // capabilities and the ASIO notice. Each read takes the next one, so they must be consumed
    // before the reply to the shutdown message is read.
    const std::string devices = client.readText();
    EXPECT_EQ(devices.rfind("{\n  \"inputs\": [", 0), 0u) << devices;
    EXPECT_EQ(client.readText().rfind(R"({"type":"capabilities",)", 0), 0u);
    EXPECT_EQ(client.readText(), R"({"message":"No ASIO drivers found.","type":"no_asio"})");
    ASSERT_TRUE(client.sendText(R"({"type":"shutdown"})"));
    EXPECT_EQ(client.readReply(), R"({"type":"ack","message":"shutting down"})");
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(child->exitCode(), 0) << child->err();
    const std::string out = child->out();
    expectInOrder(out, {"[vocari-engine] shutdown message received\n",
                        "[vocari-engine] teardown begins: the shell asked\n",
                        "[vocari-engine] teardown main loop left: +", "[vocari-engine] shutdown requested by UI\n",
                        "[vocari-engine] teardown server: accept thread joined: +",
                        "[vocari-engine] teardown server: client threads joined: +",
                        "[vocari-engine] teardown server: per-app routing stopped: +",
                        "[vocari-engine] teardown server: reconcile, level and listener threads joined: +",
                        "[vocari-engine] bye\n"});
    // Both ways of stopping share one teardown, and the reason in its first line tells them apart.
    EXPECT_EQ(out.find("teardown begins: interrupted"), std::string::npos);
}

TEST(EngineProcess, OnlyTheLoopbackPortListensWhileTheEngineRuns) {
    EngineFixture engine;
    auto child = engine.start();
    ASSERT_TRUE(child->waitForOutput("WebSocket server listening"));
    std::ifstream tcp("/proc/net/tcp");
    std::string line, listening;
    // The first row holds the column headings.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket; connected and closing ones have other codes and are
        // passed over.
        if (state == "0A") listening += local + " ";
    }
    EXPECT_EQ(listening, "0100007F:2329 ");  // 127.0.0.1:9001 and nothing else
    child->signal(SIGINT);
    ASSERT_TRUE(child->wait());
}

TEST(EngineProcess, ATakenPortEndsTheEngineWithOneAndNoTeardown) {
    EngineFixture engine;
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9001);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The test takes the port before the engine starts and keeps it until the engine has ended;
    // closing it sooner could let the bind succeed.
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    auto child = engine.start();
    ASSERT_TRUE(child->wait());
    close(blocker);
    EXPECT_EQ(child->exitCode(), 1);
    EXPECT_NE(child->err().find("[vocari-engine] bind() failed: "), std::string::npos) << child->err();
    EXPECT_NE(child->err().find("[vocari-engine] could not start WebSocket server \u2014 exiting\n"), std::string::npos);
    EXPECT_EQ(child->out().find("teardown"), std::string::npos);
    EXPECT_EQ(child->out().find("bye"), std::string::npos);
}

// On a machine whose folder cannot be made (its parent is a file, which stops
// even root), the engine says which folder and which variable, and ends.
TEST(EngineProcess, AnUnusableSimRootEndsTheEngineWithOneLine) {
    EngineFixture engine;
    const std::string notAFolder = engine.home.file("plain-file");
    std::ofstream(notAFolder) << "x";
    const std::string root = notAFolder + "/sim";
    // The fixture's usual environment is kept and one variable replaced, so the bad folder is the
    // only difference from a normal start.
    auto env = engine.env();
    env["VOCARI_SIM_ROOT"] = root;
    ChildProcess child({builtProgram("vocari-engine")}, env);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.exitCode(), 1) << child.err();
    const std::string err = child.err();
    // One newline in the whole error stream means that the folder and the variable are named in
    // the same single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("vocari-engine: the simulated machine's folder " + root + " cannot be used"), std::string::npos)
        << err;
    EXPECT_NE(err.find("VOCARI_SIM_ROOT"), std::string::npos) << err;
}

}  // namespace engine_process_test
