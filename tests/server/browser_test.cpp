// A real browser against the engine's WebSocket: headless Chromium opens a page
// served from localhost. Skipped where Chromium is not installed.
#include <gtest/gtest.h>

#include <cstdlib>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/server/engine_server.h"
#include "tests/server/local_page_server.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {
constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kDevices = R"({"type":"devices","inputs":[],"outputs":[]})";

// Reports the first thing the socket does to the page's own server.
const std::string kPage = R"(<!doctype html><title>vocari</title><script>
let reported = false;
function report(what) { if (!reported) { reported = true; fetch('/result?' + encodeURIComponent(what)); } }
const ws = new WebSocket('ws://127.0.0.1:9001/');
ws.onmessage = (e) => report('message:' + e.data);
ws.onerror = () => report('error');
ws.onclose = (e) => report('close:' + e.code);
</script>)";

// Chromium in its own process group, so the whole tree can be ended at once.
class Browser {
public:
    Browser(const std::string& url, const std::string& profile) {
        std::vector<std::string> args = {kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--no-first-run", "--user-data-dir=" + profile, url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&pid, kChromium, &files, &attributes, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
    }
    ~Browser() {
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    bool started() const { return pid > 0; }

private:
    pid_t pid = -1;
};

struct BrowserFixture : testing::Test {
    void SetUp() override {
        // Opt-in: a browser start takes seconds and times out on a loaded machine.
        const char* wanted = std::getenv("VOCARI_BROWSER_TESTS");
        if (!wanted || std::string(wanted) != "1") GTEST_SKIP() << "set VOCARI_BROWSER_TESTS=1 to run";
        if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        ASSERT_TRUE(server.start());
    }
    std::string visit(uint16_t pagePort) {
        LocalPageServer pages(pagePort, kPage);
        if (!pages.listening()) return "page server could not listen";
        Browser browser("http://localhost:" + std::to_string(pagePort) + "/page.html", profile.file("profile"));
        if (!browser.started()) return "chromium did not start";
        return pages.waitForResult(15000);
    }
    TempDir profile;
    EngineServer server{9001, kDevices, "", nullptr};
};
}  // namespace

TEST_F(BrowserFixture, APageFromTheShellsOriginReceivesTheDeviceList) {
    EXPECT_EQ(visit(5173), "message:" + kDevices);
}

TEST_F(BrowserFixture, APageFromAForeignOriginIsRefused) {
    testing::internal::CaptureStderr();
    const std::string result = visit(8080);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result == "error" || result.rfind("close:", 0) == 0) << result;
    EXPECT_NE(err.find("[vocari-engine] refused a WebSocket from a web page\n"), std::string::npos);
}
