/*
 * Compares the exact text of the JSON appenders and, for the escaper and one group of float
 * arrays, also has nlohmann's parser accept it. Each writer appends to the caller's string, so
 * several fields can be checked at once.
 */
#include "engine/server/json_text_writers.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace json_text_writers_test {

namespace {
// Starts from a non-empty string and cuts its six characters off again, so a jsonEscape that
// overwrote instead of appending would fail the comparisons.
std::string escaped(const std::string& bytes) {
    std::string out = "prefix";
    jsonEscape(out, bytes.data(), bytes.size());
    return out.substr(6);
}
}  // namespace

TEST(JsonTextWriters, EscapesControlCharactersAndRepairsBrokenUtf8) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Broken UTF-8 turns into one U+FFFD per refused byte: a lone lead byte gives one, an encoded
    // surrogate three, a value above U+10FFFF four. The explicit length 6 keeps the zero byte in
    // the input.
    const Case cases[] = {
        {"", "\"\""},
        {"A\t\"\\\x01", R"("A\t\"\\\u0001")"},
        {std::string("\x08\n\r\x00\x1f\x7f", 6), std::string(R"("\u0008\n\r\u0000\u001f)") + "\x7f\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF0\x9F\x8E\xA4!", "\"\xF0\x9F\x8E\xA4!\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escaped(c.in), c.out);
        EXPECT_TRUE(nlohmann::json::accept(escaped(c.in)));
    }
}

TEST(JsonTextWriters, FloatArraysWriteNonFiniteValuesAsZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {1.0f, inf, -0.00004f};
    std::string out;
    appendJsonFloats(out, values, 3);
    EXPECT_EQ(out, "[1.0000,0.0000,-0.0000]");

    const float two[] = {1.5f, 3.0f};
    out.clear();
    appendJsonFloatArray(out, "x", two, 2);
    appendJsonFloatArray2(out, "y", two, 0);
    EXPECT_EQ(out, R"(,"x":[1.5,3.0],"y":[])");

    const float bad[] = {nan, -inf, 2.345f};
    // The field writers begin with a comma, so a first field must already stand in the object for
    // the text to parse.
    out = "{\"a\":0";
    appendJsonFloatArray(out, "b", bad, 3);
    appendJsonFloatArray2(out, "c", bad, 3);
    out += '}';
    EXPECT_EQ(out, R"({"a":0,"b":[0.0,0.0,2.3],"c":[0.00,0.00,2.35]})");
    EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(JsonTextWriters, IndexListsAndDriverStatus) {
    std::string out;
    appendJsonIndexList(out, "m", 0b1010, 4);
    appendJsonIndexList(out, "n", 0, 12);
    // Bit 31 lies outside the 7 indexes asked for and is dropped, which leaves 0.
    appendJsonIndexList(out, "o", 0x80000001u, 7);
    EXPECT_EQ(out, R"(,"m":[1,3],"n":[],"o":[0])");

    out.clear();
    appendAsioDriverStatus(out, AsioDriverStatus{});
    EXPECT_EQ(out, "");
    appendAsioDriverStatus(out, AsioDriverStatus{"Drv \"X\"", 2, true});
    EXPECT_EQ(out, R"(,"asio_driver_back":{"driver":"Drv \"X\"","count":2},"asio_driver_down":{"driver":"Drv \"X\""})");
}

}  // namespace json_text_writers_test
