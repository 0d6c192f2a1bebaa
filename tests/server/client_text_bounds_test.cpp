// Every text a request carries, held to its bound: one table names, for each
// inbound type, a request that reaches all of its handler's text fields and
// the bound of each. What the handlers ask the reader for is checked against
// the table, so a text field a handler comes to read, or a bound it changes,
// fails here until the table says so; and a text one byte past its bound is
// refused by name and goes nowhere: not kept, not echoed, not broadcast.
#include <set>
#include <tuple>

#include "engine/server/client_text_bounds.h"
#include "engine/server/request_json.h"
#include "engine/server/wire_fields.h"
#include "tests/server/dispatch_fixture.h"
#include "tests/server/fake_rack_control.h"

namespace client_text_bounds_test {

namespace {
using nlohmann::json;

struct TextField {
    const char* name;     // as the reader names it
    const char* pointer;  // where it stands in the request
    size_t limit;
};

struct RequestRow {
    std::string type;
    std::string request;  // reaches every text field the handler reads
    std::vector<TextField> texts;
};

const std::vector<TextField> kModelPaths = {
    {"contentOnnx", "/contentOnnx", kMaxPathBytes},   {"rmvpeOnnx", "/rmvpeOnnx", kMaxPathBytes},
    {"genOnnx", "/genOnnx", kMaxPathBytes},           {"melBasisBin", "/melBasisBin", kMaxPathBytes},
    {"retrievalBin", "/retrievalBin", kMaxPathBytes}, {"centroidsBin", "/centroidsBin", kMaxPathBytes},
    {"assignBin", "/assignBin", kMaxPathBytes},       {"fcpeOnnx", "/fcpeOnnx", kMaxPathBytes},
};

std::vector<TextField> joined(std::vector<TextField> a, const std::vector<TextField>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const TextField kRequestId{"requestId", "/requestId", kMaxClientIdBytes};
const TextField kIdentity{"identity", "/identity", kMaxPathBytes};
const TextField kEndpointId{"endpointId", "/endpointId", kMaxDeviceIdBytes};
const TextField kCompanionRequestId{"request_id", "/request_id", 64};

const std::string kChain =
    R"("chain":{"nodes":[{"nodeType":1,"params":[{"paramIdx":0,"value":1}],"bands":[{"bandType":0}]}],)"
    R"("controls":[{"label":"l","node":0,"param":0}],"id":"i","name":"n"})";

// The types whose handlers read no text are listed with none, so a type added
// to the dispatch table without a row here fails.
std::vector<RequestRow> requestRows() {
    std::vector<RequestRow> rows = {
        {"apps_assign", R"({"requestId":"r","identity":"i","channel":1,"endpointId":"e"})",
         {kRequestId, kIdentity, kEndpointId}},
        {"apps_pick", R"({"requestId":"r","identity":"i","channel":1,"endpointId":"e"})",
         {kRequestId, kIdentity, kEndpointId}},
        {"apps_unassign", R"({"requestId":"r","identity":"i"})", {kRequestId, kIdentity}},
        {"apps_forget", R"({"requestId":"r","identity":"i"})", {kRequestId, kIdentity}},
        {"apps_restore", R"({"requestId":"r","identity":"i"})", {kRequestId, kIdentity}},
        {"apps_remember", R"({"requestId":"r","identity":"i"})", {kRequestId, kIdentity}},
        {"apps_set_name", R"({"requestId":"r","identity":"i","name":"n"})",
         {kRequestId, kIdentity, {"name", "/name", kMaxClientIdBytes}}},
        {"apps_pick_list", R"({"requestId":"r"})", {kRequestId}},
        {"apps_recorded_list", R"({"requestId":"r"})", {kRequestId}},
        {"set_input", R"({"channel":1,"deviceId":"d"})", {{"deviceId", "/deviceId", kMaxDeviceIdBytes}}},
        {"set_output", R"({"strip":1,"deviceId":"d"})", {{"deviceId", "/deviceId", kMaxDeviceIdBytes}}},
        {"dsp_set_plugin", R"({"channel":3,"nodeId":9,"path":"","state":""})",
         {{"path", "/path", kMaxPathBytes}, {"state", "/state", kMaxPluginStateBytes}}},
        {"plugins_unblock", R"({"path":"p"})", {{"path", "/path", kMaxPathBytes}}},
        {"plugins_restore", R"({"state":""})", {{"state", "/state", kMaxKeptListBytes}}},
        {"persona_enable", R"({"channel":0,"dspMode":true,"dspVoiceId":"d","voiceId":"v",)" + kChain + "}",
         joined(kModelPaths, {{"dspVoiceId", "/dspVoiceId", kMaxVoiceIdBytes},
                              {"voiceId", "/voiceId", kMaxVoiceIdBytes},
                              {"chain.controls[0].label", "/chain/controls/0/label", kMaxVoiceIdBytes},
                              {"chain.id", "/chain/id", kMaxVoiceIdBytes},
                              {"chain.name", "/chain/name", kMaxVoiceIdBytes}})},
        {"persona_prewarm", "{}", kModelPaths},
        {"app_publish", R"({"topic":"t","data":{}})", {{"topic", "/topic", 32}}},
        {"persona_request", R"({"request_id":"r","channel":0,"voice_id":"v"})",
         {kCompanionRequestId, {"voice_id", "/voice_id", 256}}},
        {"persona_request_result", R"({"request_id":"r","ok":false,"reason":"x","text":"t"})",
         {kCompanionRequestId, {"reason", "/reason", 128}, {"text", "/text", 1200}}},
    };
    std::set<std::string> listed;
    for (const RequestRow& row : rows) listed.insert(row.type);
    for (const DispatchRow& dispatch : kDispatchTable)
        if (!listed.count(dispatch.type)) rows.push_back({dispatch.type, "{}", {}});
    return rows;
}

json requestOf(const RequestRow& row) {
    json request = json::parse(row.request);
    request["type"] = row.type;
    return request;
}

struct ClientTextBounds : DispatchFixture {
    FakeRackControl rack;
    ClientTextBounds() {
        server.rack = &rack;
        rack.nodes[{3, 9}] = 41;
    }
    ~ClientTextBounds() override { stopReplyWorker(server.replyWorker); }

    // Every frame either client was sent, and every call the fakes took.
    std::vector<std::string> everythingSent() {
        std::vector<std::string> all = taken(*sender);
        for (std::string& frame : taken(*other)) all.push_back(std::move(frame));
        for (std::string& call : fake.takeCalls()) all.push_back(std::move(call));
        for (std::string& call : fakePersona.takeCalls()) all.push_back(std::move(call));
        for (std::string& call : rack.takeCalls()) all.push_back(std::move(call));
        return all;
    }
};

using Asked = std::set<std::tuple<std::string, std::string, size_t>>;

// A scan would start real children; it reads no field.
bool startsAScan(const RequestRow& row) { return row.type == "plugins_scan"; }

// The request's text with `valueText` at `pointer`, spliced in rather than
// written by the library: the longest values are megabytes.
std::string withValueText(json request, const char* pointer, const std::string& valueText) {
    const std::string mark = "\"the value\"";
    request[json::json_pointer(pointer)] = "the value";
    std::string text = request.dump();
    return text.replace(text.find(mark), mark.size(), valueText);
}

// The request with the array at `pointer` holding one value more than a request may.
std::string withLongArray(const json& request, const char* pointer) {
    std::string array = "[0";
    for (size_t i = 0; i < kMaxRequestValues; ++i) array += ",0";
    return withValueText(request, pointer, array + "]");
}
}  // namespace

TEST_F(ClientTextBounds, EveryTextAHandlerReadsIsInTheTableWithItsBound) {
    for (const RequestRow& row : requestRows()) {
        if (startsAScan(row)) continue;
        SCOPED_TRACE(row.type);
        std::vector<TextFieldAsked> asked;
        textFieldsAsked = &asked;
        handle(requestOf(row).dump());
        textFieldsAsked = nullptr;
        Asked read, listed;
        for (const TextFieldAsked& a : asked) read.emplace(a.type, a.key, a.limit);
        for (const TextField& t : row.texts) listed.emplace(row.type, t.name, t.limit);
        EXPECT_EQ(read, listed);
        everythingSent();
    }
}

TEST_F(ClientTextBounds, ATextPastItsBoundIsRefusedByNameAndGoesNowhere) {
    for (const RequestRow& row : requestRows()) {
        for (const TextField& text : row.texts) {
            SCOPED_TRACE(row.type + " " + text.name);
            const std::string tooLong(text.limit + 1, 'Z');
            const HandledRequest h = handle(withValueText(requestOf(row), text.pointer, '"' + tooLong + '"'));
            // Each family words its refusal line; all name the type and the field.
            EXPECT_NE(h.out.find("REFUSED " + row.type), std::string::npos) << h.out.substr(0, 400);
            EXPECT_NE(h.out.find(": " + std::string(text.name)), std::string::npos) << h.out.substr(0, 400);
            // Whatever is kept shows in the snapshot or the plugin list sent later.
            handle(R"({"type":"state_snapshot"})");
            handle(R"({"type":"plugins_list"})");
            for (const std::string& sent : everythingSent())
                EXPECT_EQ(sent.find(tooLong), std::string::npos) << sent.substr(0, 400);
            EXPECT_LT(h.out.size() + h.err.size(), size_t(4096));
            EXPECT_FALSE(other->retired) << "the client beside it was let go";
        }
    }
}

// The request as a whole holds a bounded number of values, so no array a
// handler reads can be longer: it is refused before any handler runs.
TEST_F(ClientTextBounds, AnArrayPastTheValueLimitIsRefusedBeforeItsHandler) {
    const json persona = json::parse(R"({"type":"persona_enable","channel":0,"dspMode":true,)" + kChain + "}");
    for (const char* pointer : {"/chain/nodes", "/chain/controls", "/chain/nodes/0/params", "/chain/nodes/0/bands"}) {
        SCOPED_TRACE(pointer);
        const HandledRequest h = handle(withLongArray(persona, pointer));
        EXPECT_EQ(h.out, "[wire] REFUSED persona_enable: it holds more than 100000 values; nothing changed\n");
        EXPECT_EQ(everythingSent(), std::vector<std::string>{});
    }
}

}  // namespace client_text_bounds_test
