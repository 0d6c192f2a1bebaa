/*
 * Checks how the text a scan child prints becomes a ScanResult, without starting a process. Output
 * lines pass one at a time through noteScanOutputLine, which keeps the latest candidate, and
 * readScanDescription then parses a line as JSON and fills in the result. The cases separate
 * descriptions that are accepted with fallback values from those refused outright with a false
 * return.
 */
#include "engine/plugins/scan_description.h"

#include <gtest/gtest.h>

namespace scan_description_test {

namespace {

// The same string is carried through the whole sequence, so a blank line leaves the earlier
// candidate standing and a non-blank one replaces it.
std::string lastLineOf(const std::vector<std::string>& lines) {
    std::string last;
    for (const std::string& line : lines) noteScanOutputLine(last, line);
    return last;
}

TEST(ScanDescription, TheLastNonBlankLineIsTheDescription) {
    const std::string json = R"({"plugins":[],"verdict":"not-a-plugin"})";
    EXPECT_EQ(lastLineOf({"noise", json, "", " \t ", "\r"}), json);
    EXPECT_EQ(lastLineOf({json + "\r"}), json);
    // The line is not checked for being JSON at this stage: text printed after the description
    // displaces it.
    EXPECT_EQ(lastLineOf({json, "unloading..."}), "unloading...");
    EXPECT_EQ(lastLineOf({"", "  "}), "");
}

TEST(ScanDescription, MembersAndFallbacks) {
    ScanResult r;
    // Fractional counts are cut toward zero (2.7 gives 2), a missing count is 0, and a missing
    // path falls back to the scanned file, while a path that is given wins.
    ASSERT_TRUE(readScanDescription(
        R"({"verdict":"ok","plugins":[{"uid":"u","name":"N","numInputs":2.7,"isInstrument":true},{"path":"/other"}]})",
        "/scanned.vst3", r));
    EXPECT_EQ(r.verdict, ScanVerdict::ok);
    ASSERT_EQ(r.plugins.size(), 2u);
    EXPECT_EQ(r.plugins[0].uid, "u");
    EXPECT_EQ(r.plugins[0].path, "/scanned.vst3");
    EXPECT_EQ(r.plugins[0].numInputs, 2);
    EXPECT_EQ(r.plugins[0].numOutputs, 0);
    EXPECT_TRUE(r.plugins[0].isInstrument);
    EXPECT_EQ(r.plugins[0].file, "");
    EXPECT_EQ(r.plugins[1].path, "/other");

    ScanResult keyed;
    // An object is accepted in place of an array; its values become the plugins in key order, so
    // "a" comes before "b" although the text has them reversed.
    ASSERT_TRUE(readScanDescription(R"({"verdict":"ok","plugins":{"b":{"name":"B"},"a":{"name":"A"}}})", "/f", keyed));
    ASSERT_EQ(keyed.plugins.size(), 2u);
    EXPECT_EQ(keyed.plugins[0].name, "A");
    EXPECT_EQ(keyed.plugins[1].name, "B");
}

TEST(ScanDescription, VerdictWords) {
    struct Case {
        const char* line;
        ScanVerdict verdict;
        size_t plugins;
    };
    // A missing or unknown verdict still counts as a readable description and gives unreadable;
    // the words are case-sensitive, and null plugins mean an empty list.
    const Case cases[] = {
        {R"({})", ScanVerdict::unreadable, 0},
        {R"({"verdict":"fine"})", ScanVerdict::unreadable, 0},
        {R"({"verdict":"Ok"})", ScanVerdict::unreadable, 0},
        {R"({"verdict":"window","detail":"d"})", ScanVerdict::window, 0},
        {R"({"verdict":"ok","plugins":null})", ScanVerdict::ok, 0},
    };
    for (const Case& c : cases) {
        ScanResult r;
        ASSERT_TRUE(readScanDescription(c.line, "/f", r)) << c.line;
        EXPECT_EQ(r.verdict, c.verdict) << c.line;
        EXPECT_EQ(r.plugins.size(), c.plugins) << c.line;
    }
}

TEST(ScanDescription, UnusableLines) {
    // Unlike a missing member, one of the wrong type makes the whole line unusable, even inside a
    // single plugin entry.
    const char* lines[] = {
        "",
        "not json",
        "[1,2]",
        R"({"verdict":3})",
        R"({"detail":false})",
        R"({"plugins":"x"})",
        R"({"plugins":[5]})",
        R"({"plugins":[{"isInstrument":1}]})",
        R"({"plugins":[{"name":null}]})",
        R"({"plugins":[{"numInputs":"2"}]})",
        // Counts beyond the signed 32-bit range are refused, not converted.
        R"({"plugins":[{"numInputs":4294967296}]})",
        R"({"plugins":[{"numOutputs":-2147483649}]})",
        R"({"plugins":[{"numOutputs":1e300}]})",
    };
    for (const char* line : lines) {
        ScanResult r;
        EXPECT_FALSE(readScanDescription(line, "/f", r)) << line;
    }
}

}  // namespace

}  // namespace scan_description_test
