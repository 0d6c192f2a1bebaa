// Pairing ASIO drivers and their channels with endpoints by name.
#include <gtest/gtest.h>

#include "engine/devices/asio_engine.h"

namespace asio_name_rules_test {

// Tokens come out in lower case and in their original order. "USB" has three letters and is
// dropped, and digits do not count as letters, so "2x2" yields nothing.
TEST(AsioNameRules, TokensKeepWordsOfFourOrMoreLetters) {
    EXPECT_EQ(AsioEngine::nameTokens("Speakers (Acme USB Audio)"),
              (std::vector<std::string>{"speakers", "acme", "audio"}));
    EXPECT_EQ(AsioEngine::nameTokens("Mic\xC3\xA9phone 2x2 Quad"), (std::vector<std::string>{"phone", "quad"}));  // bytes of 128 or more split words
    // Duplicates are kept, so a caller must not treat the result as a set.
    EXPECT_EQ(AsioEngine::nameTokens("Line Line"), (std::vector<std::string>{"line", "line"}));
}

// A shared word counts only if it is not on the stop list: the two "Virtual Audio Wave" names
// share three words and still do not match, while "acme" alone is enough. "USB" is too short to
// decide anything.
TEST(AsioNameRules, DriversMatchEndpointsOnASignificantSharedWord) {
    struct Case {
        const char* driver;
        const char* endpoint;
        bool share;
    } cases[] = {
        {"Acme USB ASIO", "Speakers (Acme USB Audio)", true},
        {"Generic Low Latency ASIO Driver", "High Definition Audio Device", false},
        {"Virtual Audio Wave", "Virtual Audio Wave Stereo", false},  // stop words only
        {"Focusrite USB ASIO", "Analogue 1 + 2 (Focusrite Usb Audio)", true},
    };
    for (const auto& c : cases) EXPECT_EQ(AsioEngine::namesShareToken(c.driver, c.endpoint), c.share) << c.driver;

    const std::vector<AsioDriverInfo> drivers{
        {"ASIO4ALL v2 Acme", "{x}"}, {"Acme USB ASIO", "{y}"}, {"Other ASIO", "{z}"}, {"Acme Pro ASIO", "{w}"}};
    // The ASIO4ALL entry is left out although it shares "acme", and the rest keep the order of the
    // list. An empty endpoint name matches no driver.
    EXPECT_EQ(AsioEngine::matchingDrivers(drivers, "Speakers (Acme USB Audio)"),
              (std::vector<std::string>{"Acme USB ASIO", "Acme Pro ASIO"}));
    EXPECT_TRUE(AsioEngine::matchingDrivers(drivers, "").empty());
    EXPECT_TRUE(AsioEngine::matchingDrivers({}, "Acme").empty());
}

// The stem is the channel name without its trailing number, single letter and spaces, so "Mic L 1"
// becomes "Mic" and scores 3. It is searched as plain text without regard to case, which lets
// "Mic" match inside "Microphone". One matching name of the pair is enough, as the "SPDIF" row
// shows.
TEST(AsioNameRules, ChannelPairScoreIsTheLongestStemInTheEndpointName) {
    struct Case {
        const char* first;
        const char* second;
        const char* endpoint;
        int score;
    } cases[] = {
        {"Analog 1", "Analog 2", "Line (Analog 1/2)", 6},
        {"In 1", "In 2", "Line (Analog 1/2)", 0},  // two-letter stems are ignored
        {"Mic L", "Mic R", "Microphone Array", 3},
        {"Mic L 1", "", "MIC input", 3},
        {"SPDIF  ", "Optical", "Digital (spdif)", 5},
        {"", "", "anything", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AsioEngine::channelPairScore(c.first, c.second, c.endpoint), c.score) << c.first << "|" << c.second;
    // An empty needle is not contained in anything, unlike with std::string::find, so an empty
    // stem cannot match every endpoint.
    EXPECT_FALSE(AsioEngine::nameContains("abc", ""));
    EXPECT_TRUE(AsioEngine::nameContains("Speakers (ACME)", "acme"));
}

// Only an ending is cut, and its case matters: "Acme asio" stays whole. A bare "ASIO" is kept as
// well, since cutting it would leave an empty name.
TEST(AsioNameRules, DisplayNamesAndChannelNameText) {
    struct Case {
        const char* name;
        const char* display;
    } cases[] = {
        {"Vocari ASIO Bridge", "Vocari"}, {"Acme USB ASIO", "Acme USB"}, {"ASIO4ALL v2", "ASIO4ALL v2"},
        {"Acme ASIO Driver", "Acme"},     {"Acme asio", "Acme asio"},     {"ASIO", "ASIO"},
    };
    for (const auto& c : cases) EXPECT_EQ(asioDisplayName(c.name), c.display) << c.name;

    // A lone 0xE9 before a space is not valid UTF-8, so the text is read as Windows-1252; the next
    // name is valid UTF-8 and passes unchanged.
    EXPECT_EQ(asioChannelNameToUtf8("Caf\xE9 L", 32), "Caf\xC3\xA9 L");  // Windows-1252
    EXPECT_EQ(asioChannelNameToUtf8("Caf\xC3\xA9 L", 32), "Caf\xC3\xA9 L");
    EXPECT_EQ(asioChannelNameToUtf8("", 32), "");
    // The field is full and has no terminating null, so the length argument is the only thing that
    // stops the read.
    const char unterminated[32] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                   'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    EXPECT_EQ(asioChannelNameToUtf8(unterminated, 32).size(), 32u);
}

}  // namespace asio_name_rules_test
