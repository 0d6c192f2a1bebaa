// The built engine with the bundled AI voice on a user's machine (no build
// machine's variables, a proxy that takes connections and never answers):
// whatever stands at the paths the AI runtime once wrote under the temporary
// folder, the voice comes up, a client is answered, Ctrl+C ends the engine,
// the user's file is unchanged and nothing is left under $TMPDIR or the home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_machine_variables.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/teardown_report.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_client.h"

namespace ai_runtime_paths_test {

namespace {

constexpr double kTeardownWithinMs = 2000;
const std::string kUserText = "the user's own words, kept\n";
const std::string kVoiceUp = "[AudioEngine] Persona ENABLED on ch0";

// A web proxy on loopback that lets every connection in and never answers:
// an upload through it hangs for as long as the proxy lives.
class SilentProxy {
public:
    SilentProxy() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(listener, 64) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~SilentProxy() {
        for (int c : taken) close(c);
        close(listener);
    }
    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;
    // Connections made so far (kept open, unanswered).
    size_t connections() {
        for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken.push_back(c);
        return taken.size();
    }
    std::string url;

private:
    int listener = -1;
    std::vector<int> taken;
};

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string entriesUnder(const std::string& folder) {
    std::string found;
    if (!std::filesystem::exists(folder)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) found += entry.path().string() + "\n";
    return found;
}

// What a test puts where the runtime's file would be.
enum class Obstacle { linkToUserFile, fifo, folder, linkToDevZero };

struct PathCase {
    const char* name;  // "<pid>" stands for the engine's process id
    Obstacle obstacle;
    const char* label;
};

void PrintTo(const PathCase& row, std::ostream* out) { *out << row.label; }

class AiRuntimePaths : public testing::Test {
protected:
    std::unique_ptr<ChildProcess> startEngine() {
        EnvironmentValues extra = {{"TMPDIR", tmp.path()},
                                   {"VOCARI_MODEL_DIR", "\x01unset"},
                                   {"XDG_CACHE_HOME", "\x01unset"},
                                   {"https_proxy", proxy.url},
                                   {"HTTPS_PROXY", proxy.url},
                                   {"http_proxy", proxy.url},
                                   {"all_proxy", proxy.url},
                                   // The verdict counts the converting thread's own time, on one
                                   // thread: a loaded machine still passes the voice.
                                   {"VOCARI_PERSONA_PROBE_CLOCK", "thread"},
                                   {"VOCARI_ORT_INTRAOP", "1"}};
        withoutBuildMachineVariables(extra);
        return engine.start({}, "", extra);
    }
    void askForTheVoice(ChildProcess& child) {
        ASSERT_TRUE(child.waitForOutput(kEngineListening)) << child.out() << child.err();
        ASSERT_TRUE(client.open(9001));
        ASSERT_TRUE(client.sendText(R"({"type":"persona_enable","channel":0,"speakerId":2,"blockMs":100})"));
    }
    // Ctrl+C ends the engine in time, and the runtime sent nothing.
    void interruptInTime(ChildProcess& child) {
        child.signal(SIGINT);
        ASSERT_TRUE(child.wait()) << "Ctrl+C did not end the engine\n" << child.out();
        const double tookMs = reportedTeardownMs(child.out());
        EXPECT_TRUE(tookMs >= 0 && tookMs < kTeardownWithinMs)
            << "the engine's teardown took " << tookMs << " ms\n" << child.out();
        EXPECT_EQ(child.exitCode(), 0) << child.err();
        EXPECT_EQ(proxy.connections(), 0u) << "the engine connected to the web";
    }
    std::string homeCache() const { return engine.home.file(".cache"); }

    EngineFixture engine;
    TempDir tmp, user;
    SilentProxy proxy;
    WsTestClient client;
};

void place(Obstacle obstacle, const std::string& path, const std::string& userFile) {
    switch (obstacle) {
    case Obstacle::linkToUserFile:
        std::filesystem::create_symlink(userFile, path);
        break;
    case Obstacle::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case Obstacle::folder:
        std::filesystem::create_directory(path);
        break;
    case Obstacle::linkToDevZero:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    }
}

class RuntimePathTable : public AiRuntimePaths, public testing::WithParamInterface<PathCase> {};

}  // namespace

TEST_P(RuntimePathTable, TheVoiceComesUpAndTheUsersFileAndTheFoldersStayAsTheyWere) {
    const PathCase& row = GetParam();
    const std::string userFile = user.file("notes.txt");
    std::ofstream(userFile, std::ios::binary) << kUserText;
    std::string name = row.name;
    const size_t pid = name.find("<pid>");
    std::unique_ptr<ChildProcess> child;
    if (pid == std::string::npos) {
        ASSERT_NO_FATAL_FAILURE(place(row.obstacle, tmp.file(name), userFile));
        child = startEngine();
    } else {
        // The runtime starts with the first voice, long after the process.
        child = startEngine();
        name.replace(pid, 5, std::to_string(child->pid()));
        ASSERT_NO_FATAL_FAILURE(place(row.obstacle, tmp.file(name), userFile));
    }
    ASSERT_NO_FATAL_FAILURE(askForTheVoice(*child));
    EXPECT_TRUE(child->waitForOutput(kVoiceUp, std::chrono::seconds(30))) << child->out() << child->err();
    ASSERT_TRUE(client.sendText(R"({"type":"capabilities"})"));
    EXPECT_NE(client.readType("capabilities", 2000), "") << "no client was answered within 2 s";
    interruptInTime(*child);

    EXPECT_EQ(contentOf(userFile), kUserText);
    EXPECT_EQ(entriesUnder(tmp.path()), tmp.file(name) + "\n");
    EXPECT_EQ(entriesUnder(homeCache()), "");
}

INSTANTIATE_TEST_SUITE_P(
    AtEachPath, RuntimePathTable,
    testing::Values(PathCase{".ses", Obstacle::linkToUserFile, "SessionFileLinkedToAUsersFile"},
                    PathCase{".ses", Obstacle::fifo, "SessionFileAFifo"},
                    PathCase{".ses", Obstacle::folder, "SessionFileAFolder"},
                    PathCase{".ses", Obstacle::linkToDevZero, "SessionFileLinkedToDevZero"},
                    PathCase{"mat-debug-<pid>.log", Obstacle::linkToUserFile, "DebugLogLinkedToAUsersFile"},
                    PathCase{"mat-debug-<pid>.log", Obstacle::fifo, "DebugLogAFifo"},
                    PathCase{"mat-debug-<pid>.log", Obstacle::folder, "DebugLogAFolder"},
                    PathCase{"mat-debug-<pid>.log", Obstacle::linkToDevZero, "DebugLogLinkedToDevZero"}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

TEST_F(AiRuntimePaths, CtrlCJustAfterAskingForTheVoiceEndsTheEngineInTime) {
    auto child = startEngine();
    ASSERT_NO_FATAL_FAILURE(askForTheVoice(*child));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interruptInTime(*child);
    EXPECT_EQ(entriesUnder(tmp.path()), "");
    EXPECT_EQ(entriesUnder(homeCache()), "");
}

TEST_F(AiRuntimePaths, CtrlCWithTheVoiceLiveEndsTheEngineInTimeWhenAnUploadWouldHang) {
    auto child = startEngine();
    ASSERT_NO_FATAL_FAILURE(askForTheVoice(*child));
    ASSERT_TRUE(child->waitForOutput(kVoiceUp, std::chrono::seconds(30))) << child->out() << child->err();
    // The runtime's telemetry first uploaded about ten seconds after it
    // started; a voice that stays up past that would have left an upload
    // hanging on the proxy for Ctrl+C to wait out.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while (std::chrono::steady_clock::now() < end && proxy.connections() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    interruptInTime(*child);
}

}  // namespace ai_runtime_paths_test
