/*
 * Checks how a request for a plugin's editor is answered through the link header. The first two
 * tests host a plugin in a child on a private display, raise the request with the helper below and
 * read the report the child leaves in a ring. The last one needs no plugin: it makes the window in
 * this process and writes reports into a local header, which pins down the outcome numbers the
 * others compare with.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/plugins/child_runtime.h"
#include "engine/plugins/plugin_editor_window.h"
#include "tests/plugins/link_harness.h"

namespace editor_window_test {

namespace {

// Raises an editor request and waits for the report it leaves.
bool requestEditor(LinkHarness& harness, WindowReport& report) {
    LinkHeader& h = *harness.link.header;
    // Read before the request is raised, so a report that comes at once still counts as new.
    const uint32_t before = linkLoad(h.windowReportCount);
    linkStore(h.editorRequest, 1u);
    SetEvent(harness.link.event);
    if (!waitUntil([&] { return linkLoad(h.windowReportCount) > before; }, std::chrono::seconds(20))) return false;
    // The count before the request is also the index of the new report: with none so far it lands
    // in slot 0, and later ones wrap at the ring's size.
    report = h.windowReports[before % kWindowReportRing];
    return true;
}

}  // namespace

TEST(PluginEditor, OpensThePluginsEditorOrReportsWhyNot) {
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    const std::map<std::string, std::string> env = {{"DISPLAY", display.name()}};
    {
        LinkHarness harness;
        harness.startPlugin(fixturePlugin("VocariFixtureGain"), env);
        ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
        WindowReport report{};
        ASSERT_TRUE(requestEditor(harness, report));
        EXPECT_EQ(report.nodeId, 0u);
        // 1 is kWindowOpened and 3, further down, is kNoEditor, as the last test's reports show.
        EXPECT_EQ(report.outcome, 1u);
        EXPECT_GT(report.width, 0);
        EXPECT_GT(report.height, 0);
        EXPECT_EQ(report.onScreen, 1u);
        // An opened window leaves the request standing; a plugin without an editor has it cleared,
        // as the second half shows.
        EXPECT_EQ(linkLoad(harness.link.header->editorRequest), 1u);
        // Clearing the request closes the window without another report.
        linkStore(harness.link.header->editorRequest, 0u);
        std::vector<float> out;
        ASSERT_TRUE(harness.roundTrip(std::vector<float>(960, 1.0f), 480, 2, out));
        EXPECT_EQ(harness.stop(), 0);
        // Counted after the child has stopped, so a late second report would show.
        EXPECT_EQ(linkLoad(harness.link.header->windowReportCount), 1u);
    }
    {
        LinkHarness harness;
        harness.startPlugin(fixturePlugin("VocariFixtureMono"), env);
        ASSERT_TRUE(harness.waitLoaded());
        EXPECT_EQ(linkLoad(harness.link.header->hasEditor), 0u);
        WindowReport report{};
        ASSERT_TRUE(requestEditor(harness, report));
        EXPECT_EQ(report.outcome, 3u);
        EXPECT_EQ(report.width, 0);
        // Waited for, since the clearing may come after the report.
        EXPECT_TRUE(waitUntil([&] { return linkLoad(harness.link.header->editorRequest) == 0; }));
    }
}

TEST(PluginEditor, ARealThirdPartyPluginLoadsProcessesAndShowsItsEditor) {
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    LinkHarness harness;
    harness.startPlugin("/usr/lib/vst3/ZamComp.vst3", {{"DISPLAY", display.name()}});
    ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
    std::vector<float> in(960);
    // Halving the index gives both channels of a frame the same sample: 6 and 7 both take frame 3.
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.05f * static_cast<float>(i / 2));
    std::vector<float> out;
    for (int block = 0; block < 4; ++block) ASSERT_TRUE(harness.roundTrip(in, 480, 2, out));
    ASSERT_EQ(out.size(), 960u);
    EXPECT_EQ(linkLoad(harness.link.header->notPrepared), 0u);
    WindowReport report{};
    ASSERT_TRUE(requestEditor(harness, report));
    EXPECT_EQ(report.outcome, 1u);
    EXPECT_GT(report.width, 0);
    EXPECT_EQ(harness.stop(), 0);
}

TEST(PluginEditor, AWindowForAnUnnamedPluginIsTitledPluginAndLeavesAReport) {
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    // The window is made in this process, so its own environment must name the display before the
    // message thread starts.
    setenv("DISPLAY", display.name().c_str(), 1);
    auto gui = startChildMessageThread();
    auto* content = new juce::Component();
    content->setSize(120, 80);
    int closes = 0;
    LinkHeader header{};
    {
        vocari::PluginEditorWindow window("", content, [&closes] { ++closes; });
        EXPECT_EQ(window.getName(), "Plugin");
        EXPECT_TRUE(window.isVisible());
        window.closeButtonPressed();
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(window.isVisible());  // the owner decides, not the window
        writeWindowReport(header, 7, kWindowOpened, &window);
    }
    writeWindowReport(header, 8, kNoEditor, nullptr);
    EXPECT_EQ(header.windowReportCount, 2u);
    EXPECT_EQ(header.windowReports[0].nodeId, 7u);
    EXPECT_EQ(header.windowReports[0].outcome, 1u);
    // At least the content's 120, as the window may add a border.
    EXPECT_GE(header.windowReports[0].width, 120);
    EXPECT_EQ(header.windowReports[1].outcome, 3u);
    EXPECT_EQ(header.windowReports[1].width, 0);
    unsetenv("DISPLAY");
}

}  // namespace editor_window_test
