// The mixer, input and output requests against a fake engine: what reaches
// the engine, what every client receives, and what the console shows.
#include "tests/server/dispatch_fixture.h"

namespace mixer_messages_test {

namespace {
using Calls = std::vector<std::string>;
using Frames = std::vector<std::string>;

// The expected frame has "type" before "change", while the members inside a change are sorted by
// name. The comparison is on exact text, so the cases below must be written in that order.
std::string changed(const std::string& change) { return R"({"type":"state_changed","change":)" + change + "}"; }

// One request and the reason it is refused for. The test adds the "[wire] REFUSED " in front and
// the "; nothing changed" behind, so the line here is only the middle part.
struct RefusalCase {
    const char* request;
    const char* line;
};

// Each request is refused at one field: one line, nothing sent, no engine call.
const RefusalCase kRefusals[] = {
    {R"({"type":"set_mute","channel":7})", "set_mute: channel 7 is outside 0 to 6"},
    {R"({"type":"set_mute","channel":7.0})", "set_mute: channel 7 is outside 0 to 6"},
    {R"({"type":"set_mute","channel":2.5})", "set_mute: channel 2.5 is not a whole number"},
    {R"({"type":"set_mute","channel":1e2})", "set_mute: channel 100 is outside 0 to 6"},
    {R"({"type":"set_mute","channel":null})", "set_mute: channel is a JSON null, not an integer"},
    {R"({"type":"set_mute","channel":"3"})", "set_mute: channel is a JSON string, not an integer"},
    {R"({"type":"set_mute","channel":18446744073709551615})",
     "set_mute: channel 18446744073709551615 is outside 0 to 6"},
    {R"({"type":"set_mute","channel":1e20})", "set_mute: channel 1e+20 is outside 0 to 6"},
    {R"({"type":"set_mute","channel":-3})", "set_mute: channel -3 is outside 0 to 6"},
    {R"({"type":"set_mute","muted":true})", "set_mute: channel is missing"},
    {R"({"type":"set_mute","channel":2,"muted":1})", "set_mute: muted is a JSON number, not true or false"},
    {R"({"type":"set_volume","channel":2,"value":1e39})", "set_volume: value 1e+39 is outside the range of a float"},
    {R"({"type":"set_volume","channel":2,"value":true})", "set_volume: value is a JSON boolean, not a number"},
    {R"({"type":"set_route","channel":0,"strip":12})", "set_route: strip 12 is outside 0 to 11"},
    {R"({"type":"set_bus_align","bus":6})", "set_bus_align: bus 6 is outside 0 to 5"},
    {R"({"type":"set_voice_channels","mask":128})", "set_voice_channels: mask 128 is outside 0 to 127"},
    {R"({"type":"set_input","channel":0,"vocariSourceId":6})", "set_input: vocariSourceId 6 is outside -1 to 5"},
    {R"({"type":"set_input","channel":0,"side":3})", "set_input: side 3 is outside 0 to 2"},
    {R"({"type":"reset_loudness","strip":-2})", "reset_loudness: strip -2 is outside -1 to 11"},
    {R"({"type":"set_channel_offset","channel":1,"value":2147483648})",
     "set_channel_offset: value 2147483648 is outside -2147483648 to 2147483647"},
};

// One request and all it causes: the calls the fake engine records, the change broadcast, and the
// console line. Calls and change are kept apart because they can differ, as when a channel offset
// of 5000 reaches the engine whole but is broadcast as 1000.
struct AcceptCase {
    const char* request;
    // Exact text, with floats in up to nine significant digits, so 0.7 is seen as 0.699999988.
    Calls calls;
    const char* change;  // broadcast to every client; empty when none
    const char* line;    // empty when none
};

// The broadcast has the value in force, not the one asked for: volume 4 becomes 3.981, which is
// 10^(12/20) or +12 dB, a gain of -2 becomes 0, and 1e-60 is 0 as a float. A gain left out counts
// as 1, but the change then shows it. The two mute_cue words fit channel * 4, plus 1 when muted,
// plus 2 for talk, which also holds when talk is left out: 2 * 4 + 3 = 11 and 6 * 4 + 2 = 26. In
// bindBusSource the values are channel, device, loopback, source and side.
const AcceptCase kAccepted[] = {
    {R"({"type":"set_mute","channel":2,"muted":true})", {"setMute 2 1"},
     R"({"channel":2,"muted":true,"type":"set_mute"})", "[vocari-engine] set_mute ch2 -> MUTED\n"},
    {R"({"type":"set_volume","channel":2,"value":4})", {"setVolume 2 3.98107171"},
     R"({"channel":2,"type":"set_volume","value":3.981071710586548})", ""},
    {R"({"type":"set_volume","channel":0,"value":0.7})", {"setVolume 0 0.699999988"},
     R"({"channel":0,"type":"set_volume","value":0.699999988079071})", ""},
    {R"({"type":"set_route_gain","channel":1,"strip":8,"value":-2})", {"setRouteGain 1 8 0"},
     R"({"channel":1,"strip":8,"type":"set_route_gain","value":0.0})", ""},
    {R"({"type":"set_route_gain","channel":1,"strip":8})", {"setRouteGain 1 8 1"},
     R"({"channel":1,"strip":8,"type":"set_route_gain","value":1.0})", ""},
    {R"({"type":"set_output_volume","strip":11,"value":1e-60})", {"setOutputVolume 11 0"},
     R"({"strip":11,"type":"set_output_volume","value":0.0})", ""},
    {R"({"type":"set_channel_offset","channel":3,"value":5000})", {"setChannelOffset 3 5000"},
     R"({"channel":3,"type":"set_channel_offset","value":1000})", ""},
    {R"({"type":"set_channel_offset","channel":3,"value":-3})", {"setChannelOffset 3 -3"},
     R"({"channel":3,"type":"set_channel_offset","value":0})", ""},
    {R"({"type":"set_channel_align","value":true})", {"setChannelAlign 1"},
     R"({"type":"set_channel_align","value":true})", ""},
    {R"({"type":"set_bus_align","bus":3})", {"setBusAlign 3 1"}, R"({"bus":3,"type":"set_bus_align"})", ""},
    {R"({"type":"set_route","channel":6,"strip":0,"enabled":true})", {"setRoute 6 0 1"},
     R"({"channel":6,"enabled":true,"strip":0,"type":"set_route"})", "[vocari-engine] set_route ch6 -> strip0 ON\n"},
    {R"({"type":"set_input_mono","channel":4})", {"setInputMono 4 0"}, R"({"channel":4,"type":"set_input_mono"})",
     "[vocari-engine] set_input_mono ch4 -> stereo\n"},
    {R"({"type":"set_mute_output","strip":7,"muted":true})", {"setOutputMute 7 1"},
     R"({"muted":true,"strip":7,"type":"set_mute_output"})", "[vocari-engine] set_mute_output strip7 -> MUTED\n"},
    {R"({"type":"set_solo","channel":5,"soloed":true})", {"setSolo 5 1"},
     R"({"channel":5,"soloed":true,"type":"set_solo"})", ""},
    {R"({"type":"set_voice_channels","mask":127})", {"setVoiceChannels 127"}, "",
     "[vocari-engine] set_voice_channels 0x7f\n"},
    {R"({"type":"reset_loudness"})", {"resetLoudness -1"}, "", "[vocari-engine] reset_loudness strip-1\n"},
    {R"({"type":"mute_cue","channel":2,"muted":true,"talk":true})", {"muteCueWord 11"}, "", ""},
    {R"({"type":"mute_cue","channel":6,"muted":false})", {"muteCueWord 26"}, "", ""},
    {R"({"type":"set_output","strip":9,"deviceId":"{out-1}"})", {"setOutputDevice 9 {out-1}"}, "",
     "[vocari-engine] set_output strip9 -> {out-1}\n"},
    {R"({"type":"set_input","channel":1,"vocariSourceId":2,"loopback":true,"side":1,"deviceId":"mic"})",
     {"bindBusSource 1 mic 1 2 1"}, "", "[vocari-engine] set_input ch1 -> mic [vocari-source 2] [input 1]\n"},
    {R"({"type":"set_input","channel":0,"loopback":true})", {"bindBusSource 0  1 -1 0"}, "",
     "[vocari-engine] set_input ch0 -> (none) [loopback]\n"},
};

using MixerMessages = DispatchFixture;
}  // namespace

// The cases share one server and one fake engine. takeCalls() and taken() are read after each
// request, so a stray call or frame is blamed on the request that caused it.
TEST_F(MixerMessages, ARefusedFieldPrintsItsReasonSendsNothingAndChangesNothing) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.request);
        const HandledRequest h = handle(c.request);
        EXPECT_EQ(h.out, std::string("[wire] REFUSED ") + c.line + "; nothing changed\n");
        EXPECT_EQ(h.err, "");
        EXPECT_EQ(fake.takeCalls(), Calls{});
        EXPECT_EQ(taken(*sender), Frames{});
        EXPECT_EQ(taken(*other), Frames{});
        // The flag is not reset between cases, so it must stay false through the whole list.
        EXPECT_FALSE(server.mixerDirty.load());
    }
}

TEST_F(MixerMessages, AnAcceptedRequestReachesTheEngineAndEveryClientSeesTheValueInForce) {
    for (const AcceptCase& c : kAccepted) {
        SCOPED_TRACE(c.request);
        // An earlier case may have set the flag, so it is cleared to show what this request alone
        // does.
        server.mixerDirty.store(false);
        const HandledRequest h = handle(c.request);
        EXPECT_EQ(h.out, c.line);
        EXPECT_EQ(h.err, "");
        EXPECT_EQ(fake.takeCalls(), c.calls);
        // An empty change means no broadcast at all. That holds for the voice mask, the loudness
        // reset, the mute cue and the device selections.
        const Frames expected = *c.change ? Frames{changed(c.change)} : Frames{};
        EXPECT_EQ(taken(*sender), expected);
        // The sender gets the same frame as the others, so it too learns of a value that was
        // limited.
        EXPECT_EQ(taken(*other), expected);
        // The mixer is marked dirty exactly when a change was broadcast.
        EXPECT_EQ(server.mixerDirty.load(), *c.change != 0);
    }
}

// Every client is sent the request again: up to 64 KiB as it came, and past
// that only what its handler read, while the change itself is made as always.
TEST_F(MixerMessages, AChangeTooLargeToRepeatWholeIsRepeatedAsItsHandlerReadIt) {
    // Builds a request whose size grows by one byte for each byte of pad, so that the limit can be
    // hit exactly.
    const auto route = [](size_t pad) {
        return R"({"type":"set_route","channel":1,"strip":2,"enabled":true,"pad":")" + std::string(pad, 'p') + "\"}";
    };
    // The same request as it is sent on: members sorted by name, the unknown "pad" included.
    const auto echo = [](size_t pad) {
        return R"({"channel":1,"enabled":true,"pad":")" + std::string(pad, 'p') + R"(","strip":2,"type":"set_route"})";
    };
    // The limit is on the whole frame, so the length of the envelope and of an echo without pad is
    // taken off 65536. This pad gives a frame of exactly 65536 bytes, which is still repeated
    // whole; one byte more drops "pad".
    const size_t fits = 65536 - changed(echo(0)).size();
    // 1 MiB, far past the limit, held in a member that the handlers do not read.
    const std::string big(1 << 20, 'n');
    struct Case {
        std::string request;
        Calls calls;
        std::string change;
    } cases[] = {
        {route(fits), {"setRoute 1 2 1"}, echo(fits)},
        {route(fits + 1), {"setRoute 1 2 1"}, R"({"channel":1,"enabled":true,"strip":2,"type":"set_route"})"},
        {R"({"type":"set_volume","channel":1,"value":0.5,"note":")" + big + "\"}", {"setVolume 1 0.5"},
         R"({"channel":1,"type":"set_volume","value":0.5})"},
        {R"({"type":"set_channel_offset","channel":2,"value":5000,"note":")" + big + "\"}", {"setChannelOffset 2 5000"},
         R"({"channel":2,"type":"set_channel_offset","value":1000})"},
        {R"({"channel":3,"note":")" + big + R"(","type":"set_solo","soloed":true})", {"setSolo 3 1"},
         R"({"channel":3,"soloed":true,"type":"set_solo"})"},
    };
    // The engine call is the same on both sides of the limit; only the repeated frame shrinks. The
    // shortened frame still has the value in force, 1000 for an offset of 5000, and the last case
    // has its type after the big member.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        const HandledRequest h = handle(c.request);
        EXPECT_EQ(h.err, "");
        EXPECT_EQ(fake.takeCalls(), c.calls);
        EXPECT_EQ(taken(*sender), Frames{changed(c.change)});
        EXPECT_EQ(taken(*other), Frames{changed(c.change)});
    }
}

// These requests are well formed and it is the engine that says no, so the sender gets a result
// frame with a code. A field refused earlier gives only a console line.
TEST_F(MixerMessages, AnInputTheEngineRefusesIsAnsweredToTheSenderOnly) {
    for (const auto& [result, code, reason] :
         {std::tuple{2, "input_in_use", "that input is already on another strip"},
          std::tuple{1, "side_not_offered", "a side is offered only on a hardware input"}}) {
        // The fake returns this number from the bind: 2 reads as an input in use, 1 as a side that
        // is not offered.
        fake.bindResult = result;
        const HandledRequest h = handle(R"({"type":"set_input","channel":3,"deviceId":"usb","side":2})");
        EXPECT_EQ(h.out, std::string("[wire] REFUSED set_input: ") + reason + "; nothing changed\n");
        // The sender's channel, device id and side are sent back with the code, so the answer can
        // be matched to its request.
        EXPECT_EQ(taken(*sender),
                  Frames{std::string(R"({"channel":3,"code":")") + code + R"(","deviceId":"usb","message":"The request was refused: )" +
                         reason + R"(. Nothing changed.","ok":false,"side":2,"type":"set_input_result"})"});
        // Other clients get nothing, as nothing changed for them.
        EXPECT_EQ(taken(*other), Frames{});
        // Empties the fake's list of calls, so the next round does not start with this one's.
        fake.takeCalls();
    }
}

// The engine keeps a selected device's id, and per-app routing keeps an
// input's: an id past the bound is refused by name and limit, and nothing of
// it reaches the engine, a client or the console.
TEST_F(MixerMessages, ADeviceIdPastItsBoundIsRefusedBeforeTheEngine) {
    // The head comes without its closing brace; this adds the device id as the last member and
    // closes the object.
    const auto withId = [](const std::string& head, size_t bytes) {
        return head + R"(,"deviceId":")" + std::string(bytes, 'd') + "\"}";
    };
    const std::string inputHead = R"({"type":"set_input","channel":2)";
    const std::string outputHead = R"({"type":"set_output","strip":3)";
    struct Case {
        std::string request;
        std::string line;
    } cases[] = {
        {withId(inputHead, 513), "[wire] REFUSED set_input: deviceId is longer than 512 bytes; nothing changed\n"},
        {withId(inputHead, 20 << 20), "[wire] REFUSED set_input: deviceId is longer than 512 bytes; nothing changed\n"},
        {withId(outputHead, 513), "[wire] REFUSED set_output: deviceId is longer than 512 bytes; nothing changed\n"},
        {withId(outputHead, 20 << 20),
         "[wire] REFUSED set_output: deviceId is longer than 512 bytes; nothing changed\n"},
    };
    // 513 bytes is one past the bound and 20 << 20 is 20 MiB, so both the edge and a huge id are
    // covered for inputs and outputs. The line names the field and the limit but does not repeat
    // the id.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const HandledRequest h = handle(c.request);
        EXPECT_EQ(h.out, c.line);
        EXPECT_EQ(h.err, "");
        EXPECT_EQ(fake.takeCalls(), Calls{});
        // Even the sender gets no frame here, unlike when the engine itself refuses an input.
        EXPECT_EQ(taken(*sender), Frames{});
        EXPECT_EQ(taken(*other), Frames{});
    }
    // Exactly 512 bytes is still accepted, and the id reaches the engine uncut.
    const std::string longest(512, 'd');
    handle(withId(inputHead, 512));
    handle(withId(outputHead, 512));
    // The input request leaves out loopback, source and side, so the bind gets their defaults: 0,
    // -1 and 0.
    EXPECT_EQ(fake.takeCalls(), (Calls{"bindBusSource 2 " + longest + " 0 -1 0", "setOutputDevice 3 " + longest}));
}

// A device id of the wrong JSON type is not reported like a wrong channel or strip. It ends as a
// parse error on stderr, with no REFUSED line on stdout, and still before any engine call.
TEST_F(MixerMessages, ADeviceIdThatIsNotTextIsAJsonErrorBeforeTheEngine) {
    const HandledRequest h = handle(R"({"type":"set_output","strip":1,"deviceId":5})");
    // rfind() with position 0 only tests whether the text starts this way. What follows the prefix
    // is left open and is printed if the check fails.
    EXPECT_EQ(h.err.rfind("[vocari-engine] JSON parse error: ", 0), 0u) << h.err;
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(fake.takeCalls(), Calls{});
    EXPECT_EQ(taken(*sender), Frames{});
}

// Without an engine control, a mixer request that is otherwise valid is treated like a type nobody
// handles: one console line and no frame to the other client.
TEST_F(MixerMessages, WithoutAnEngineMixerTypesAreUnknown) {
    // The pointer is cleared before the request is handled, as the handling depends on it.
    server.control = nullptr;
    const HandledRequest h = handle(R"({"type":"set_mute","channel":2,"muted":true})");
    EXPECT_EQ(h.out, "[vocari-engine] unknown message type: set_mute\n");
    EXPECT_EQ(taken(*other), Frames{});
}

}  // namespace mixer_messages_test
