// The kept plugin list a client gives back: it is held and repeated in every
// plugin list sent to any client, so each text in it and the entries of its
// lists are bounded; and its paths reach the console only as lines of their own.
#include <sstream>

#include "engine/server/client_text_bounds.h"
#include "tests/server/dispatch_fixture.h"

namespace plugin_list_messages_test {

namespace {
using Frames = std::vector<std::string>;
using PluginListMessages = DispatchFixture;

std::string restoreRequest(const std::string& list) {
    return nlohmann::json{{"type", "plugins_restore"}, {"state", list}}.dump();
}

// Within the request's 8 MiB, as many blocked files as tiny entries fit.
std::string tinyEntriesList() {
    std::string list = R"({"version":4,"blocked":[)";
    for (int i = 0; i < 447352; ++i) list += (i ? R"(,{"path":"/)" : R"({"path":"/)") + std::to_string(i) + "\"}";
    return list + "]}";
}
}  // namespace

TEST_F(PluginListMessages, AListPastItsBoundsIsRefusedAndNeverRepeated) {
    const std::string longText(kMaxPathBytes + 1, 'Z');
    const struct {
        std::string list;
        std::string reason;
    } cases[] = {
        {R"({"version":4,"plugins":[{"path":")" + longText + "\"}]}",
         "plugins[0].path is longer than 98301 bytes"},
        {R"({"version":4,"plugins":[{"path":"/a","name":")" + longText + "\"}]}",
         "plugins[0].name is longer than 98301 bytes"},
        {R"({"version":2,"blocked":[{"path":")" + longText + R"(","verdict":"timed-out"}]})",
         "blocked[0].path is longer than 98301 bytes"},
        {R"({"version":4,"files":[{"path":")" + longText + "\"}]}", "files[0].path is longer than 98301 bytes"},
        {R"({"version":4,"plugins":[)" + std::string(kMaxKeptListBytes, ' ') + "]}",
         "state is longer than 8388608 bytes"},
        {tinyEntriesList(), "blocked holds more than 10000 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const HandledRequest h = handle(restoreRequest(c.list));
        EXPECT_EQ(h.out, "[wire] REFUSED plugins_restore: " + c.reason + "; nothing changed\n");
        Frames replies = taken(*sender);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_NE(replies[0].find(R"("message":"The request was refused: )" + c.reason + R"(. Nothing changed.")"),
                  std::string::npos);
        handle(R"({"type":"plugins_list"})");
        replies.push_back(taken(*sender).at(0));
        for (const std::string& reply : replies) EXPECT_LT(reply.size(), size_t(4096)) << reply.substr(0, 300);
        EXPECT_EQ(taken(*other), Frames{});
    }
}

// A list kept before the scan's 20 s limit retries its timed-out files, one
// console line each: a line break inside a path stays inside its line.
TEST_F(PluginListMessages, ARetriedPathCannotForgeAnEngineLine) {
    const std::string forged = "/p\n[AudioEngine] Persona ch0 ENABLED dsp";
    const HandledRequest h = handle(restoreRequest(
        nlohmann::json{{"version", 2}, {"blocked", {{{"path", forged}, {"verdict", "timed-out"}}}}}.dump()));
    EXPECT_EQ(h.out,
              "[vocari-engine] plugin retried after the update (it was timed out under the old 20 s limit): "
              "/p\\n[AudioEngine] Persona ch0 ENABLED dsp\n");
    std::istringstream lines(h.out);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("[AudioEngine]", 0), 0u) << line;
    EXPECT_NE(taken(*sender).at(0).find(R"("type":"plugins_list")"), std::string::npos);
}

}  // namespace plugin_list_messages_test
