/*
 * Checks how a PluginScanner's lists of plugins, blocked files and file stamps survive as text:
 * keptListJson writes them as one JSON line and readKeptList takes such a line back. Texts that
 * must be refused go through one helper, which compares the written form before and after, so a
 * refusal has to leave the lists as they were. Texts at or past the size bounds are built from the
 * kMaxKept constants, so those cases move with the bounds. The remaining tests pin what a tolerant
 * read drops, fills in or moves to the retried list, and how blocking edits the list.
 */
#include <gtest/gtest.h>

#include "engine/plugins/kept_list_parse.h"
#include "engine/plugins/plugin_scanner.h"
#include "tests/support/peak_resident.h"

namespace kept_list_test {

namespace {

// Bytes one text of an entry may have; the refusal table uses strings of 4097, one past it.
constexpr size_t kEntryTextLimit = 4096;

// Quotes, a backslash, a non-ASCII letter and empty strings are in here on purpose: a round trip
// over these lists also tests the escaping.
PluginScanner filledScanner() {
    PluginScanner s("/engine", kScanStallLimitMs, kScanLoadLimitMs);
    s.plugins.push_back({"VST3-A-1-2", "/p/a.vst3|00000001|ffffffff|A \"q\"", "A \"q\"", "M\\", "1.0", "Fx",
                         "/p/a.vst3", "/p/a.vst3", 2, 2, false});
    s.plugins.push_back({"VST3-B", "r", "Bé", "", "", "", "/p/b.vst3", "/p/b.vst3", 1, 2, true});
    s.blocked.push_back({"/p/c.vst3", ScanVerdict::crashed, "crashed while loading (exit code 0xC0000005)"});
    s.blocked.push_back({"/p/d.vst3", ScanVerdict::window, "waited on a window: \"w\""});
    s.files.push_back({"/p/a.vst3", "10:20"});
    s.files.push_back({"/p/b.vst3", ""});
    return s;
}

// Reads into a scanner that already holds lists, so a reader that stored the blocked entries
// before finding a bad files entry would be caught. The checks are EXPECTs, so one failing row
// does not stop the rest of a table.
std::string refusal(const std::string& text) {
    PluginScanner s = filledScanner();
    const std::string before = s.keptListJson();
    std::string error;
    EXPECT_FALSE(s.readKeptList(text, kEntryTextLimit, &error)) << text;
    EXPECT_EQ(s.keptListJson(), before) << "a refusal changed the lists: " << text;
    return error;
}

TEST(KeptList, WrittenInByteOrderOnOneLine) {
    PluginScanner s("/engine", 1, 1);
    s.plugins.push_back({"u", "r", "n", "m", "v", "c", "p", "f", 1, 2, true});
    s.blocked.push_back({"b", ScanVerdict::notAPlugin, "d"});
    // The number 9 is cast in rather than named and must be written as "unreadable", the same
    // verdict that reading gives an unknown word.
    s.blocked.push_back({"x", static_cast<ScanVerdict>(9), ""});
    s.files.push_back({"p", "1:2"});
    // The whole string is compared, so member order, spacing and the version number are all fixed
    // by this test.
    EXPECT_EQ(s.keptListJson(),
              R"({"blocked":[{"detail":"d","path":"b","verdict":"not-a-plugin"},{"detail":"","path":"x","verdict":"unreadable"}],)"
              R"("files":[{"path":"p","stamp":"1:2"}],)"
              R"("plugins":[{"category":"c","file":"f","isInstrument":true,"manufacturer":"m","name":"n","numInputs":1,)"
              R"("numOutputs":2,"path":"p","ref":"r","uid":"u","version":"v"}],"version":4})");
}

TEST(KeptList, RoundTripGivesBackTheLists) {
    PluginScanner s = filledScanner();
    const std::string text = s.keptListJson();
    PluginScanner back("/engine", 1, 1);
    // A leftover from an earlier read: a successful read must clear the retried list too, not only
    // replace the three written ones.
    back.retried.push_back({"/old", ScanVerdict::timedOut, ""});
    ASSERT_TRUE(back.readKeptList(text, kEntryTextLimit));
    EXPECT_EQ(back.keptListJson(), text);
    EXPECT_TRUE(back.retried.empty());
}

TEST(KeptList, Refusals) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // Reasons name the exact member, with indexes from 0. In the row expecting plugins[3], entry 0
    // has a bad name as well, yet the number at index 3 is reported: the kind of every element is
    // checked before the members of any.
    const Case cases[] = {
        {"", "the kept list is not JSON"},
        {"{} x", "the kept list is not JSON"},
        {"[]", "the kept list is a JSON array, not an object"},
        {"\"s\"", "the kept list is a JSON string, not an object"},
        {R"({"version":-1})", "version -1 is outside 0 to 2147483647"},
        {R"({"version":2147483648})", "version 2147483648 is outside 0 to 2147483647"},
        {R"({"version":1e300})", "version 1e+300 is outside 0 to 2147483647"},
        {R"({"version":"4"})", "version is a JSON string, not a whole number"},
        {R"({"version":2.5})", "version 2.5 is not a whole number"},
        {R"({"plugins":{}})", "plugins is a JSON object, not an array"},
        {R"({"plugins":[{"name":1},{},{},5]})", "plugins[3] is a JSON number, not an object"},
        {R"({"plugins":[{"isInstrument":"x"}]})", "plugins[0].isInstrument is a JSON string, not true or false"},
        {R"({"plugins":[{"numInputs":2.5}]})", "plugins[0].numInputs 2.5 is not a whole number"},
        {R"({"plugins":[{"numOutputs":-3}]})", "plugins[0].numOutputs -3 is outside 0 to 2147483647"},
        {R"({"plugins":[{"name":null}]})", "plugins[0].name is a JSON null, not a string"},
        {R"({"plugins":[{"path":"p"},{"uid":[]}]})", "plugins[1].uid is a JSON array, not a string"},
        {R"({"blocked":[{"verdict":2}]})", "blocked[0].verdict is a JSON number, not a string"},
        {R"({"blocked":[{}],"files":[{"stamp":true}]})", "files[0].stamp is a JSON boolean, not a string"},
        {R"({"files":null})", "files is a JSON null, not an array"},
        // Every text of an entry is held to its bound, a name as much as a path.
        {R"({"plugins":[{"path":")" + std::string(4097, 'p') + "\"}]}", "plugins[0].path is longer than 4096 bytes"},
        {R"({"plugins":[{"path":"/a","name":")" + std::string(4097, 'n') + "\"}]}",
         "plugins[0].name is longer than 4096 bytes"},
        {R"({"blocked":[{"path":")" + std::string(4097, 'b') + "\"}]}", "blocked[0].path is longer than 4096 bytes"},
        {R"({"blocked":[{"path":"/b","detail":")" + std::string(4097, 'd') + "\"}]}",
         "blocked[0].detail is longer than 4096 bytes"},
        {R"({"files":[{"path":"/f","stamp":")" + std::string(4097, 's') + "\"}]}",
         "files[0].stamp is longer than 4096 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.reason) << c.text;
}

// `count` entries of `entry` in a list under `key`, at the version the engine writes.
std::string listOf(const std::string& key, size_t count, const std::string& entry) {
    std::string text = R"({"version":4,")" + key + R"(":[)";
    // The comma goes before each entry but the first: listOf("files", 2, "{}") gives
    // {"version":4,"files":[{},{}]}.
    for (size_t i = 0; i < count; ++i) (text += i ? "," : "") += entry;
    return text + "]}";
}

// Arrays inside one another: nested(2) is [[]].
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(KeptList, AListPastWhatAMachineHoldsIsRefused) {
    const std::string entries = " holds more than " + std::to_string(kMaxKeptEntries) + " entries";
    const std::string values = "the kept list holds more than " + std::to_string(kMaxKeptValues) + " values";
    const std::string levels = "the kept list nests deeper than " + std::to_string(kMaxKeptNesting) + " levels";
    struct Case {
        std::string text;
        std::string reason;
    };
    // In the first nesting row the object, the list and the entry make 3 levels, and 3 +
    // (kMaxKeptNesting - 2) is one too many.
    const Case cases[] = {
        {listOf("plugins", kMaxKeptEntries + 1, R"({"path":"/p"})"), "plugins" + entries},
        {listOf("blocked", kMaxKeptEntries + 1, "{}"), "blocked" + entries},
        {listOf("files", kMaxKeptEntries + 1, R"({"path":"/f","stamp":"1:2"})"), "files" + entries},
        // Elements of the wrong kind count too, and the count comes before their kind.
        {listOf("plugins", kMaxKeptEntries + 1, "0"), "plugins" + entries},
        // Members the reader does not name still cost their parse.
        {R"({"version":4,"x":)" + listOf("y", kMaxKeptValues, "0") + "}", values},
        // One level past the bound, below the top, a list and an entry.
        {R"({"version":4,"plugins":[{"path":"/p","x":)" + nested(kMaxKeptNesting - 2) + "}]}", levels},
        {nested(kMaxKeptValues), levels},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.reason) << c.text.substr(0, 80);
}

// The lists of a machine with the most plugins the engine takes, every member
// written, and the deepest member the bound lets pass.
TEST(KeptList, AListAtItsBoundsIsTaken) {
    // All three lists are full at once, 16 written members per index, so kMaxKeptValues must leave
    // room for that. Raising kMaxKeptEntries alone can make this test fail.
    PluginScanner full("/engine", 1, 1);
    for (size_t i = 0; i < kMaxKeptEntries; ++i) {
        const std::string path = "/p/" + std::to_string(i);
        full.plugins.push_back({"u", "r", "n", "m", "v", "c", path, path, 1, 2, true});
        full.blocked.push_back({path, ScanVerdict::crashed, "d"});
        full.files.push_back({path, "1:2"});
    }
    const std::string text = full.keptListJson();
    PluginScanner back("/engine", 1, 1);
    ASSERT_TRUE(back.readKeptList(text, kEntryTextLimit));
    EXPECT_EQ(back.keptListJson(), text);

    // 3 levels around kMaxKeptNesting - 3 arrays land exactly on the bound.
    const std::string deepest = nested(kMaxKeptNesting - 3);  // below the top, a list and an entry
    ASSERT_TRUE(back.readKeptList(R"({"plugins":[{"path":"/p","x":)" + deepest + "}]}", kEntryTextLimit));
    // The scanner was full from the read above; a size of 1 shows that a read replaces the list
    // and does not append.
    EXPECT_EQ(back.plugins.size(), 1u);
}

// A list within the 8 MiB a request may carry: 447,352 tiny entries,
// and before the bound 4 million values that cost 67 MB as parsed values.
TEST(KeptList, AFloodOfTinyValuesCostsLittleToRefuse) {
    for (const std::string& text : {listOf("blocked", 447352, R"({"path":"/0"})"),
                                    R"({"version":4,"x":)" + listOf("y", 4 << 20, "0") + "}"}) {
        PluginScanner s("/engine", 1, 1);
        // Reset only after the text exists, so its own megabytes are not charged to the read. The
        // peak also catches memory that the read frees again before it returns.
        resetPeakResident();
        const long before = peakResidentKb();
        std::string error;
        EXPECT_FALSE(s.readKeptList(text, kEntryTextLimit, &error));
        EXPECT_LT(peakResidentKb() - before, 8 * 1024) << "kB for " << error;
        EXPECT_TRUE(s.blocked.empty());
    }
}

TEST(KeptList, ReadingRulesAndFallbacks) {
    PluginScanner s = filledScanner();
    // Missing lists count as empty, so "{}" clears everything the scanner held.
    ASSERT_TRUE(s.readKeptList("{}", kEntryTextLimit));
    EXPECT_TRUE(s.plugins.empty() && s.blocked.empty() && s.files.empty() && s.retried.empty());

    // Entries without a path are dropped, not refused, and 4.0 and 3.0 pass as whole numbers. Of
    // three blocked entries two remain: a missing verdict becomes crashed, an unknown one
    // unreadable.
    ASSERT_TRUE(s.readKeptList(
        R"({"version":4.0,"plugins":[{"name":"no path"},{"path":"/a","numInputs":3.0}],)"
        R"("blocked":[{"path":"/b"},{"path":"/c","verdict":"odd"},{"verdict":"crashed"}],"files":[{"stamp":"1"},{"path":"/a"}]})",
        kEntryTextLimit));
    ASSERT_EQ(s.plugins.size(), 1u);
    EXPECT_EQ(s.plugins[0].numInputs, 3);
    ASSERT_EQ(s.blocked.size(), 2u);
    EXPECT_EQ(s.blocked[0].verdict, ScanVerdict::crashed);
    EXPECT_EQ(s.blocked[1].verdict, ScanVerdict::unreadable);
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].stamp, "");
}

TEST(KeptList, VersionRules) {
    const std::string lists = R"("blocked":[{"path":"/t","verdict":"timed-out"},{"path":"/é","verdict":"not-a-plugin"}])";
    struct Case {
        int version;
        size_t blocked;
        size_t retried;
    };
    // Version, then the expected blocked and retried counts. Below version 3 one entry moves to
    // retried; at version 1 the other lands in neither list.
    const Case cases[] = {{0, 1, 1}, {1, 0, 1}, {2, 1, 1}, {3, 2, 0}, {4, 2, 0}};
    for (const Case& c : cases) {
        PluginScanner s("/engine", 1, 1);
        ASSERT_TRUE(s.readKeptList("{\"version\":" + std::to_string(c.version) + "," + lists + "}", kEntryTextLimit));
        EXPECT_EQ(s.blocked.size(), c.blocked) << c.version;
        EXPECT_EQ(s.retried.size(), c.retried) << c.version;
    }
    PluginScanner s("/engine", 1, 1);
    ASSERT_TRUE(s.readKeptList("{\"version\":2," + lists + "}", kEntryTextLimit));
    ASSERT_EQ(s.retried.size(), 1u);
    EXPECT_EQ(s.retried[0].path, "/t");
    // The retried list is not written, so a moved entry is gone from the next kept text.
    EXPECT_EQ(s.keptListJson().find("/t"), std::string::npos);
}

TEST(KeptList, BlockAndUnblock) {
    PluginScanner s("/engine", 1, 1);
    ASSERT_TRUE(s.readKeptList(R"({"version":4,"blocked":[{"path":"/x"},{"path":"/y"},{"path":"/x"}]})", kEntryTextLimit));
    // A path already listed is updated in place: the count stays 3 and /y keeps index 1.
    s.block("/y", ScanVerdict::window, "waited on a window: \"t\"");
    ASSERT_EQ(s.blocked.size(), 3u);
    EXPECT_EQ(s.blocked[1].verdict, ScanVerdict::window);
    // The byte FF is not valid UTF-8 and is stored as the replacement character U+FFFD; the new
    // path goes to the end.
    s.block(std::string("/bad\xFF"), ScanVerdict::crashed, "d");
    EXPECT_EQ(s.blocked.back().path, "/bad\xEF\xBF\xBD");
    // One call removes both /x entries, taking the list from 4 to 2, so the second call finds
    // nothing and returns false.
    EXPECT_TRUE(s.unblock("/x"));
    EXPECT_FALSE(s.unblock("/x"));
    ASSERT_EQ(s.blocked.size(), 2u);
    EXPECT_EQ(s.blocked[0].path, "/y");
}

TEST(KeptList, ValidUtf8Text) {
    EXPECT_EQ(validUtf8Text(""), "");
    EXPECT_EQ(validUtf8Text("/plugins/Größe.vst3"), "/plugins/Größe.vst3");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(validUtf8Text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace

}  // namespace kept_list_test
