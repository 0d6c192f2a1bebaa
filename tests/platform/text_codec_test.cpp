/*
 * Checks the text, command-line and environment calls against the Windows conventions callers rely
 * on. Conversions run through both the strict and lenient forms, with malformed input and short
 * buffers among the cases. Command lines are checked by a round trip through quoting and
 * splitting, and by fixed lines whose split is known. Where a zero result has two meanings, the
 * thread's last error tells them apart, so it is read straight after the call concerned.
 */
#include <gtest/gtest.h>

#include "platform/win/process_env.h"
#include "platform/win/text.h"

namespace text_codec_test {

namespace {

// Converts in two passes: the first, with no buffer, returns the size and the second fills it. A
// size of zero gives "<fail>" and skips the second pass, so the last error is still the sizing
// call's.
std::string narrow(UINT cp, DWORD flags, const WideString& w) {
    int n = WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    if (n) WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return n ? out : std::string("<fail>");
}

}  // namespace

TEST(TextCodec, StrictLenientAndAnsiPagesTreatBadTextTheirOwnWay) {
    // DC41 is a low surrogate with no high one before it. The strict flag refuses it, lenient
    // UTF-8 writes U+FFFD as EF BF BD, and the ANSI page writes a question mark.
    const WideString lone(u"a\xDC41");
    EXPECT_EQ(narrow(CP_UTF8, WC_ERR_INVALID_CHARS, lone), "<fail>");
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(narrow(CP_UTF8, 0, lone), "a\xef\xbf\xbd");
    EXPECT_EQ(narrow(CP_ACP, 0, lone), "a?");
    // An escaped byte travels back as itself on the ANSI page.
    EXPECT_EQ(narrow(CP_ACP, 0, widenLossless("x\xff")), "x\xff");
    // The byte that is not valid UTF-8 is kept as DC00 plus its value: FF becomes DCFF.
    EXPECT_EQ(widenLossless("x\xff"), WideString(u"x\xDCFF"));
    // Outside the basic plane a character takes two UTF-16 units; a proper pair passes the strict
    // flag and gives four bytes.
    EXPECT_EQ(narrow(CP_UTF8, WC_ERR_INVALID_CHARS, u"\U0001F3B5"), "\xf0\x9f\x8e\xb5");
    EXPECT_EQ(widenWindows1252("\x80\xe9"), u"\u20ac\u00e9");
}

TEST(TextCodec, SizesFollowWindowsConventions) {
    // -1 input length counts the terminator; a short buffer fails with 122.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
    WCHAR small[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // C3 opens a two-byte sequence, but the given length ends there.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xc3", 2, nullptr, 0), 0);
}

TEST(CommandLine, QuotingAndSplittingGiveTheArgumentsBack) {
    // The awkward cases are empty text, blanks, inner quotes, and backslashes before a quote or at
    // the end, where added quoting could swallow them.
    const std::vector<WideString> args = {u"prog path/x", u"plain", u"", u"with space", u"quote\"inside",
                                          u"trailing\\", u"back\\\\\"mix", u"tab\there", u"\\\\server\\share"};
    const WideString line = quoteCommandLine(args.data(), args.size());
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(count, static_cast<int>(args.size()));
    for (int i = 0; i < count; ++i) EXPECT_EQ(WideString(split[i]), args[static_cast<size_t>(i)]) << i;
    LocalFree(split);
}

TEST(CommandLine, WindowsSplittingRules) {
    struct Case {
        const char16_t* line;
        std::vector<WideString> args;
    };
    // Backslashes count only before a quote: three and a quote give one backslash and a literal
    // quote, four and a quote give two backslashes and open a quoted stretch. Elsewhere they stay
    // as written.
    const Case cases[] = {
        {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
        {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
        {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
        {u"\"C:\\Program Files\\x.exe\" --x", {u"C:\\Program Files\\x.exe", u"--x"}},
    };
    for (const Case& c : cases) {
        int count = 0;
        LPWSTR* split = CommandLineToArgvW(c.line, &count);
        ASSERT_EQ(count, static_cast<int>(c.args.size()));
        for (int i = 0; i < count; ++i) EXPECT_EQ(WideString(split[i]), c.args[static_cast<size_t>(i)]);
        LocalFree(split);
    }
}

TEST(Environment, SizesAndUnsetVersusEmpty) {
    setenv("VOCARI_ENV_PROBE", "hello", 1);
    WCHAR buf[8];
    // A fitting value returns its length without the terminator, here 5; a short buffer returns
    // the size needed with it, 6.
    EXPECT_EQ(GetEnvironmentVariableW(u"VOCARI_ENV_PROBE", buf, 8), 5u);
    EXPECT_EQ(WideString(buf), u"hello");
    EXPECT_EQ(GetEnvironmentVariableW(u"VOCARI_ENV_PROBE", buf, 5), 6u);  // needs room for the terminator
    setenv("VOCARI_ENV_PROBE", "", 1);
    // An empty value and a missing variable both return 0. Clearing the error first shows that the
    // empty one leaves it untouched.
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"VOCARI_ENV_PROBE", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), 0u);
    unsetenv("VOCARI_ENV_PROBE");
    EXPECT_EQ(GetEnvironmentVariableW(u"VOCARI_ENV_PROBE", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace text_codec_test
