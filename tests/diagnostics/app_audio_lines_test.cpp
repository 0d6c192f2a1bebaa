/*
 * Checks the text that says which apps are playing, and the per-source status line built from it.
 * The first test formats name lists directly. The second feeds a sequence of measurements through
 * one shared memory of last texts, so its steps depend on their order.
 */
#include "engine/diagnostics/app_audio_lines.h"

#include <gtest/gtest.h>

namespace app_audio_lines_test {

namespace {

using Names = std::vector<std::string>;

// Byte order puts "Z" (0x5A) before "z" (0x7A), a prefix such as "zoom" before "zoom.exe", and "("
// before letters.
TEST(PlayingText, NamesSortByBytesWithRunsCounted) {
    struct Case {
        bool measured;
        Names names;
        std::string expected;
    };
    const Case cases[] = {
        {false, {"a.exe"}, "not measured"},
        {true, {}, "playing nothing"},
        {true, {"b.exe", "a.exe", "b.exe"}, "playing a.exe, b.exe x2"},
        {true, {"zoom.exe", "Zoom.exe", "zoom"}, "playing Zoom.exe, zoom, zoom.exe"},
        {true, {"(unnamed process)", "a.exe", "(unnamed process)"}, "playing (unnamed process) x2, a.exe"},
    };
    for (const Case& c : cases) EXPECT_EQ(playingText(c.measured, c.names), c.expected);
}

TEST(AppAudioStatusLine, EachChangeIsReportedOnceAndAQuietStartNotAtAll) {
    AppAudioTexts last;
    std::string line;
    struct Step {
        int index;
        bool measured;
        Names names;
        const char* expected;  // null: no line
    };
    // Each step is judged against the last text kept for the same index, so reordering rows
    // changes which expect a line. An index with no text yet stays silent for both "playing
    // nothing" and "not measured"; indexes 6 and -1 yield no line even with a name playing.
    const Step steps[] = {
        {0, true, {}, nullptr},
        {1, false, {}, nullptr},
        {0, true, {"a.exe"}, "app audio: Desktop (source 0) playing a.exe"},
        {0, true, {"a.exe"}, nullptr},
        {0, true, {"b.exe", "a.exe", "b.exe"}, "app audio: Desktop (source 0) playing a.exe, b.exe x2"},
        {0, true, {}, "app audio: Desktop (source 0) playing nothing"},
        {0, true, {}, nullptr},
        {0, false, {}, "app audio: Desktop (source 0) not measured"},
        {0, false, {}, nullptr},
        {5, true, {"x.exe"}, "app audio: Cable 4 (source 5) playing x.exe"},
        {1, true, {"x.exe"}, "app audio: Communications (source 1) playing x.exe"},
        {6, true, {"x.exe"}, nullptr},
        {-1, true, {"x.exe"}, nullptr},
    };
    for (const Step& s : steps) {
        // Emptied so that text from an earlier step cannot satisfy this one.
        line.clear();
        const bool printed = appAudioStatusLine(last, s.index, s.measured, s.names, line);
        EXPECT_EQ(printed, s.expected != nullptr) << s.index << " " << playingText(s.measured, s.names);
        if (s.expected) {
            EXPECT_EQ(line, s.expected);
        }
    }
    EXPECT_EQ(last[2], "");
}

}  // namespace

}  // namespace app_audio_lines_test
