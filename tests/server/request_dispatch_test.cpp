// Parsing, dispatch and containment of one request, and the session-level,
// apps and unavailable-feature request types, handled in-process.
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>

#include "engine/base/console_line.h"
#include "engine/base/teardown_log.h"
#include "engine/server/reply_worker.h"
#include "tests/server/dispatch_fixture.h"
#include "tests/support/peak_resident.h"

namespace request_dispatch_test {

namespace {
using Frames = std::vector<std::string>;
using RequestDispatch = DispatchFixture;

// Searching backwards from position 0 can match at the very start alone, so a long text is not
// scanned. An empty prefix matches any text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

TEST(DispatchTable, HoldsTheFiftyNineTypesOnceEach) {
    std::set<std::string> names;
    // The set drops repeated names, so the number compared is that of distinct types.
    for (const DispatchRow& row : kDispatchTable) names.insert(row.type);
    EXPECT_EQ(names.size(), 59u);
}

TEST_F(RequestDispatch, BrokenRequestsPrintAJsonErrorAndSendNothing) {
    // Some of these are well-formed JSON: an array, a number, and objects whose type is a number
    // or null. They get the same parse error line as broken text, because a request has to be an
    // object and its type, when given, a string. A trailing comment is not accepted either.
    for (const char* payload : {"", "not json", "[1,2]", "7", R"({"type":5})", R"({"type":null})",
                                R"({"type":"ping"} // comment)"}) {
        SCOPED_TRACE(payload);
        const HandledRequest h = handle(payload);
        EXPECT_TRUE(startsWith(h.err, "[vocari-engine] JSON parse error: ")) << h.err;
        EXPECT_EQ(h.out, "");
        EXPECT_FALSE(h.endSession);
        EXPECT_EQ(taken(*sender), Frames{});
    }
}

TEST_F(RequestDispatch, UnknownTypesPrintTheirLine) {
    EXPECT_EQ(handle(R"({"type":"warp_speed"})").out, "[vocari-engine] unknown message type: warp_speed\n");
    // A request without a type is treated like one whose type is empty, so both print the same
    // line with nothing after the colon.
    EXPECT_EQ(handle("{}").out, "[vocari-engine] unknown message type: \n");
    EXPECT_EQ(handle(R"({"type":""})").out, "[vocari-engine] unknown message type: \n");
    EXPECT_EQ(taken(*sender), Frames{});
}

TEST_F(RequestDispatch, AHandlerErrorAnswersTheSenderOnceAndTheSessionGoesOn) {
    // The fake engine's error stays set for the rest of the test, so the second request below
    // fails in the same way. The quotes in the text check that the answer escapes them.
    fake.throwText = "the engine said \"no\"";
    const std::string payload = R"({"type":"set_solo","channel":1,"soloed":true})";
    const HandledRequest h = handle(payload);
    EXPECT_EQ(h.err, "[vocari-engine] ERROR handling '" + payload + "': the engine said \"no\"\n");
    EXPECT_FALSE(h.endSession);
    EXPECT_EQ(taken(*sender), Frames{R"({"message":"the engine said \"no\"","type":"error"})"});
    // The error goes to the client that sent the request; the other one must not see a failure it
    // did not cause.
    EXPECT_EQ(taken(*other), Frames{});

    // The padding makes the payload longer than 120 bytes, so the error line must quote its first
    // 120 and leave out the rest.
    const std::string longPayload = R"({"type":"set_solo","channel":1,"pad":")" + std::string(200, 'x') + "\"}";
    EXPECT_EQ(handle(longPayload).err,
              "[vocari-engine] ERROR handling '" + longPayload.substr(0, 120) + "': the engine said \"no\"\n");
}

TEST_F(RequestDispatch, PingCapabilitiesAndTheTelemetrySwitch) {
    handle(R"({"type":"ping"})");
    EXPECT_EQ(taken(*sender), Frames{R"({"type":"pong"})"});

    // The device id holds quotes and one name holds a tab. Both must come out escaped, or the
    // answer would not be valid JSON.
    fake.inputNames = {{"{mic \"1\"}", {"In 1", "In\t2"}}};
    server.hotplugStateHook = [] { return std::string("active"); };
    handle(R"({"type":"capabilities"})");
    EXPECT_EQ(taken(*sender),
              Frames{R"({"type":"capabilities","ai_available":false,"ai_reason":"runtime","ai_measured":false,)"
                     R"("hotplug":"active","input_names":[{"id":"{mic \"1\"}","names":["In 1","In\t2"]}]})"});

    handle(R"({"type":"node_telemetry_watch","on":true})");
    EXPECT_TRUE(sender->telemetryWatch.load());
    // The number 1 is not taken for true: the request is refused and the switch keeps its value.
    // It was on before, so the check after this one would notice a refusal that cleared it.
    EXPECT_EQ(handle(R"({"type":"node_telemetry_watch","on":1})").out,
              "[wire] REFUSED node_telemetry_watch: on is a JSON number, not true or false; nothing changed\n");
    EXPECT_TRUE(sender->telemetryWatch.load());
    // Leaving "on" out is not refused; it counts as false and switches the telemetry off.
    handle(R"({"type":"node_telemetry_watch"})");
    EXPECT_FALSE(sender->telemetryWatch.load());
    EXPECT_EQ(taken(*sender), Frames{});
}

TEST_F(RequestDispatch, RefreshDevicesRunsTheHookAndSendsNothing) {
    int runs = 0;
    // The first request arrives before any hook is set and must simply do nothing. Only the second
    // one can raise the count, hence the expected 1.
    handle(R"({"type":"refresh_devices"})");
    server.rescanHook = [&] { ++runs; };
    handle(R"({"type":"refresh_devices"})");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(taken(*sender), Frames{});
}

TEST_F(RequestDispatch, ShutdownAcknowledgesBeginsTheTeardownAndEndsTheSession) {
    std::vector<std::string> lines;
    TeardownLog log;
    // The sink reaches the vector through the context pointer, since the lambda captures nothing.
    // The context must therefore be set before the shutdown request writes its line.
    log.sink = [](void* context, const std::string& line) {
        static_cast<std::vector<std::string>*>(context)->push_back(line);
    };
    log.sinkContext = &lines;
    server.teardownLog = &log;
    const HandledRequest h = handle(R"({"type":"shutdown"})");
    // The handler reports the end of the session through its result, while the acknowledgement is
    // already in the sender's queue, so the client can still be told.
    EXPECT_TRUE(h.endSession);
    EXPECT_EQ(h.out, "[vocari-engine] shutdown message received\n");
    EXPECT_TRUE(server.shutdownRequested.load());
    EXPECT_EQ(lines, std::vector<std::string>{"[vocari-engine] teardown begins: the shell asked"});
    EXPECT_EQ(taken(*sender), Frames{R"({"type":"ack","message":"shutting down"})"});
}

TEST_F(RequestDispatch, AppsRequestsGetTheirUnavailableAnswers) {
    handle(R"({"type":"apps_list"})");
    EXPECT_EQ(taken(*sender), Frames{R"({"type":"apps_list","assignmentSupported":false,"assignmentUnavailableReason":"The app list could not start on this machine.","apps":[]})"});

    handle(R"({"type":"apps_assign","requestId":"r1","identity":"app.exe","channel":2})");
    EXPECT_EQ(taken(*sender), Frames{R"({"code":"interface_unavailable","identity":"app.exe","message":"Per-app assignment is unavailable.","ok":false,"requestId":"r1","type":"apps_assign_result"})"});

    // Channel 7 is out of range too, but the requestId is checked first and the one reason given
    // is about it. The answer returns the id as it was sent, as a number, so the client can still
    // match it to its request.
    const HandledRequest h = handle(R"({"type":"apps_assign","requestId":7,"identity":"a","channel":7})");
    EXPECT_EQ(h.out, "[wire] REFUSED apps_assign: requestId is a JSON number, not a string; nothing changed\n");
    EXPECT_EQ(taken(*sender), Frames{R"({"code":"invalid_field","identity":"a","message":"The request was refused: requestId is a JSON number, not a string. Nothing changed.","ok":false,"requestId":7,"type":"apps_assign_result"})"});

    // A pick is answered with an apps_assign_result, like an assignment, and the identity is empty
    // because the request has none. Channels run from -1 to 6, so 9 is refused.
    handle(R"({"type":"apps_pick","requestId":"r2","channel":9})");
    EXPECT_EQ(taken(*sender), Frames{R"({"code":"invalid_field","identity":"","message":"The request was refused: channel 9 is outside -1 to 6. Nothing changed.","ok":false,"requestId":"r2","type":"apps_assign_result"})"});

    handle(R"({"type":"apps_pick_list","requestId":"r3","showAll":"yes"})");
    EXPECT_EQ(taken(*sender), Frames{R"({"code":"invalid_field","message":"The request was refused: showAll is a JSON string, not true or false. Nothing changed.","ok":false,"requestId":"r3","type":"apps_pick_list"})"});
}

// Per-app routing keeps a forgotten or named app's identity in its store,
// and a running scan keeps the paths to unblock: past the bound of a path,
// the request is refused by name and limit, and its answer repeats none of it.
TEST_F(RequestDispatch, AnIdentityOrPathPastThePathBoundIsRefusedWithoutAnEcho) {
    // One byte past the bound of 98301, so the refusal below is owed to the length alone.
    const std::string longPath(98302, 'p');
    const std::string reason = "identity is longer than 98301 bytes";
    for (const char* type : {"apps_forget", "apps_set_name", "apps_remember"}) {
        SCOPED_TRACE(type);
        const HandledRequest h =
            handle(std::string(R"({"type":")") + type + R"(","requestId":"f","identity":")" + longPath + "\"}");
        EXPECT_EQ(h.out, std::string("[wire] REFUSED ") + type + ": " + reason + "; nothing changed\n");
        EXPECT_EQ(taken(*sender), Frames{R"({"code":"invalid_field","identity":"","message":"The request was refused: )" +
                                         reason + R"(. Nothing changed.","ok":false,"requestId":"f","type":"apps_assign_result"})"});
    }
    // Exactly at the bound the length check passes, and the request gets as far as the answer that
    // the feature is unavailable. Together with the longer identity above, this pins the limit to
    // the byte.
    handle(R"({"type":"apps_forget","requestId":"g","identity":")" + std::string(98301, 'p') + "\"}");
    EXPECT_NE(taken(*sender).at(0).find(R"("code":"interface_unavailable")"), std::string::npos)
        << "an identity at the bound is taken";

    // A refused unblock is still answered, with a frame that carries the reason as its message.
    // The size check at the end would fail if the path of 98302 bytes were repeated in it.
    const HandledRequest h = handle(R"({"type":"plugins_unblock","path":")" + longPath + "\"}");
    EXPECT_EQ(h.out, "[wire] REFUSED plugins_unblock: path is longer than 98301 bytes; nothing changed\n");
    const Frames list = taken(*sender);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0].find(R"("message":"The request was refused: path is longer than 98301 bytes. Nothing changed.")"),
              std::string::npos)
        << list[0];
    EXPECT_LT(list[0].size(), size_t(4096));
}

TEST_F(RequestDispatch, DeferredAppsRepliesComeFromTheReplyWorkerOrAreBusy) {
    // This answer is produced on the worker's thread, so the queue has to be drained before the
    // frames are taken, or the check could run ahead of the reply.
    handle(R"({"type":"apps_recorded_list","requestId":"r4"})");
    stopReplyWorker(server.replyWorker);  // drains the queue
    EXPECT_EQ(taken(*sender), Frames{R"({"apps":[],"note":"Per-app assignment is unavailable.","requestId":"r4","type":"apps_recorded_list"})"});

    // A stopped worker refuses every post, as a full one does.
    handle(R"({"type":"apps_pick_list","requestId":"r5"})");
    handle(R"({"type":"apps_remember","requestId":"r6","identity":"x"})");
    const std::string busy = "vocari is still answering earlier requests. Try again in a moment.";
    // Each refused post is answered at once under the type that its request is normally answered
    // with, so no client waits for a reply that will not come. The identity is short here and is
    // repeated.
    EXPECT_EQ(taken(*sender),
              (Frames{R"({"code":"busy","message":")" + busy + R"(","ok":false,"requestId":"r5","type":"apps_pick_list"})",
                      R"({"code":"busy","identity":"x","message":")" + busy +
                          R"(","ok":false,"requestId":"r6","type":"apps_assign_result"})"}));
}

TEST_F(RequestDispatch, RequestsTheEngineCannotServeAreRefusedWithALine) {
    // The requests carry a type and no other field. The text after the tag differs from one to the
    // next, so just the start of each line is compared.
    for (const char* type : {"dsp_add_node", "dsp_set_band_param", "persona_enable", "persona_set_pitch",
                             "app_publish", "persona_request", "dsp_plugin_editor"}) {
        SCOPED_TRACE(type);
        const HandledRequest h = handle(std::string(R"({"type":")") + type + "\"}");
        // The persona requests say what survived in a line of their own.
        const std::string tag = startsWith(type, "persona_") && std::string(type) != "persona_request" ? "[persona]"
                                                                                                   : "[wire]";
        EXPECT_TRUE(startsWith(h.out, tag + " REFUSED " + type + ": ")) << h.out;
        EXPECT_EQ(taken(*sender), Frames{});
    }
    // The plugin list needs no engine: it is answered, not refused.
    handle(R"({"type":"plugins_list"})");
    const Frames list = taken(*sender);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].find(R"("ok":false)"), std::string::npos);
    EXPECT_NE(list[0].find(R"("type":"plugins_list")"), std::string::npos);
}

namespace {
// `levels` containers, each opened by `open` and closed by `close`, around `inner`.
std::string nested(const std::string& open, const std::string& close, size_t levels, const std::string& inner = "0") {
    // Called with "[" and "]", two levels give [[0]], or [[]] when `inner` is empty. Levels are
    // counted without the object that a test puts around them.
    std::string text;
    text.reserve(levels * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < levels; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < levels; ++i) text += close;
    return text;
}

const std::string kTooDeep = "it nests deeper than 32 levels; nothing changed\n";
}  // namespace

TEST_F(RequestDispatch, NestingBeyondTheLimitIsRefusedBeforeAnyHandlerOrBroadcast) {
    // The request object is the first level, so 32 arrays inside it reach level 33 and are
    // refused. The type is still named in the line when it stands behind the deep member. One case
    // puts brackets and a false "type":"ping" inside strings, which must count neither as levels
    // nor as the type.
    struct Case {
        const char* name;
        std::string payload;
        std::string line;
    } cases[] = {
        {"deep arrays in a member", R"({"type":"set_mute","channel":1,"x":)" + nested("[", "]", 60000) + "}",
         "[wire] REFUSED set_mute: " + kTooDeep},
        {"deep objects in a member", R"({"type":"set_mute","channel":1,"x":)" + nested(R"({"a":)", "}", 60000) + "}",
         "[wire] REFUSED set_mute: " + kTooDeep},
        {"the deep member before the type", R"({"x":)" + nested("[", "]", 60000) + R"(,"type":"set_mute","channel":1})",
         "[wire] REFUSED set_mute: " + kTooDeep},
        {"a bare deep array", nested("[", "]", 60000), "[wire] REFUSED a message: " + kTooDeep},
        {"no type", R"({"x":)" + nested("[", "]", 100) + "}", "[wire] REFUSED a message: " + kTooDeep},
        {"one level past the limit", R"({"type":"set_mute","channel":1,"x":)" + nested("[", "]", 32) + "}",
         "[wire] REFUSED set_mute: " + kTooDeep},
        {"an empty container past the limit", R"({"type":"set_mute","channel":1,"x":)" + nested("[", "]", 32, "") + "}",
         "[wire] REFUSED set_mute: " + kTooDeep},
        // The parse stops at the limit: what follows is never read as JSON.
        {"no JSON past the limit", R"({"type":"set_mute","channel":1,"x":)" + std::string(32, '[') + "not json",
         "[wire] REFUSED set_mute: " + kTooDeep},
        {"the type after brackets in strings", R"({"x":[")" + std::string(40, ']') + R"(",)" + nested("[", "]", 40) +
             R"(],"y":"}{\"type\":\"ping\"}","type":"set_mute"})",
         "[wire] REFUSED set_mute: " + kTooDeep},
        {"a type that is not a string", R"({"type":1,"x":)" + nested("[", "]", 40) + "}",
         "[wire] REFUSED a message: " + kTooDeep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandledRequest h = handle(c.payload);
        EXPECT_EQ(h.out, c.line);
        // No parse error is printed, even for the payload whose text past the limit is not JSON.
        // The depth refusal takes its place, so a request never gets both lines.
        EXPECT_EQ(h.err, "");
        EXPECT_FALSE(h.endSession);
        // The refusal comes before the dispatch: the engine was not called, and neither client
        // received an answer or a broadcast.
        EXPECT_EQ(fake.takeCalls(), std::vector<std::string>{});
        EXPECT_EQ(taken(*sender), Frames{});
        EXPECT_EQ(taken(*other), Frames{});
    }
}

TEST_F(RequestDispatch, ADeepRequestIsRefusedWithoutBuildingItsLevels) {
    // These are 32 MiB of opening brackets that are never closed. Whatever is kept per level would
    // be multiplied some 33 million times.
    const std::string request = R"({"type":"set_mute","channel":1,"x":)" + std::string(32 << 20, '[');
    // The request is built before the peak is reset, so its own text belongs to the starting
    // figure and the growth measures the handling alone.
    resetPeakResident();
    const long before = peakResidentKb();
    const HandledRequest h = handle(request);
    const long grown = peakResidentKb() - before;
    EXPECT_EQ(h.out, "[wire] REFUSED set_mute: " + kTooDeep);
    // The bound of 8 MiB is a quarter of the text, so even one further copy of the request would
    // exceed it.
    EXPECT_LT(grown, 8 * 1024) << "kB";
}

// The frame's text, the parser's copy of a member and the parser's record of
// it would each hold the member's size at once: some three times its size
// beside the text already held, where giving the text back as it is read
// leaves about two.
TEST_F(RequestDispatch, AReceivedTextIsNotHeldWhileItsLargeMemberIsParsed) {
    const size_t size = 32 << 20;
    // The string is not const because handleReceived may use up its text while the request is
    // read, unlike handle, which is given a payload to keep.
    std::string request = R"({"type":"set_route","channel":0,"strip":0,"enabled":true,"note":")" +
                          std::string(size, 'n') + R"("})";
    resetPeakResident();
    const long before = peakResidentKb();
    const HandledRequest h = handleReceived(request);
    const long grown = peakResidentKb() - before;
    EXPECT_EQ(h.out, "[vocari-engine] set_route ch0 -> strip0 ON\n");
    EXPECT_EQ(h.err, "");
    // The broadcast holds the four fields of the route and nothing of the note, so the large
    // member is not copied into the frames of other clients.
    EXPECT_EQ(taken(*other),
              Frames{R"({"type":"state_changed","change":{"channel":0,"enabled":true,"strip":0,"type":"set_route"}})"});
    // For 32 MiB the bound is 32768 * 5 / 2 = 81920 kB. That lies between the 65536 kB of two
    // copies and the 98304 kB of three, so a third copy makes the test fail.
    EXPECT_LT(grown, long(size / 1024) * 5 / 2) << "kB";
}

TEST_F(RequestDispatch, ALargeReceivedTextKeepsWhatItsRefusalLineQuotes) {
    // The type stands behind 4 MiB of text and behind the nesting that causes the refusal. The
    // line must still name it, although the text before it may already have been given back.
    std::string request = R"({"note":")" + std::string(4 << 20, 'n') + R"(","x":)" + nested("[", "]", 40) +
                          R"(,"type":"set_mute"})";
    EXPECT_EQ(handleReceived(request).out, "[wire] REFUSED set_mute: " + kTooDeep);
    // The comma before the closing brace makes the JSON invalid at its very end, after the large
    // member has been read.
    std::string broken = R"({"type":"set_mute","note":")" + std::string(4 << 20, 'n') + R"(",})";
    const HandledRequest h = handleReceived(broken);
    EXPECT_TRUE(startsWith(h.err, "[vocari-engine] JSON parse error: ")) << h.err.substr(0, 200);
    EXPECT_EQ(taken(*sender), Frames{});
}

TEST_F(RequestDispatch, NestingUpToTheLimitIsServedAndBroadcast) {
    // The request object is the first level, so its member may nest 31 more.
    const std::string deepest = nested("[", "]", 31);
    const HandledRequest h = handle(R"({"type":"set_mute","channel":1,"muted":true,"x":)" + deepest + "}");
    EXPECT_EQ(h.out, "[vocari-engine] set_mute ch1 -> MUTED\n");
    EXPECT_EQ(fake.takeCalls(), std::vector<std::string>{"setMute 1 1"});
    // The change repeats the request with its extra member intact. It is wrapped in one more
    // object, so a request at the limit leaves the server one level deeper than it came in.
    const Frames change{R"({"type":"state_changed","change":{"channel":1,"muted":true,"type":"set_mute","x":)" +
                        deepest + "}}"};
    // The sender gets the same broadcast as the other client, with no separate answer to its
    // request.
    EXPECT_EQ(taken(*sender), change);
    EXPECT_EQ(taken(*other), change);
}

// Text a client sent is repeated on the console as one line, its control
// characters escaped and each echoed piece cut to a bounded length.
TEST_F(RequestDispatch, ClientTextCannotForgeConsoleLinesOrFloodThem) {
    const std::string fatal = "[vocari-engine] FATAL SEH 0xC0000005 \u2014 writing engine-crash.dmp";
    // The \n here is a JSON escape inside a raw string, so it becomes a real line break when
    // parsed. Printed as it is, it would put the text after it on a line of its own that looks
    // like the engine's. The dash in that text is ordinary UTF-8 and passes unchanged.
    const std::string forgedType = R"({"type":"x\n)" + fatal + R"("})";
    EXPECT_EQ(handle(forgedType).out, "[vocari-engine] unknown message type: x\\n" + fatal + "\n");

    const HandledRequest input =
        handle(R"({"type":"set_input","channel":1,"deviceId":"mic\r\nteardown engine: mix thread joined\u001b[2J"})");
    EXPECT_EQ(input.out, "[vocari-engine] set_input ch1 -> mic\\r\\nteardown engine: mix thread joined\\x1B[2J\n");
    // Escaping concerns the console line alone: the request itself is served and reaches the
    // engine once.
    EXPECT_EQ(fake.takeCalls().size(), 1u);
    taken(*sender);
    taken(*other);

    // Readers that split lines the Unicode way end one at NEL, LS and PS, and
    // terminals take the other C1 controls as commands: written as their bytes.
    const struct {
        const char* character;
        const char* printed;
    } separators[] = {
        {"\u0085", "\\xC2\\x85"}, {"\u2028", "\\xE2\\x80\\xA8"}, {"\u2029", "\\xE2\\x80\\xA9"},
        {"\u0080", "\\xC2\\x80"}, {"\u009B", "\\xC2\\x9B"},         {"\u009F", "\\xC2\\x9F"},
    };
    // Each character goes through three different lines, an unknown type, an input and an output,
    // because each of them repeats client text. U+0085, for example, is the bytes C2 85 and must
    // be printed as \xC2\x85.
    for (const auto& s : separators) {
        SCOPED_TRACE(s.printed);
        const std::string forged = "x" + std::string(s.character) + fatal;
        const std::string shown = std::string("x") + s.printed + fatal;
        EXPECT_EQ(handle(R"({"type":")" + forged + R"("})").out, "[vocari-engine] unknown message type: " + shown + "\n");
        EXPECT_EQ(handle(R"({"type":"set_input","channel":0,"deviceId":")" + forged + R"("})").out,
                  "[vocari-engine] set_input ch0 -> " + shown + "\n");
        EXPECT_EQ(handle(R"({"type":"set_output","strip":0,"deviceId":")" + forged + R"("})").out,
                  "[vocari-engine] set_output strip0 -> " + shown + "\n");
    }
    fake.takeCalls();
    taken(*sender);
    taken(*other);

    // The cut line gives the full length of the text, so a reader can tell that something is
    // missing and how much was sent.
    const std::string longId(512, 'd');
    EXPECT_EQ(handle(R"({"type":"set_input","channel":2,"deviceId":")" + longId + "\"}").out,
              "[vocari-engine] set_input ch2 -> " + std::string(kEchoLimit, 'd') + "...[cut, 512 bytes]\n");

    // A 1 followed by this many zeros is too large for a double, so the parser rejects it and its
    // message quotes the number. The length must stay under 400 bytes for the 20 MiB number too,
    // and the single line break shows that the error is one line.
    for (const size_t digits : {size_t(100000), size_t(20) << 20}) {
        SCOPED_TRACE(digits);
        const HandledRequest number = handle(R"({"type":"set_volume","channel":1,"value":1)" + std::string(digits, '0') + "}");
        EXPECT_TRUE(startsWith(number.err, "[vocari-engine] JSON parse error: ")) << number.err.substr(0, 300);
        EXPECT_LT(number.err.size(), 400u);
        EXPECT_NE(number.err.find("...[cut, "), std::string::npos);
        EXPECT_EQ(std::count(number.err.begin(), number.err.end(), '\n'), 1);
    }
    EXPECT_EQ(taken(*sender), Frames{});
}

// A frame's bytes that are no UTF-8 reach the console escaped, whatever line
// repeats them; well-formed characters pass as they are.
TEST_F(RequestDispatch, ConsoleLinesStayUtf8WhateverBytesAClientSends) {
    // The byte C3 opens a two-byte character, but a parenthesis cannot continue one. The lone byte
    // is escaped and the parenthesis after it is kept, which gives \xC3( on the console.
    const HandledRequest broken = handle("{\"type\":\"x\xC3(\"}");
    EXPECT_TRUE(startsWith(broken.err, "[vocari-engine] JSON parse error: ")) << broken.err;
    EXPECT_NE(broken.err.find("\\xC3("), std::string::npos) << broken.err;
    EXPECT_EQ(broken.err.find('\xC3'), std::string::npos) << broken.err;

    // The first case holds valid characters of two, three and four bytes. The others hold a stray
    // continuation byte, a cut-off sequence, an overlong form, a surrogate, a value past the last
    // code point, and a byte that UTF-8 never uses. Each bad byte is escaped singly, and the text
    // around it stays.
    const struct {
        std::string type;
        std::string printed;
    } cases[] = {
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
        {"lone \x80 lead \xE2\x82", "lone \\x80 lead \\xE2\\x82"},
        {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong \\xC0\\xAF surrogate \\xED\\xA0\\x80"},
        {"past U+10FFFF \xF4\x90\x80\x80 \xFF", "past U+10FFFF \\xF4\\x90\\x80\\x80 \\xFF"},
    };
    // A request that parses holds only well-formed text, so the printer is given these itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(echoed(c.type), c.printed);
    }
    // The same well-formed character through a whole request shows that the dispatch line leaves
    // it alone as well.
    EXPECT_EQ(handle("{\"type\":\"caf\xC3\xA9\"}").out, "[vocari-engine] unknown message type: caf\xC3\xA9\n");
}

namespace {
// Three zeros give [0,0,0]: two bytes per value and one more, which is what the reserve asks for.
// A count of zero gives an empty array.
std::string zeros(size_t count) {
    std::string text = "[";
    text.reserve(count * 2 + 1);
    for (size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    return text + "]";
}

const std::string kTooLarge = "it holds more than 100000 values; nothing changed\n";
}  // namespace

TEST_F(RequestDispatch, ARequestOfTooManyValuesIsRefusedWithoutBuildingThem) {
    const std::string request = R"({"type":"set_mute","channel":1,"muted":true,"x":)" + zeros(30000000) + "}";
    resetPeakResident();
    // The baseline is taken once the request exists, so the text itself is not part of the growth.
    const long before = peakResidentKb();
    const HandledRequest h = handle(request);  // 60 MB of small values
    const long grown = peakResidentKb() - before;
    EXPECT_EQ(h.out, "[wire] REFUSED set_mute: " + kTooLarge);
    // The request's own text is one copy of the flood; its values must cost little more.
    EXPECT_LT(grown, 100 * 1024) << "kB";
    EXPECT_EQ(fake.takeCalls(), std::vector<std::string>{});
    EXPECT_EQ(taken(*sender), Frames{});
    EXPECT_EQ(taken(*other), Frames{});
}

TEST_F(RequestDispatch, TheValueCountNamesTheTypeWhereverItStands) {
    // The limit is checked from both sides: 99992 zeros and the 8 other values make exactly 100000
    // and are served, while one more zero is refused. The type has to be found even when it
    // follows the flood, and a bare array has none to name.
    struct Case {
        const char* name;
        std::string payload;
        std::string out;
        std::vector<std::string> calls;
    } cases[] = {
        // The four members' names and values, and the array itself, are 8 before the zeros.
        {"just within the limit", R"({"type":"set_mute","channel":1,"muted":true,"x":)" + zeros(100000 - 8) + "}",
         "[vocari-engine] set_mute ch1 -> MUTED\n", {"setMute 1 1"}},
        {"one past the limit", R"({"type":"set_mute","channel":1,"muted":true,"x":)" + zeros(100000 - 7) + "}",
         "[wire] REFUSED set_mute: " + kTooLarge, {}},
        {"the type after the flood", R"({"x":)" + zeros(200000) + R"(,"type":"set_mute","channel":1})",
         "[wire] REFUSED set_mute: " + kTooLarge, {}},
        {"many members", "{" + [] {
             std::string members;
             // Names count as well as values: 60000 members make 120000, past the limit, although
             // neither the names nor the values alone would reach it.
             for (int i = 0; i < 60000; ++i) members += "\"m" + std::to_string(i) + "\":0,";
             return members;
         }() + R"("type":"set_mute"})",
         "[wire] REFUSED set_mute: " + kTooLarge, {}},
        {"a bare array", zeros(200000), "[wire] REFUSED a message: " + kTooLarge, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandledRequest h = handle(c.payload);
        EXPECT_EQ(h.out, c.out);
        EXPECT_EQ(h.err, "");
        // The expected calls are empty for the refused payloads, so a refusal that still muted the
        // channel would be caught here.
        EXPECT_EQ(fake.takeCalls(), c.calls);
        // The frames are taken without a check, just to empty both clients' queues before the next
        // case; the served request broadcasts its change.
        taken(*sender);
        taken(*other);
    }
}

}  // namespace request_dispatch_test
