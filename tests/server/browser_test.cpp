// A real browser against the engine's WebSocket: headless Chromium opens a page
// from the shell's origin, which frames the same page from a foreign origin.
// Each page reports what its socket saw to the server it came from.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/server/engine_server.h"
#include "tests/server/headless_browser.h"
#include "tests/server/local_page_server.h"
#include "tests/support/temp_dir.h"

namespace browser_test {

namespace {

const std::string kDevices = R"({"type":"devices","inputs":[],"outputs":[]})";
constexpr uint16_t kShellPort = 5173;    // an origin the engine allows
constexpr uint16_t kForeignPort = 8080;  // any other web page

// Reports the first thing the socket does to the page's own server.
const std::string kPage = R"(<!doctype html><title>vocari</title><script>
let reported = false;
function report(what) { if (!reported) { reported = true; fetch('/result?' + encodeURIComponent(what)); } }
const ws = new WebSocket('ws://127.0.0.1:9001/');
ws.onmessage = (e) => report('message:' + e.data);
ws.onerror = () => report('error');
ws.onclose = (e) => report('close:' + e.code);
</script>)";

// The foreign page as a frame of the shell's page, so one browser start serves both.
const std::string kShellPage =
    kPage + "<iframe src=\"http://localhost:" + std::to_string(kForeignPort) + "/page.html\"></iframe>";

// Only a page that never reports runs into this, and it fails the test. It is
// generous because the browser may share two cores with a parallel build.
constexpr int kReportDeadlineMs = 180000;

}  // namespace

TEST(Browser, TheShellsPageGetsTheDeviceListAndAForeignPageIsRefused) {
    EngineServer server{9001, kDevices, "", nullptr};
    ASSERT_TRUE(server.start());
    LocalPageServer foreign(kForeignPort, kPage);
    LocalPageServer shell(kShellPort, kShellPage);
    ASSERT_TRUE(foreign.listening() && shell.listening());
    TempDir folder;

    testing::internal::CaptureStderr();
    std::string shellSaw, foreignSaw, browserLog;
    {
        HeadlessBrowser browser("http://localhost:" + std::to_string(kShellPort) + "/page.html", folder.path(),
                                [&](const std::string& how) {
                                    shell.giveUp(how);
                                    foreign.giveUp(how);
                                });
        shellSaw = shell.waitForResult(kReportDeadlineMs);
        foreignSaw = foreign.waitForResult(kReportDeadlineMs);
        browserLog = browser.log();
    }
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(shellSaw, "message:" + kDevices) << browserLog;
    EXPECT_TRUE(foreignSaw == "error" || foreignSaw.rfind("close:", 0) == 0) << foreignSaw << "\n" << browserLog;
    EXPECT_NE(err.find("[vocari-engine] refused a WebSocket from a web page\n"), std::string::npos) << err;
}

}  // namespace browser_test
