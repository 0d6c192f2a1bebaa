// Every read a handler makes, held to its bound: one table names, for each
// inbound type, requests that reach all of its handler's reads and the bound
// of each (a text's bytes, a number's range, an array's count, a nested
// object). What the handlers ask the request for is checked against the
// table, so a field a handler comes to read, or a bound it changes, fails here
// until the table says so; and a text one byte past its bound is refused by
// name and goes nowhere: not kept, not echoed, not broadcast.
#include <set>
#include <tuple>

#include "engine/dsp/node_state_record.h"
#include "engine/server/change_echo.h"
#include "engine/server/client_text_bounds.h"
#include "engine/server/companion_relay.h"
#include "engine/server/request_json.h"
#include "engine/server/request_fields.h"
#include "engine/server/wire_fields.h"
#include "tests/server/dispatch_fixture.h"
#include "tests/server/fake_rack_control.h"
#include "tests/server/fields_of.h"

namespace client_text_bounds_test {

// That a handler reaches the request only through the bounded reads, and
// keeps nothing of it past its return, is held where the request and the
// deferral entry points are declared; compile_fail/request_reach.cpp shows
// the ways around it refused.

namespace {
using nlohmann::json;

// A text read and its byte limit. The two tests use an entry differently: one compares name and
// limit with what the handlers report asking for, the other writes a value one byte too long at
// pointer.
struct TextField {
    // Nested fields are spelled by the path to them, as in chain.controls[0].label. The same
    // spelling has to appear in the refusal line.
    const char* name;     // as the reader names it
    // A JSON Pointer, so the label above is /chain/controls/0/label. The field itself need not be
    // in the row's request, because the write creates it: persona_prewarm sends {} and still has
    // /contentOnnx filled in.
    const char* pointer;  // where it stands in the request
    // The largest accepted length, counted in bytes. An entry of 64 is expected from the hook as
    // "64 bytes" and is probed with 65.
    size_t limit;
};

// Any other read, with its bound as the hook words it.
struct Read {
    // Spelled as the hook reports it, with an index for an element, as in
    // chain.nodes[0].params[0].value.
    const char* name;
    // Part of what is compared, so one field can stand in a row twice: the apps_assign row with
    // channel 9 lists requestId as a text and again as a value.
    FieldKind kind;
    // Compared as text, character for character, so a range must be worded just as the hook words
    // it. Booleans and objects have no bound and leave it empty.
    std::string bound;
};

// One request and the full set of reads it causes. A type may have several rows, since a handler's
// reads depend on what the request holds; each row is compared by itself and must be complete
// without the others.
struct RequestRow {
    // Kept out of the request text below, because requestOf adds it. It is also the type that the
    // reported reads must carry.
    std::string type;
    std::string request;  // reaches every field the handler reads
    // The order does not matter, as both sides are compared as sets. Each entry here is also sent
    // once past its limit.
    std::vector<TextField> texts;
    // The default lets a row whose handler reads nothing but texts be written with three values.
    std::vector<Read> reads = {};
};

// Shared by persona_enable and persona_prewarm. Neither row's request carries these fields, yet
// they are expected among the reads: asking for an absent field counts as a read too.
const std::vector<TextField> kModelPaths = {
    {"contentOnnx", "/contentOnnx", kMaxPathBytes},   {"rmvpeOnnx", "/rmvpeOnnx", kMaxPathBytes},
    {"genOnnx", "/genOnnx", kMaxPathBytes},           {"melBasisBin", "/melBasisBin", kMaxPathBytes},
    {"retrievalBin", "/retrievalBin", kMaxPathBytes}, {"centroidsBin", "/centroidsBin", kMaxPathBytes},
    {"assignBin", "/assignBin", kMaxPathBytes},       {"fcpeOnnx", "/fcpeOnnx", kMaxPathBytes},
};

// The first list is taken by value, so adding to it leaves kModelPaths as it was for the
// persona_prewarm row.
std::vector<TextField> joined(std::vector<TextField> a, const std::vector<TextField>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Words a byte limit as the hook does, so 64 becomes "64 bytes". A change to the hook's wording
// has to be made here and where the first test lists the texts.
std::string bytes(size_t limit) { return std::to_string(limit) + " bytes"; }
// Built with formatG from the limit itself, so the table follows kFloatFieldMax; the match then
// rests on the hook printing its floats the same way.
const std::string kAnyFloat = formatG(-kFloatFieldMax) + " to " + formatG(kFloatFieldMax);
// Gives "-2147483648 to 2147483647", for integers whose read narrows them no further than their
// type.
const std::string kAnyInt32 = std::to_string(INT32_MIN) + " to " + std::to_string(INT32_MAX);
// Gives "0 to 2147483647", for indexes and the like that may not be negative but have no smaller
// upper bound at the read.
const std::string kNaturalInt32 = "0 to " + std::to_string(INT32_MAX);
// The read made when a change is echoed: it takes the request as a whole, so its key is not a
// field name and its bound is on the size of the whole. Rows such as set_mute list it after their
// own fields.
const Read kEcho{"the request", FieldKind::echo, bytes(kMaxChangeEcho)};

// The fields several rows share are defined once, so their rows cannot disagree about a limit.
const TextField kRequestId{"requestId", "/requestId", kMaxClientIdBytes};
const TextField kIdentity{"identity", "/identity", kMaxPathBytes};
const TextField kEndpointId{"endpointId", "/endpointId", kMaxDeviceIdBytes};
// A different field from requestId above, spelled with an underscore and held to its own 64 bytes.
// The persona_request and persona_request_result rows use it.
const TextField kCompanionRequestId{"request_id", "/request_id", 64};

// A fragment, not a whole object: it ends with the brace that closes the chain, and whoever uses
// it adds the request's own closing brace. Each array holds one element, because the reads inside
// an element happen only if there is one; with empty bands, chain.nodes[0].bands[0].bandType would
// never be asked for. The persona_enable row's bound of "0 to 0" for a control's node goes with
// the single node here.
const std::string kChain =
    R"("chain":{"nodes":[{"nodeType":1,"params":[{"paramIdx":0,"value":1}],"bands":[{"bandType":0}]}],)"
    R"("controls":[{"label":"l","node":0,"param":0}],"id":"i","name":"n"})";

// The types whose handlers read no text are listed with none, so a type added
// to the dispatch table without a row here fails.
std::vector<RequestRow> requestRows() {
    // How far a request gets decides what is read. dsp_set_plugin with node 9, which the fixture's
    // rack holds, has its path and state read as texts; with node 99, which the fixture does not
    // add, path is read as a value for the refusal and no text is read. When a handler gains a
    // branch with reads of its own, add a row that reaches it.
    std::vector<RequestRow> rows = {
        {"apps_assign", R"({"requestId":"r","identity":"i","channel":1,"endpointId":"e"})",
         {kRequestId, kIdentity, kEndpointId},
         {{"channel", FieldKind::integer, "-1 to 6"}}},
        {"apps_pick", R"({"requestId":"r","identity":"i","channel":1,"endpointId":"e"})",
         {kRequestId, kIdentity, kEndpointId},
         {{"channel", FieldKind::integer, "-1 to 6"}}},
        {"apps_unassign", R"({"requestId":"r","identity":"i"})", {kRequestId, kIdentity}},
        {"apps_forget", R"({"requestId":"r","identity":"i"})", {kRequestId, kIdentity}},
        {"apps_restore", R"({"requestId":"r","identity":"i"})", {kRequestId, kIdentity}},
        {"apps_remember", R"({"requestId":"r","identity":"i"})", {kRequestId, kIdentity}},
        {"apps_set_name", R"({"requestId":"r","identity":"i","name":"n"})",
         {kRequestId, kIdentity, {"name", "/name", kMaxClientIdBytes}}},
        {"apps_pick_list", R"({"requestId":"r"})", {kRequestId},
         {{"showAll", FieldKind::boolean, ""}}},
        {"apps_recorded_list", R"({"requestId":"r"})", {kRequestId}},
        {"set_input", R"({"channel":1,"deviceId":"d"})", {{"deviceId", "/deviceId", kMaxDeviceIdBytes}},
         {{"channel", FieldKind::integer, "0 to 6"}, {"vocariSourceId", FieldKind::integer, "-1 to 5"},
          {"loopback", FieldKind::boolean, ""}, {"side", FieldKind::integer, "0 to 2"}}},
        {"set_output", R"({"strip":1,"deviceId":"d"})", {{"deviceId", "/deviceId", kMaxDeviceIdBytes}},
         {{"strip", FieldKind::integer, "0 to 11"}}},
        {"dsp_set_plugin", R"({"channel":3,"nodeId":9,"path":"","state":""})",
         {{"path", "/path", kMaxPathBytes}, {"state", "/state", kMaxPluginStateBytes}},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"}}},
        {"plugins_unblock", R"({"path":"p"})", {{"path", "/path", kMaxPathBytes}}},
        {"plugins_restore", R"({"state":""})", {{"state", "/state", kMaxKeptListBytes}}},
        {"persona_enable", R"({"channel":0,"dspMode":true,"dspVoiceId":"d","voiceId":"v",)" + kChain + "}",
         joined(kModelPaths, {{"dspVoiceId", "/dspVoiceId", kMaxVoiceIdBytes},
                              {"voiceId", "/voiceId", kMaxVoiceIdBytes},
                              {"chain.controls[0].label", "/chain/controls/0/label", kMaxVoiceIdBytes},
                              {"chain.id", "/chain/id", kMaxVoiceIdBytes},
                              {"chain.name", "/chain/name", kMaxVoiceIdBytes}}),
         {{"channel", FieldKind::integer, "0 to 6"}, {"speakerId", FieldKind::integer, kAnyInt32},
          {"f0UpKey", FieldKind::integer, "-48 to 48"}, {"indexRate", FieldKind::number, "0 to 1"},
          {"nprobe", FieldKind::integer, "1 to 64"}, {"vadSensitivity", FieldKind::integer, "0 to 2"},
          {"pitchBackend", FieldKind::integer, "0 to 2"}, {"blockMs", FieldKind::integer, "1 to 970"},
          {"dspMode", FieldKind::boolean, ""}, {"aiChain", FieldKind::boolean, ""}, {"chain", FieldKind::object, ""},
          {"chain.nodes", FieldKind::array, "at most 32"}, {"chain.nodes[0].nodeType", FieldKind::integer, "0 to 39"},
          {"chain.nodes[0].params", FieldKind::array, "at most " + std::to_string(NodeStateRecord::kMaxParams)},
          {"chain.nodes[0].params[0].paramIdx", FieldKind::integer, kNaturalInt32},
          {"chain.nodes[0].params[0].value", FieldKind::number, kAnyFloat},
          {"chain.nodes[0].bands", FieldKind::array, "at most " + std::to_string(NodeStateRecord::kMaxBands)},
          {"chain.nodes[0].bands[0].bandType", FieldKind::integer, kAnyInt32},
          {"chain.nodes[0].bands[0].frequency", FieldKind::number, kAnyFloat},
          {"chain.nodes[0].bands[0].gainDb", FieldKind::number, kAnyFloat},
          {"chain.nodes[0].bands[0].Q", FieldKind::number, kAnyFloat},
          {"chain.controls", FieldKind::array, "at most 8"}, {"chain.controls[0].min", FieldKind::number, kAnyFloat},
          {"chain.controls[0].max", FieldKind::number, kAnyFloat},
          {"chain.controls[0].default", FieldKind::number, kAnyFloat},
          {"chain.controls[0].node", FieldKind::integer, "0 to 0"},
          {"chain.controls[0].param", FieldKind::integer, kNaturalInt32}}},
        {"persona_prewarm", "{}", kModelPaths,
         {{"speakerId", FieldKind::integer, kAnyInt32}, {"f0UpKey", FieldKind::integer, "-48 to 48"},
          {"indexRate", FieldKind::number, "0 to 1"}, {"nprobe", FieldKind::integer, "1 to 64"},
          {"vadSensitivity", FieldKind::integer, "0 to 2"}, {"pitchBackend", FieldKind::integer, "0 to 2"},
          {"blockMs", FieldKind::integer, "1 to 970"}, {"parkDefault", FieldKind::boolean, ""}}},
        {"app_publish", R"({"topic":"t","data":{}})", {{"topic", "/topic", 32}},
         {{"data", FieldKind::value, bytes(kMaxAppDataBytes)}}},
        {"persona_request", R"({"request_id":"r","channel":0,"voice_id":"v"})",
         {kCompanionRequestId, {"voice_id", "/voice_id", 256}},
         {{"channel", FieldKind::integer, "0 to 6"}, {"power", FieldKind::boolean, ""}}},
        {"persona_request_result", R"({"request_id":"r","ok":false,"reason":"x","text":"t"})",
         {kCompanionRequestId, {"reason", "/reason", 128}, {"text", "/text", 1200}},
         {{"ok", FieldKind::boolean, ""}}},
        // Refused, so that the reads of the refusal's echo are reached too.
        {"apps_assign", R"({"requestId":"r","identity":"i","channel":9})", {kRequestId, kIdentity},
         {{"channel", FieldKind::integer, "-1 to 6"}, {"requestId", FieldKind::value, bytes(kMaxClientIdBytes)},
          {"identity", FieldKind::value, bytes(kMaxPathBytes)}}},
        {"apps_pick_list", R"({"requestId":"r","showAll":1})", {kRequestId},
         {{"showAll", FieldKind::boolean, ""}, {"requestId", FieldKind::value, bytes(kMaxClientIdBytes)}}},
        {"dsp_set_plugin", R"({"channel":3,"nodeId":99,"path":""})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"channel", FieldKind::value, bytes(kMaxClientIdBytes)},
          {"nodeId", FieldKind::value, bytes(kMaxClientIdBytes)}, {"path", FieldKind::value, bytes(kMaxPathBytes)}}},
        {"dsp_plugin_state_get", R"({"channel":3})", {},
         {{"channel", FieldKind::integer, kAnyInt32}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"channel", FieldKind::value, bytes(kMaxClientIdBytes)},
          {"nodeId", FieldKind::value, bytes(kMaxClientIdBytes)}}},
        {"persona_request", R"({"request_id":"r","channel":0,"power":true})", {kCompanionRequestId},
         {{"channel", FieldKind::integer, "0 to 6"}, {"power", FieldKind::boolean, ""}}},
        {"set_route", R"({"channel":3,"strip":1,"enabled":true})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"strip", FieldKind::integer, "0 to 11"},
          {"enabled", FieldKind::boolean, ""}, kEcho}},
        {"set_route_gain", R"({"channel":3,"strip":1,"value":0.5})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"strip", FieldKind::integer, "0 to 11"},
          {"value", FieldKind::number, kAnyFloat}, kEcho}},
        {"set_volume", R"({"channel":3,"value":0.5})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"value", FieldKind::number, kAnyFloat}, kEcho}},
        {"set_channel_offset", R"({"channel":3,"value":5})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"value", FieldKind::integer, kAnyInt32}, kEcho}},
        {"set_channel_align", R"({"value":true})", {},
         {{"value", FieldKind::boolean, ""}, kEcho}},
        {"set_bus_align", R"({"bus":1,"value":true})", {},
         {{"bus", FieldKind::integer, "0 to 5"}, {"value", FieldKind::boolean, ""}, kEcho}},
        {"set_output_volume", R"({"strip":1,"value":0.5})", {},
         {{"strip", FieldKind::integer, "0 to 11"}, {"value", FieldKind::number, kAnyFloat}, kEcho}},
        {"set_voice_channels", R"({"mask":3})", {},
         {{"mask", FieldKind::integer, "0 to 127"}}},
        {"reset_loudness", R"({"strip":1})", {},
         {{"strip", FieldKind::integer, "-1 to 11"}}},
        {"set_mute", R"({"channel":3,"muted":true})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"muted", FieldKind::boolean, ""}, kEcho}},
        {"mute_cue", R"({"channel":3,"muted":true,"talk":false})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"muted", FieldKind::boolean, ""},
          {"talk", FieldKind::boolean, ""}}},
        {"set_input_mono", R"({"channel":3,"mono":true})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"mono", FieldKind::boolean, ""}, kEcho}},
        {"set_mute_output", R"({"strip":1,"muted":true})", {},
         {{"strip", FieldKind::integer, "0 to 11"}, {"muted", FieldKind::boolean, ""}, kEcho}},
        {"set_solo", R"({"channel":3,"soloed":true})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"soloed", FieldKind::boolean, ""}, kEcho}},
        {"dsp_add_node", R"({"channel":3,"nodeId":10,"nodeType":1,"listPos":0,"locked":false})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"nodeType", FieldKind::integer, kNaturalInt32}, {"listPos", FieldKind::integer, kAnyInt32},
          {"locked", FieldKind::boolean, ""}}},
        {"dsp_remove_node", R"({"channel":3,"nodeId":9})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"}}},
        {"dsp_reorder_node", R"({"channel":3,"fromIdx":0,"toIdx":0})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"fromIdx", FieldKind::integer, kNaturalInt32},
          {"toIdx", FieldKind::integer, kNaturalInt32}}},
        {"dsp_set_param", R"({"channel":3,"nodeId":9,"paramIdx":0,"value":1})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"paramIdx", FieldKind::integer, kNaturalInt32}, {"value", FieldKind::number, kAnyFloat}}},
        {"dsp_add_band", R"({"channel":3,"nodeId":9,"bandId":1,"bandType":0})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"bandId", FieldKind::integer, "1 to 2147483647"}, {"bandType", FieldKind::integer, kAnyInt32},
          {"frequency", FieldKind::number, kAnyFloat}, {"gainDb", FieldKind::number, kAnyFloat},
          {"Q", FieldKind::number, kAnyFloat}}},
        {"dsp_remove_band", R"({"channel":3,"nodeId":9,"bandId":1})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"bandId", FieldKind::integer, "1 to 2147483647"}}},
        {"dsp_set_band_param", R"({"channel":3,"nodeId":9,"bandId":1,"paramIdx":0,"value":1})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"bandId", FieldKind::integer, "1 to 2147483647"}, {"paramIdx", FieldKind::integer, kNaturalInt32},
          {"value", FieldKind::number, kAnyFloat}}},
        {"dsp_set_band_enabled", R"({"channel":3,"nodeId":9,"bandId":1,"enabled":true})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"bandId", FieldKind::integer, "1 to 2147483647"}, {"enabled", FieldKind::boolean, ""}}},
        {"dsp_bypass_node", R"({"channel":3,"nodeId":9,"bypassed":false,"locked":false})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"bypassed", FieldKind::boolean, ""}, {"locked", FieldKind::boolean, ""}}},
        {"dsp_set_monitor_mode", R"({"channel":3,"nodeId":9,"mode":0})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"mode", FieldKind::integer, kAnyInt32}}},
        {"dsp_plugin_editor", R"({"channel":3,"nodeId":9,"visible":true})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"nodeId", FieldKind::integer, "1 to 1073741823"},
          {"visible", FieldKind::boolean, ""}}},
        {"persona_disable", R"({"channel":0})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, kEcho}},
        {"persona_set_index_rate", R"({"channel":0,"indexRate":0.5})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"indexRate", FieldKind::number, "0 to 1"}}},
        {"persona_set_pitch", R"({"channel":0,"pitch":1})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"pitch", FieldKind::integer, "-48 to 48"}}},
        {"persona_set_dsp_param", R"({"channel":0,"controlIndex":0,"value":1})", {},
         {{"channel", FieldKind::integer, "0 to 6"}, {"controlIndex", FieldKind::integer, "0 to 7"},
          {"value", FieldKind::number, kAnyFloat}}},
        {"drop_watch", R"({"engine_start_utc_ms":1,"since_seq":2})", {},
         {{"engine_start_utc_ms", FieldKind::integer, "-9223372036854775808 to 9223372036854775807"},
          {"since_seq", FieldKind::integer, "1 to 9223372036854775807"}}},
        {"node_telemetry_watch", R"({"on":true})", {},
         {{"on", FieldKind::boolean, ""}}},
    };
    // A set, since types such as apps_assign and dsp_set_plugin have more than one row.
    std::set<std::string> listed;
    for (const RequestRow& row : rows) listed.insert(row.type);
    // Adds an empty request with no expected reads for each dispatched type that has no row above.
    // Such a row passes as long as the handler asks for nothing; the first field it comes to read
    // is reported but not listed.
    for (const DispatchRow& dispatch : kDispatchTable)
        if (!listed.count(dispatch.type)) rows.push_back({dispatch.type, "{}", {}});
    return rows;
}

// Builds the request a row stands for. A row whose text is not valid JSON makes the parse throw,
// which fails the test rather than sending something else.
json requestOf(const RequestRow& row) {
    json request = json::parse(row.request);
    request["type"] = row.type;
    return request;
}

// The dispatch fixture with a fake rack behind the server, so that the requests about nodes have
// something to act on and their calls can be collected.
struct ClientTextBounds : DispatchFixture {
    FakeRackControl rack;
    ClientTextBounds() {
        server.rack = &rack;
        // The rows that name channel 3 and node 9 depend on this entry.
        rack.nodes[{3, 9}] = 41;
    }
    // The rack belongs to this class and the server to the base, so the rack is destroyed first.
    // Stopping the reply worker here, in the destructor's body, ends it while the rack the server
    // points to still exists.
    ~ClientTextBounds() override { stopReplyWorker(server.replyWorker); }

    // Every frame either client was sent, and every call the fakes took.
    std::vector<std::string> everythingSent() {
        // The result is grouped by source, not by time: the sender's frames, the other client's,
        // then the calls each fake took. It suits a search or a check for emptiness, not a check
        // of order across sources.
        std::vector<std::string> all = taken(*sender);
        for (std::string& frame : taken(*other)) all.push_back(std::move(frame));
        for (std::string& call : fake.takeCalls()) all.push_back(std::move(call));
        for (std::string& call : fakePersona.takeCalls()) all.push_back(std::move(call));
        for (std::string& call : rack.takeCalls()) all.push_back(std::move(call));
        return all;
    }
};

using Asked = std::set<std::tuple<std::string, std::string, int, std::string>>;

// A scan would start real children; it reads no field.
bool startsAScan(const RequestRow& row) { return row.type == "plugins_scan"; }

// The request's text with `valueText` at `pointer`, spliced in rather than
// written by the library: the longest values are megabytes.
std::string withValueText(json request, const char* pointer, const std::string& valueText) {
    // The placeholder as the dump writes it, quotes included. Replacing the quotes too lets
    // valueText be any JSON, a quoted text or an array, but a caller who wants a text must supply
    // its quotes. The first match is the one replaced, so no row may hold this text itself.
    const std::string mark = "\"the value\"";
    // The request is a copy, so the caller's stays usable for the next pointer. A member that is
    // not there yet is created by this write.
    request[json::json_pointer(pointer)] = "the value";
    std::string text = request.dump();
    return text.replace(text.find(mark), mark.size(), valueText);
}

// The request with the array at `pointer` holding one value more than a request may.
std::string withLongArray(const json& request, const char* pointer) {
    // One zero here and kMaxRequestValues more from the loop make the array a single element too
    // long: 100001 zeros for a limit of 100000.
    std::string array = "[0";
    for (size_t i = 0; i < kMaxRequestValues; ++i) array += ",0";
    return withValueText(request, pointer, array + "]");
}
}  // namespace

// Runs each row's request with the hook recording, then compares the recorded reads with the row.
// The sets must be equal, so a read the table does not list fails, and so does a listed read the
// handler no longer makes. All rows run in table order against one fixture, and what one request
// changes stays for those after it.
TEST_F(ClientTextBounds, EveryTextAHandlerReadsIsInTheTableWithItsBound) {
    for (const RequestRow& row : requestRows()) {
        if (startsAScan(row)) continue;
        SCOPED_TRACE(row.type);
        std::vector<FieldAsked> asked;
        // The hook writes through this pointer into a vector that lives for one row. It is set
        // just before the request and cleared right after, so that no read is recorded into a
        // vector that is gone.
        fieldsAsked = &asked;
        // Sent as text, so the request is parsed on the server's side as well.
        handle(requestOf(row).dump());
        fieldsAsked = nullptr;
        Asked read, listed;
        // A field read twice with the same kind and bound counts once; read with two different
        // bounds it gives two entries, and the row must list both.
        for (const FieldAsked& a : asked) read.emplace(a.type, a.key, int(a.kind), a.bound);
        for (const TextField& t : row.texts)
            listed.emplace(row.type, t.name, int(FieldKind::text), std::to_string(t.limit) + " bytes");
        for (const Read& r : row.reads) listed.emplace(row.type, r.name, int(r.kind), r.bound);
        EXPECT_EQ(read, listed);
        // The result is dropped on purpose: this clears out the row's frames and calls so they do
        // not pile up over the whole table.
        everythingSent();
    }
}

// Takes each text of each row in turn, makes that one field a byte too long and leaves the rest of
// the request as it was, so the refusal can be put down to that field.
TEST_F(ClientTextBounds, ATextPastItsBoundIsRefusedByNameAndGoesNowhere) {
    for (const RequestRow& row : requestRows()) {
        for (const TextField& text : row.texts) {
            SCOPED_TRACE(row.type + " " + text.name);
            // Z takes one byte and needs no escape in JSON, so the count of characters is the
            // count of bytes the server measures.
            const std::string tooLong(text.limit + 1, 'Z');
            // The quotes are added here because withValueText replaces the placeholder together
            // with its own.
            const HandledRequest h = handle(withValueText(requestOf(row), text.pointer, '"' + tooLong + '"'));
            // Each family words its refusal line; all name the type and the field.
            EXPECT_NE(h.out.find("REFUSED " + row.type), std::string::npos) << h.out.substr(0, 400);
            // The colon before the name matters: for apps_set_name the field is "name", which the
            // type contains already, so without the colon the check would pass on the type alone.
            EXPECT_NE(h.out.find(": " + std::string(text.name)), std::string::npos) << h.out.substr(0, 400);
            // Whatever is kept shows in the snapshot or the plugin list sent later.
            handle(R"({"type":"state_snapshot"})");
            // Both requests come before the frames are collected, so what they send is searched
            // along with anything the refused request caused.
            handle(R"({"type":"plugins_list"})");
            // Looks for the whole text, in the frames to both clients and in the calls the fakes
            // took. A shortened piece of it would not match.
            for (const std::string& sent : everythingSent())
                EXPECT_EQ(sent.find(tooLong), std::string::npos) << sent.substr(0, 400);
            // The log is held to a size instead of being searched, so a value of megabytes cannot
            // have been printed whole.
            EXPECT_LT(h.out.size() + h.err.size(), size_t(4096));
            EXPECT_FALSE(other->retired) << "the client beside it was let go";
        }
    }
}

// The request as a whole holds a bounded number of values, so no array a
// handler reads can be longer: it is refused before any handler runs.
TEST_F(ClientTextBounds, AnArrayPastTheValueLimitIsRefusedBeforeItsHandler) {
    // An otherwise complete request, so that each pointer below leads to an array that is there
    // and its length is what is wrong.
    const json persona = json::parse(R"({"type":"persona_enable","channel":0,"dspMode":true,)" + kChain + "}");
    // These are the four arrays the table lists for persona_enable. The last two lie inside the
    // first node, which kChain provides.
    for (const char* pointer : {"/chain/nodes", "/chain/controls", "/chain/nodes/0/params", "/chain/nodes/0/bands"}) {
        SCOPED_TRACE(pointer);
        const HandledRequest h = handle(withLongArray(persona, pointer));
        // The refusal speaks of the request's values as a whole, not of the array's own bound such
        // as "at most 8" for the controls: the count is checked before those reads are made.
        EXPECT_EQ(h.out, "[wire] REFUSED persona_enable: it holds more than 100000 values; nothing changed\n");
        // No frame to either client and no call on a fake is what shows the handler did not run.
        // Collecting them also leaves nothing over for the next pointer.
        EXPECT_EQ(everythingSent(), std::vector<std::string>{});
    }
}

// An array is read up to the count its read was given and no further, and a
// view that no array read made hands out no element at all.
TEST(RequestFieldsArray, NoElementIsHandedOutPastTheBoundOfItsRead) {
    // Five elements, each an object, so that one handed out can be told from one withheld.
    const FieldsOf request(json::parse(R"({"a":[{},{},{},{},{}]})"));
    // With a bound of 3 the view reports three elements: indexes 0 to 2 are handed out, while 3
    // and 4 are in the JSON but read as not present. A loop up to size() therefore stays within
    // the bound.
    const RequestFields a = request.view.array("a", 3);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_TRUE(a.element(2).isObject());
    EXPECT_FALSE(a.element(3).present());
    EXPECT_FALSE(a.element(4).present());
    // Asking for the array as an object gives a view that still knows it is an array but was never
    // given a count. It reports size 0 and withholds even element 0, so a handler cannot walk an
    // array without stating a bound.
    const RequestFields unbounded = request.view.object("a");
    EXPECT_TRUE(unbounded.isArray());
    EXPECT_EQ(unbounded.size(), 0u);
    EXPECT_FALSE(unbounded.element(0).present());
}

}  // namespace client_text_bounds_test
