// The readers on their own: the whole-number rule, formatting of refused
// values, defaults, and what a refusal leaves in the outputs.
#include "engine/server/wire_fields.h"

#include <gtest/gtest.h>

#include "engine/server/apps_fields.h"
#include "tests/server/fields_of.h"

namespace wire_fields_test {

namespace {
using nlohmann::json;

// The whole-number reading, with no range of its own.
JsonIntegerRead readJsonInteger(const json& message, const char* key, const char* label = nullptr) {
    // The bounds span the whole int64_t range, so a value is turned down here for its kind, its
    // fraction or for not fitting 64 bits, not for a narrower limit.
    return FieldsOf(message).view.integer(key, INT64_MIN, INT64_MAX, label);
}

// Runs a read that must return false and hands back everything it printed, so the expected texts
// include the final newline and a second line would show up as a mismatch.
std::string refusalLine(const std::function<bool()>& read) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(read());
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(WireFields, IntegerReadAcceptsWholeNumbersOfEveryJsonKind) {
    // 7.0 and 7e0 are parsed as floating-point numbers but count as whole. The value of d is the
    // lowest an int64_t holds, while 9.3e18 lies above the highest, about 9.22e18, so it is still
    // an integer but flagged as overflow, with its text kept for the message.
    const json m = json::parse(R"({"a":7,"b":7.0,"c":7e0,"d":-9223372036854775808,"e":9.3e18,"f":-1e300})");
    for (const char* key : {"a", "b", "c"}) {
        const JsonIntegerRead r = readJsonInteger(m, key);
        EXPECT_TRUE(r.present && r.isInteger && !r.overflow) << key;
        EXPECT_EQ(r.value, 7);
        EXPECT_EQ(r.valueText, "7");
    }
    EXPECT_EQ(readJsonInteger(m, "d").value, INT64_MIN);
    const JsonIntegerRead big = readJsonInteger(m, "e");
    EXPECT_TRUE(big.isInteger && big.overflow);
    EXPECT_EQ(big.valueText, "9.3e+18");
    EXPECT_EQ(readJsonInteger(m, "f").valueText, "-1e+300");
    EXPECT_FALSE(readJsonInteger(m, "missing").present);
    // A message that is not an object has no members, so the field reads as absent rather than
    // throwing.
    EXPECT_FALSE(readJsonInteger(json::array({1}), "a").present);
}

TEST(WireFields, IntegerReasonsUseTheLabelWhenGiven) {
    const json m = json::parse(R"({"x":0.5,"y":[1]})");
    // The label replaces the key in the reason, which lets a nested value be named by its path. A
    // number with a fraction is quoted, while a value of another kind is named by its kind only.
    EXPECT_EQ(readJsonInteger(m, "x", "nodes[2].param").reason, "nodes[2].param 0.5 is not a whole number");
    EXPECT_EQ(readJsonInteger(m, "y").reason, "y is a JSON array, not an integer");
}

TEST(WireFields, NumberRefusalsPrintTheValueWithPercentG) {
    // Six significant digits are printed, so 1234567 shows as 1.23457e+06 although it was sent as
    // an integer.
    const json m = json::parse(R"({"small":0.000012345,"big":1234567,"flag":false})");
    double out = 42.0;
    // The range in the message is the text passed beside the bounds, not one built from them, so a
    // caller changing 1.0 and 2.0 must change "1 to 2" as well.
    EXPECT_EQ(refusalLine([&] { return readFloatField("t", FieldsOf(m), "small", 1.0, 2.0, "1 to 2", false, 0, out); }),
              "[wire] REFUSED t: small 1.2345e-05 is outside 1 to 2; nothing changed\n");
    EXPECT_EQ(refusalLine([&] { return readFloatField("t", FieldsOf(m), "big", 0, 1, "0 to 1", false, 0, out); }),
              "[wire] REFUSED t: big 1.23457e+06 is outside 0 to 1; nothing changed\n");
    EXPECT_EQ(refusalLine([&] { return readFloatField("t", FieldsOf(m), "flag", 0, 1, "0 to 1", false, 0, out); }),
              "[wire] REFUSED t: flag is a JSON boolean, not a number; nothing changed\n");
    // The true makes the field required; with false, a missing one would take the default and
    // print nothing.
    EXPECT_EQ(refusalLine([&] { return readFloatField("t", FieldsOf(m), "none", 0, 1, "0 to 1", true, 0, out); }),
              "[wire] REFUSED t: none is missing; nothing changed\n");
    EXPECT_EQ(out, 42.0);  // a refusal leaves the output alone
    EXPECT_TRUE(readFloatField("t", FieldsOf(json::parse(R"({"v":2})")), "v", 0, 3, "", true, 0, out));
    EXPECT_EQ(out, 2.0);
}

TEST(WireFields, MissingOptionalFieldsTakeTheirDefaultsSilently) {
    const json m = json::object();
    // Each output starts at something other than its default, so the checks below prove that the
    // default was written and not that the old value survived.
    int32_t i = 0;
    double d = 0;
    bool b = false;
    std::string s = "old";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(readIntField("t", FieldsOf(m), "i", 0, 9, false, 5, i));
    EXPECT_TRUE(readFloatField("t", FieldsOf(m), "d", 0, 9, "", false, 1.5, d));
    EXPECT_TRUE(readBoolField("t", FieldsOf(m), "b", true, b));
    EXPECT_TRUE(readStringField("t", FieldsOf(m), "s", 8, s));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(i, 5);
    EXPECT_EQ(d, 1.5);
    EXPECT_TRUE(b);
    // Text has no default argument: a missing one empties the output, unlike a refused one, which
    // leaves it as it was.
    EXPECT_EQ(s, "");
}

TEST(WireFields, TextFieldsRefuseOtherKindsAndCopyTheReason) {
    std::string s, error;
    EXPECT_EQ(refusalLine([&] { return readStringField("t", FieldsOf(json::parse(R"({"s":3})")), "s", 8, s, &error); }),
              "[wire] REFUSED t: s is a JSON number, not a string; nothing changed\n");
    // The error text carries the bare reason, without the "[wire] REFUSED t:" prefix or the
    // "nothing changed" ending of the printed line.
    EXPECT_EQ(error, "s is a JSON number, not a string");
    // A text is held to its bound: at it, taken; one byte past, refused and left uncopied.
    EXPECT_TRUE(readStringField("t", FieldsOf(json{{"s", "12345678"}}), "s", 8, s));
    EXPECT_EQ(s, "12345678");
    EXPECT_EQ(refusalLine([&] { return readStringField("t", FieldsOf(json{{"s", "123456789"}}), "s", 8, s, &error); }),
              "[wire] REFUSED t: s is longer than 8 bytes; nothing changed\n");
    EXPECT_EQ(s, "12345678");
    // Given its own reason as the error text, it prints and leaves it alone.
    std::string reason = "r";
    // Source and destination are the same string here, so the copy into the error text must not
    // clear it before reading it.
    EXPECT_EQ(refusalLine([&] { return refuseWire("t", reason, &reason); }), "[wire] REFUSED t: r; nothing changed\n");
    EXPECT_EQ(reason, "r");
}

TEST(WireFields, AppsFieldsStopAtTheFirstRefusal) {
    AppsFields f;
    std::string error;
    const json m = json::parse(R"({"requestId":"q","channel":9,"endpointId":"e"})");
    // The request id is read before the channel and stays in the output after the refusal, while
    // the endpoint comes after it and is never reached. A caller therefore must not use the fields
    // once this returns false.
    EXPECT_EQ(refusalLine([&] { return readAppsFields("apps_assign", FieldsOf(m), kAppsChannelEndpoint, f, &error); }),
              "[wire] REFUSED apps_assign: channel 9 is outside -1 to 6; nothing changed\n");
    EXPECT_EQ(f.requestId, "q");
    EXPECT_EQ(f.endpointId, "");
    EXPECT_EQ(f.channel, -1);

    AppsFields all;
    const json full = json::parse(R"({"requestId":"q","identity":"i","channel":3,"endpointId":"e","showAll":true,"name":"n"})");
    // 15 sets the four lowest bits of the field selector, and with it every member of this message
    // is read.
    EXPECT_TRUE(readAppsFields("t", FieldsOf(full), 15, all));
    // Joined so that one comparison covers three texts: "i", "e" and "n", where a swapped or
    // missing one changes the result.
    EXPECT_EQ(all.identity + all.endpointId + all.name, "ien");
    EXPECT_EQ(all.channel, 3);
    EXPECT_TRUE(all.showAll);
}

}  // namespace wire_fields_test
