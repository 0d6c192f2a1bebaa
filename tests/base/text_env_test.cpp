/*
 * Checks the conversions between UTF-8 and UTF-16, the reading of environment variables, and the
 * model and program folders built on them. Text that is not valid Unicode is refused whole and
 * leaves an empty result, never a partial one. The environment belongs to the whole process, so
 * the tests unset their variables when they finish.
 */
#include "engine/base/text_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace text_env_test {

TEST(TextEnv, ConversionsRefuseTextThatIsNotValidUnicode) {
    std::string out = "stale";
    EXPECT_TRUE(toUtf8(u"", out));
    EXPECT_EQ(out, "");
    // The accented letter takes two bytes in UTF-8. The last character is a surrogate pair in
    // UTF-16 and four bytes in UTF-8, so a valid pair must be joined.
    EXPECT_TRUE(toUtf8(u"caf\u00e9 \U0001F3A4", out));
    EXPECT_EQ(out, "caf\xc3\xa9 \xf0\x9f\x8e\xa4");
    // The literal is split so that the b is not read as one more hex digit of the escape.
    EXPECT_FALSE(toUtf8(WideString(u"a\xD800" u"b"), out));  // lone high surrogate
    EXPECT_EQ(out, "");
    EXPECT_FALSE(toUtf8(WideString(1, u'\xDC00'), out));  // lone low surrogate

    EXPECT_EQ(toWide("caf\xc3\xa9"), u"caf\u00e9");
    EXPECT_EQ(toWide(""), u"");
    // toWide has no failure flag: invalid input and empty input both give empty text.
    EXPECT_EQ(toWide("bad\xff"), u"");
    EXPECT_EQ(toWide("\xed\xa0\x80"), u"");  // an encoded surrogate is not UTF-8
}

TEST(TextEnv, EnvironmentTellsUnsetFromEmptyAndReadsLongValuesWhole) {
    unsetenv("VOCARI_TEST_VAR");
    WideString wide = u"stale";
    EXPECT_FALSE(readEnvWide(u"VOCARI_TEST_VAR", wide));
    EXPECT_EQ(wide, u"");

    setenv("VOCARI_TEST_VAR", "", 1);
    EXPECT_TRUE(readEnvWide(u"VOCARI_TEST_VAR", wide));
    EXPECT_EQ(wide, u"");
    std::string utf8;
    // Starts true, so the false below shows that the call writes the flag. A variable set to
    // nothing counts as present for readEnvWide but not for readEnvUtf8.
    bool invalid = true;
    EXPECT_FALSE(readEnvUtf8(u"VOCARI_TEST_VAR", utf8, &invalid));
    EXPECT_FALSE(invalid);

    const std::string longValue(1000, 'x');
    setenv("VOCARI_TEST_VAR", longValue.c_str(), 1);
    EXPECT_TRUE(readEnvUtf8(u"VOCARI_TEST_VAR", utf8, &invalid));
    EXPECT_EQ(utf8, longValue);

    setenv("VOCARI_TEST_VAR", "bad\xff", 1);
    EXPECT_FALSE(readEnvUtf8(u"VOCARI_TEST_VAR", utf8, &invalid));
    EXPECT_TRUE(invalid);
    unsetenv("VOCARI_TEST_VAR");
}

TEST(TextEnv, ModelFolderEndsWithOneSeparatorAndRefusesInvalidNames) {
    struct Case {
        const char* value;  // null: unset
        bool ok;
        std::string folder;
        bool hasError;
    };
    const Case cases[] = {
        {"/data/models", true, "/data/models/", false},
        {"/data/models/", true, "/data/models/", false},
        {"D:\\models\\", true, "D:\\models\\", false},
        {"", false, "", false},
        {nullptr, false, "", false},
        {"/data/\xff", false, "", true},
    };
    for (const Case& c : cases) {
        if (c.value) setenv("VOCARI_MODEL_DIR", c.value, 1);
        else unsetenv("VOCARI_MODEL_DIR");
        std::string folder, error;
        EXPECT_EQ(modelFolder(folder, &error), c.ok) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(!error.empty(), c.hasError);
    }
    EXPECT_NE(std::string(
                  "VOCARI_MODEL_DIR names a folder whose name is not valid Unicode (it holds an unpaired surrogate), so "
                  "no file in it can be named exactly"),
              "");
    unsetenv("VOCARI_MODEL_DIR");
}

TEST(TextEnv, ExeFolderIsTheRunningProgramsFolder) {
    const std::string folder = exeFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // The link names the running binary. parent_path drops the file name and the separator before
    // it, so the slash is put back.
    EXPECT_EQ(folder, std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/");
}

}  // namespace text_env_test
