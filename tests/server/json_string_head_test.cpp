// The head of a JSON string token, decoded as the parser decodes the whole:
// the same text and length where the parser takes the token, nothing where
// it refuses it, and no more kept than the head asked for.
#include "engine/server/json_string_head.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace json_string_head_test {

TEST(JsonStringHead, DecodesAsTheParserDoesAndRefusesWhatItRefuses) {
    const std::string tokens[] = {
        R"("plain")",
        R"("")",
        R"("esc \" \\ \/ \b \f \n \r \t")",
        R"("\u00e9\u20AC\u0000")",
        R"("\ud83c\udfa4 pair")",
        "\"caf\xC3\xA9 \xF0\x9F\x8E\xA4\"",
        R"("\ud83c alone")",
        R"("\udfa4 low alone")",
        R"("\ud83c\u0041 high then not low")",
        R"("\x bad escape")",
        R"("\u12G4 bad hex")",
        R"("\u12")",
        "\"raw \x01 control\"",
        "\"bad \xC3( byte\"",
        "\"overlong \xC0\xAF\"",
        "\"surrogate \xED\xA0\x80\"",
        R"("ends in an escape\")",
        R"("no closing quote)",
    };
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        const nlohmann::json parsed = nlohmann::json::parse(token, nullptr, false);
        const std::optional<JsonStringHead> head = decodeJsonStringHead(token, 1000);
        ASSERT_EQ(head.has_value(), parsed.is_string());
        if (!head) continue;
        EXPECT_EQ(head->head, parsed.get<std::string>());
        EXPECT_EQ(head->bytes, parsed.get<std::string>().size());
    }
}

TEST(JsonStringHead, KeepsOnlyTheHeadButCountsTheWhole) {
    const std::optional<JsonStringHead> head = decodeJsonStringHead(R"("ab\u00e9cd")", 3);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->head, "ab\xC3");
    EXPECT_EQ(head->bytes, 6u);
}

}  // namespace json_string_head_test
