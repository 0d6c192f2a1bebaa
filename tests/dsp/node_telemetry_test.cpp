/*
 * Checks the telemetry record's size and defaults, and the exact JSON text that
 * appendNodeTelemetryJson adds for it. An entry opens with channel, node id and type; the type
 * then selects which fields follow, in what order and with how many decimals. Types without fields
 * of their own end after that opening part.
 */
#include "engine/dsp/node_telemetry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "engine/dsp/node_telemetry_json.h"

namespace node_telemetry_test {

namespace {
std::string json(int channel, const NodeTelemetry& record) {
    std::string out;
    appendNodeTelemetryJson(out, channel, record);
    return out;
}
}  // namespace

TEST(NodeTelemetry, FreshRecordHoldsTheDefaults) {
    EXPECT_EQ(sizeof(NodeTelemetry), 2048u);
    const NodeTelemetry t;
    EXPECT_EQ(t.scSource, -1);
    EXPECT_EQ(t.gateLevelDbL, -90.0f);
    EXPECT_EQ(t.reverbBandDb[5], -90.0f);
    EXPECT_EQ(t.compressorGainReductionDb, 0.0f);
    EXPECT_EQ(t.noiseSuppressionMix, 1.0f);
    EXPECT_EQ(t.vibratoTraceHz, 800.0f);
    EXPECT_EQ(t.deBreathNacThreshold, 0.35f);
    EXPECT_EQ(t.deBreathZcrCeilHz, 7500.0f);
    EXPECT_EQ(t.vstEditorOpen, 0.0f);
    uint16_t reserved;
    // Copies the two bytes at offset 6 directly, because they are checked as raw storage and not
    // through a member.
    std::memcpy(&reserved, reinterpret_cast<const char*>(&t) + 6, 2);
    EXPECT_EQ(reserved, 0);
}

TEST(NodeTelemetry, GateEntryIsWrittenWithItsExactDigits) {
    NodeTelemetry t;
    // This id is above 2147483647, the largest signed 32-bit value, so printing it as signed would
    // turn it negative.
    t.nodeId = 4000000000u;
    t.type = 1;
    EXPECT_EQ(json(3, t),
              "{\"channel\":3,\"nodeId\":4000000000,\"type\":1,\"gateLevelDbL\":-90.00,\"gateLevelDbR\":-90.00,"
              "\"gateDetectionDbL\":-90.00,\"gateDetectionDbR\":-90.00,\"gateState\":0,\"gateGainDb\":-90.00}");
}

TEST(NodeTelemetry, EntriesFollowTheirTypesOrderAndDigits) {
    struct Case {
        uint16_t type;
        void (*fill)(NodeTelemetry&);
        std::string expected;
    };
    // Rounding cases: 0.005f is stored slightly below 0.005 and prints as 0.00, while -0.25 is an
    // exact tie at one decimal and goes to the even digit, -0.2. A NaN prints as 0.000, since JSON
    // has no NaN. Setting vstRunning on type 42 must add nothing.
    const Case cases[] = {
        {42, [](NodeTelemetry& t) { t.vstRunning = 1; }, "{\"channel\":0,\"nodeId\":9,\"type\":42}"},
        {0, [](NodeTelemetry&) {}, "{\"channel\":0,\"nodeId\":9,\"type\":0}"},
        {77, [](NodeTelemetry&) {}, "{\"channel\":0,\"nodeId\":9,\"type\":77}"},
        {13,
         [](NodeTelemetry& t) {
             t.delayDryDb = -3.14159f;
             t.delayWetDb = 0.005f;
         },
         "{\"channel\":0,\"nodeId\":9,\"type\":13,\"delayDryDb\":-3.14,\"delayWetDb\":0.00,\"delayFeedbackDb\":-90.00}"},
        {9, [](NodeTelemetry& t) { t.gainPan = -0.25f; },
         "{\"channel\":0,\"nodeId\":9,\"type\":9,\"gainOutputLevelDbL\":-90.00,\"gainOutputLevelDbR\":-90.00,"
         "\"gainAppliedDb\":0.00,\"gainPan\":-0.2}"},
        {41,
         [](NodeTelemetry& t) {
             t.vstLoadRefused = 1;
             t.vstMonoOutput = 1;
             t.vstMissedBlocks = 12345;
         },
         "{\"channel\":0,\"nodeId\":9,\"type\":41,\"vstRunning\":0,\"vstMissedBlocks\":12345,\"vstRefusedBlocks\":0,"
         "\"vstLayoutRefused\":0,\"vstLayoutRefusedBlocks\":0,\"vstLoadRefused\":1,\"vstMonoInput\":0,"
         "\"vstMonoOutput\":1,\"vstRingDropped\":0,\"vstLoadFailed\":0,\"vstHasEditor\":0,\"vstEditorOpen\":0}"},
        {43, [](NodeTelemetry& t) { t.scSource = 2; },
         "{\"channel\":0,\"nodeId\":9,\"type\":43,\"scSource\":2,\"compressorLevelDbL\":-90.00,"
         "\"compressorLevelDbR\":-90.00,\"compressorDetectionDb\":-90.00,\"compressorGainReductionDb\":0.00,"
         "\"scDuckedDbL\":-90.00,\"scDuckedDbR\":-90.00}"},
        {35, [](NodeTelemetry& t) { t.vowelFilterPosition = std::numeric_limits<float>::quiet_NaN(); },
         "{\"channel\":0,\"nodeId\":9,\"type\":35,\"vowelFilterPosition\":0.000}"},
    };
    for (const Case& c : cases) {
        // A new record per case keeps fields set by one fill out of the next case.
        NodeTelemetry t;
        t.nodeId = 9;
        t.type = c.type;
        c.fill(t);
        EXPECT_EQ(json(0, t), c.expected) << "type " << c.type;
    }
}

TEST(NodeTelemetry, SidechainEqBandDucksFollowTheirCountWithinTheArray) {
    const std::string head = ",\"scBandDuckDb\":";
    struct Case {
        int32_t count;
        std::string tail;
    };
    // The count is held between 0 and the array's eight entries: -4 gives an empty list and 1000
    // prints eight values.
    const Case cases[] = {
        {3, "[1.50,-2.00,0.00]}"},
        {0, "[]}"},
        {-4, "[]}"},
        {1000, "[1.50,-2.00,0.00,0.00,0.00,0.00,0.00,0.00]}"},
    };
    for (const Case& c : cases) {
        NodeTelemetry t;
        t.type = 40;
        t.scBandDuckCount = c.count;
        t.scBandDuckDb[0] = 1.5f;
        t.scBandDuckDb[1] = -2.0f;
        const std::string text = json(1, t);
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos);
        // Comparing through to the end of the text also requires the duck list to be the last
        // field of the entry.
        EXPECT_EQ(text.substr(at + head.size()), c.tail) << "count " << c.count;
    }
    NodeTelemetry t;
    t.type = 40;
    const std::string text = json(1, t);
    // The position found must equal the length of the opening part, so scSource, with its default
    // of -1, comes directly after the type and the spectrum follows it.
    EXPECT_EQ(text.find(",\"scSource\":-1,\"eqSpectrumDb\":[0.00,"), std::string("{\"channel\":1,\"nodeId\":0,\"type\":40").size());
}

}  // namespace node_telemetry_test
