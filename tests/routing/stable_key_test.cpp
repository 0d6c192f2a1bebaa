/*
 * Pins how stableKeyOfPath turns a program's identity into a key that stays the same when an
 * update renames its folders. A version in a folder name becomes "*", and an opaque folder below a
 * version folder becomes "#". The two predicates for version folders and opaque segments are
 * checked on their own as well. Each test walks a table of inputs and prints the failing one.
 */
#include "engine/routing/stable_key.h"

#include <gtest/gtest.h>

namespace stable_key_test {

namespace {

// Where key equals identity, the case proves that nothing is folded.
struct KeyCase {
    const char* identity;
    const char* key;
};

TEST(StableKey, FoldsVersionAndPackageFoldersOnly) {
    // Position matters: 0a1b2c3d becomes "#" below 2.4.1 but stays as it is above it. The file
    // name is left alone, so game 2.0\1.2.exe folds only its folder. Names such as x64 and
    // python3.11 keep their digits, and identities that are not paths come back unchanged.
    const KeyCase cases[] = {
        {"c:\\users\\user\\appdata\\local\\chat\\app-1.0.9013\\chat.exe",
         "c:\\users\\user\\appdata\\local\\chat\\app-*\\chat.exe"},
        {"c:\\program files\\windowsapps\\acme.notes_11.2210.0.0_x64__k2b7q9m4d1f0e\\notesapp.exe",
         "c:\\program files\\windowsapps\\acme.notes_*_x64__k2b7q9m4d1f0e\\notesapp.exe"},
        // Outside the package store the package rule does not apply; nor does the version rule here.
        {"c:\\apps\\acme.notes_11.2210.0.0_x64__k2b7q9m4d1f0e\\notesapp.exe",
         "c:\\apps\\acme.notes_11.2210.0.0_x64__k2b7q9m4d1f0e\\notesapp.exe"},
        {"c:\\program files\\windowsapps\\acme.notes_v1.2_x64__k2b7\\n.exe",
         "c:\\program files\\windowsapps\\acme.notes_v1.2_x64__k2b7\\n.exe"},
        {"c:\\vendor\\2.4.1\\0a1b2c3d\\tool.exe", "c:\\vendor\\*\\#\\tool.exe"},
        {"c:\\vendor\\0a1b2c3d\\2.4.1\\tool.exe", "c:\\vendor\\0a1b2c3d\\*\\tool.exe"},
        {"c:\\vendor\\1.2\\20240105\\{0a1b2c3d-0000-1111-2222-333344445555}\\t.exe", "c:\\vendor\\*\\#\\#\\t.exe"},
        {"c:\\vendor\\1.2\\{0A1B2C3D-0000-1111-2222-333344445555}\\t.exe",
         "c:\\vendor\\*\\{0A1B2C3D-0000-1111-2222-333344445555}\\t.exe"},
        {"c:\\x\\app_1.2\\a.exe", "c:\\x\\app_1.2\\a.exe"},
        {"c:\\x\\tool_v2.1\\a.exe", "c:\\x\\tool_*\\a.exe"},
        {"c:\\x\\1.2.3\\a.exe", "c:\\x\\*\\a.exe"},
        {"c:\\x\\v2.1\\a.exe", "c:\\x\\*\\a.exe"},
        {"c:\\x\\x64\\a.exe", "c:\\x\\x64\\a.exe"},
        {"c:\\x\\python3.11\\a.exe", "c:\\x\\python3.11\\a.exe"},
        {"c:\\x\\game 2.0\\1.2.exe", "c:\\x\\game *\\1.2.exe"},
        {"c:/a/b.exe", "c:/a/b.exe"},
        {"c:\\app.exe", "c:\\app.exe"},
        {"c:", "c:"},
        {"system-sounds", "system-sounds"},
        {"Acme.Notes_k2b7q9m4d1f0e!App", "Acme.Notes_k2b7q9m4d1f0e!App"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(stableKeyOfPath(c.identity), c.key) << c.identity;
}

TEST(StableKey, VersionFoldersNeedTwoGroupsOfDigits) {
    // Dots and underscores both separate groups. One trailing separator is accepted, as in "1.2.",
    // but an empty group in the middle, as in "1..2", is not.
    const std::pair<const char*, bool> cases[] = {{"1.2", true},   {"v1.2", true},  {"1.2.", true}, {"1_2_3", true},
                                                  {"1", false},    {"v1", false},   {"1..2", false}, {"", false},
                                                  {"1.x", false},  {"v", false}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(isVersionFolder(text), expected) << text;
}

TEST(StableKey, OpaqueSegmentsAreLowerHexOrGuids) {
    // Eight hex digits pass and seven do not; a date such as 20240105 passes because its digits
    // are also hex. A GUID may stand with or without braces, but needs hyphens between its groups
    // and hex digits throughout.
    const std::pair<const char*, bool> cases[] = {{"0a1b2c3d", true},
                                                  {"0a1b2c3", false},
                                                  {"0A1B2C3D", false},
                                                  {"20240105", true},
                                                  {"{0a1b2c3d-0000-1111-2222-333344445555}", true},
                                                  {"0a1b2c3d-0000-1111-2222-333344445555", true},
                                                  {"0a1b2c3d-0000-1111-2222-33334444555g", false},
                                                  {"0a1b2c3d_0000-1111-2222-333344445555", false}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(isOpaquePathSegment(text), expected) << text;
}

}  // namespace

}  // namespace stable_key_test
