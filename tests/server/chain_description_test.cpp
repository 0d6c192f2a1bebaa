// The chain description reader: every path reason it can give, and the
// voice record it fills from an accepted chain.
#include "engine/server/chain_description.h"

#include <gtest/gtest.h>

#include "engine/voices/apply_voice.h"
#include "tests/server/fields_of.h"

namespace chain_description_test {

namespace {
// Reads a chain into a throwaway preset and returns "accepted" or the reader's reason. "chain" is
// the root of the path that each reason starts with. The text must be well-formed JSON, because
// parse throws on anything else before the reader is reached.
std::string reasonFor(const char* chainJson) {
    VoicePreset preset;
    std::string error;
    const bool accepted = readChainDescription(FieldsOf(nlohmann::json::parse(chainJson), "chain"), preset, nullptr, &error);
    return accepted ? "accepted" : error;
}

// A chain of count minimal nodes, with a comma before each but the first. The array's content
// starts at index 10, just past {"nodes":[, and a case below relies on that to insert an element.
std::string nodesOfType1(size_t count) {
    std::string s = R"({"nodes":[)";
    for (size_t i = 0; i < count; ++i) s += std::string(i ? "," : "") + R"({"nodeType":1})";
    return s + "]}";
}

// One node whose member `key` holds `count` copies of `element`.
std::string nodeWith(const char* key, const std::string& element, size_t count) {
    // The outer array holds this single node, so a reason about its members always names
    // chain.nodes[0].
    std::string s = R"({"nodes":[{"nodeType":3,")" + std::string(key) + R"(":[)";
    for (size_t i = 0; i < count; ++i) s += (i ? "," : "") + element;
    return s + "]}]}";
}

// One control more than a voice may have. The text ends in "]}", so inserting two characters
// before the end adds a further element to the controls array.
std::string nineControls() {
    std::string s = R"({"nodes":[{"nodeType":1}],"controls":[)";
    for (int i = 0; i < 9; ++i) s += std::string(i ? "," : "") + R"({"node":0,"param":0})";
    return s + "]}";
}
}  // namespace

TEST(ChainDescription, EachRefusalNamesThePlaceOfTheBadValue) {
    struct Case {
        std::string chain;
        const char* reason;
    };
    // Several cases hold two faults, to fix the order of the checks. With {"nodeType":99} followed
    // by 5, the reason names nodes[1], so every element is checked to be an object before any
    // nodeType is judged. The upper bound of a control's node comes from the chain itself: with
    // one node the range is 0 to 0. The value 1e39 is a valid double but lies beyond the largest
    // float, about 3.4e38.
    const Case cases[] = {
        {"null", "chain is a JSON null, not an object"},
        {"[]", "chain is a JSON array, not an object"},
        {"{}", "chain.nodes is missing"},
        {R"({"nodes":[]})", "chain.nodes is empty"},
        {R"({"nodes":{}})", "chain.nodes is a JSON object, not an array"},
        {R"({"nodes":[{"nodeType":40}]})", "chain.nodes[0].nodeType 40 is outside 0 to 39"},
        {R"({"nodes":[{"nodeType":99},5]})", "chain.nodes[1] is a JSON number, not an object"},
        {R"({"nodes":[{"nodeType":2.5}]})", "chain.nodes[0].nodeType 2.5 is not a whole number"},
        {R"({"nodes":[{"nodeType":"3"}]})", "chain.nodes[0].nodeType is a JSON string, not an integer"},
        {R"({"nodes":[{}]})", "chain.nodes[0].nodeType is missing"},
        {R"({"nodes":[{"nodeType":1,"params":[{"value":1}]}]})", "chain.nodes[0].params[0].paramIdx is missing"},
        {R"({"nodes":[{"nodeType":1,"params":[{"paramIdx":0,"value":1e39}]}]})",
         "chain.nodes[0].params[0].value 1e+39 is outside the range of a float"},
        {R"({"nodes":[{"nodeType":1,"params":[{"paramIdx":0,"value":"1"}]}]})",
         "chain.nodes[0].params[0].value is a JSON string, not a number"},
        {R"({"nodes":[{"nodeType":1},{"nodeType":1,"bands":[{"Q":null}]}]})",
         "chain.nodes[1].bands[0].Q is a JSON null, not a number"},
        {R"({"nodes":[{"nodeType":1,"bands":[3]}]})", "chain.nodes[0].bands[0] is a JSON number, not an object"},
        {nineControls(), "chain.controls holds 9; a voice has 8 at most"},
        {nodesOfType1(kMaxChainNodes + 1), "chain.nodes holds 33; a voice has 32 at most"},
        // The count is compared before any element is looked at.
        {nodesOfType1(kMaxChainNodes).insert(10, "5,"), "chain.nodes holds 33; a voice has 32 at most"},
        {nineControls().insert(nineControls().size() - 2, ",5"), "chain.controls holds 10; a voice has 8 at most"},
        {nodeWith("params", R"({"paramIdx":0})", 65), "chain.nodes[0].params holds 65; a node has 64 at most"},
        {nodeWith("params", "5", 65), "chain.nodes[0].params holds 65; a node has 64 at most"},
        {nodeWith("bands", "{}", 33), "chain.nodes[0].bands holds 33; a node has 32 at most"},
        {nodeWith("bands", "null", 33), "chain.nodes[0].bands holds 33; a node has 32 at most"},
        {R"({"nodes":[{"nodeType":1}],"controls":[{"node":1,"param":0}]})",
         "chain.controls[0].node 1 is outside 0 to 0"},
        {R"({"nodes":[{"nodeType":1}],"controls":[{"node":0}]})", "chain.controls[0].param is missing"},
        {R"({"nodes":[{"nodeType":1}],"controls":[{"node":0,"param":0,"label":2}]})",
         "chain.controls[0].label is a JSON number, not a string"},
        {R"({"nodes":[{"nodeType":1}],"id":7})", "chain.id is a JSON number, not a string"},
        {R"({"nodes":[{"nodeType":1}],"name":false})", "chain.name is a JSON boolean, not a string"},
    };
    for (const Case& c : cases) EXPECT_EQ(reasonFor(c.chain.c_str()), c.reason) << c.chain;
}

TEST(ChainDescription, AnAcceptedChainFillsTheRecordWithItsDefaults) {
    VoicePreset p;
    // A marker that shows whether the reader writes to the error on success; it must not.
    std::string error = "untouched";
    // Leaves out every optional member to bring out the defaults. It also writes nodeType as 3.0,
    // which counts as a whole number although JSON stores it as a float, and adds an unknown
    // member, which is ignored.
    ASSERT_TRUE(readChainDescription(
        FieldsOf(nlohmann::json::parse(R"({"nodes":[{"nodeType":3.0,"params":[{"paramIdx":2}],"bands":[{}]}],
                                  "controls":[{"node":0,"param":4,"min":5,"max":1}],"unknown":true})")),
        p, nullptr, &error));
    EXPECT_EQ(error, "untouched");
    ASSERT_EQ(p.nodes.size(), 1u);
    EXPECT_EQ(p.nodes[0].nodeType, 3);
    ASSERT_EQ(p.nodes[0].params.size(), 1u);
    EXPECT_EQ(p.nodes[0].params[0].paramIdx, 2);
    // A parameter must name its index, but its value may be missing and is then 0.
    EXPECT_EQ(p.nodes[0].params[0].value, 0.0f);
    ASSERT_EQ(p.nodes[0].bands.size(), 1u);
    // An empty band object is valid and takes all its values from defaults: type 0, 1000 Hz, 0 dB
    // and a Q of 1.
    EXPECT_EQ(p.nodes[0].bands[0].bandType, 0);
    EXPECT_EQ(p.nodes[0].bands[0].frequency, 1000.0f);
    EXPECT_EQ(p.nodes[0].bands[0].gainDb, 0.0f);
    EXPECT_EQ(p.nodes[0].bands[0].Q, 1.0f);
    ASSERT_EQ(p.controls.size(), 1u);
    EXPECT_EQ(p.controls[0].min, 5.0f);  // min above max is kept as given
    EXPECT_EQ(p.controls[0].max, 1.0f);
    EXPECT_EQ(p.controls[0].param, 4);
    // A chain without an id is called "inline", while a missing name stays empty.
    EXPECT_EQ(p.id, "inline");
    EXPECT_EQ(p.name, "");
    // The description given here sets neither of these lists, so they stay empty in the record.
    EXPECT_TRUE(p.lfos.empty());
    EXPECT_TRUE(p.routes.empty());
}

// The other half of the limit checks above: 8 controls, 32 nodes, 64 params and 32 bands must
// pass, where one more of each is refused. Together they catch a bound that is off by one in
// either direction.
TEST(ChainDescription, EveryArrayIsAcceptedUpToItsBound) {
    // Built by hand because nineControls has a fixed count; the closing "]}" is added in the check
    // below.
    std::string s = R"({"nodes":[{"nodeType":1}],"controls":[)";
    for (int i = 0; i < 8; ++i) s += std::string(i ? "," : "") + R"({"node":0,"param":0})";
    EXPECT_EQ(reasonFor((s + "]}").c_str()), "accepted");
    EXPECT_EQ(reasonFor(nodesOfType1(kMaxChainNodes).c_str()), "accepted");
    EXPECT_EQ(reasonFor(nodeWith("params", R"({"paramIdx":0})", 64).c_str()), "accepted");
    EXPECT_EQ(reasonFor(nodeWith("bands", "{}", 32).c_str()), "accepted");
}

}  // namespace chain_description_test
