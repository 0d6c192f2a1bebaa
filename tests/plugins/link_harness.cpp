#include "tests/plugins/link_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/win/sync.h"

extern char** environ;

std::string fixturePlugin(const std::string& name) {
    std::string bundle = VOCARI_FIXTURE_DIR;
    bundle += '/';
    bundle += name;
    bundle += ".vst3";
    return bundle;
}

LinkHarness::LinkHarness(uint32_t maxBlock, uint32_t channels, uint32_t sampleRate, bool segment) {
    link.create(maxBlock, channels, sampleRate, segment);
}

LinkHarness::~LinkHarness() {
    if (child && link.header) {
        linkStore(link.header->stop, 1u);
        SetEvent(link.event);
        child->wait(std::chrono::seconds(10));
    }
}

void LinkHarness::startPlugin(const std::string& ref, std::map<std::string, std::string> env) {
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{builtProgram("vocari-engine"), "--run-plugin", ref, link.mainName, link.eventName},
        std::move(env));
}

void LinkHarness::startSegment(const std::vector<vocari::SegmentNodeDesc>& descs,
                               std::map<std::string, std::string> env) {
    writeSegmentDescs(*link.segment, descs);
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{builtProgram("vocari-engine"), "--run-segment", link.mainName, link.eventName},
        std::move(env));
}

bool LinkHarness::waitLoaded() {
    return waitUntil([this] { return linkLoad(link.header->loaded) == 1 || kill(child->pid(), 0) != 0; },
                     std::chrono::seconds(30)) &&
           linkLoad(link.header->loaded) == 1;
}

bool LinkHarness::roundTrip(const std::vector<float>& in, uint32_t frames, uint32_t channels,
                            std::vector<float>& out) {
    const uint64_t s = ++seq;
    LinkHeader& h = *link.header;
    std::memcpy(linkInputSlot(&h, s), in.data(), sizeof(float) * frames * channels);
    linkStore(h.inFrames[s & 3], frames);
    linkStore(h.inChannels[s & 3], channels);
    linkStore(h.inputSeq, s);
    SetEvent(link.event);
    if (!waitUntil([&] { return linkLoad(h.outputSeq) >= s; }, std::chrono::seconds(5))) return false;
    const uint32_t n = linkLoad(h.outFrames[s & 3]) * linkLoad(h.outChannels[s & 3]);
    const float* from = linkOutputSlot(&h, s);
    out.assign(from, from + n);
    return true;
}

int LinkHarness::stop() {
    linkStore(link.header->stop, 1u);
    SetEvent(link.event);
    if (!child->wait(std::chrono::seconds(10))) return -1;
    return child->exitCode();
}

namespace {
// Private servers take numbers from here up, never :0. A program that finds no
// DISPLAY (JUCE, in a plugin's own copy of it) falls back to :0.0; a test's
// server there would be found by another test's scan child, and ending it
// would end that child (Xlib exits a process whose connection breaks).
constexpr int kFirstPrivateDisplay = 100;
constexpr int kPrivateDisplays = 900;

// Starts Xvfb on `number`; its pid and true once it accepts connections.
bool startXvfb(int number, pid_t& spawned) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    const std::string display = ":" + std::to_string(number);
    // -noreset: by default the server resets when its last client leaves, and
    // a child that connects during that reset can wait forever for its reply.
    const char* argv[] = {"Xvfb",        display.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
                          "1280x1024x24", "-nolisten",    "tcp",        "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int failed = posix_spawnp(&spawned, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (failed) {
        close(fds[0]);
        return false;
    }
    // Xvfb writes the number once it accepts connections, and nothing when
    // the number is taken.
    std::string written;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') written += c;
    close(fds[0]);
    if (written == std::to_string(number)) return true;
    kill(spawned, SIGTERM);
    waitpid(spawned, nullptr, 0);
    return false;
}
}  // namespace

PrivateDisplay::PrivateDisplay() {
    const int first = int(getpid() % kPrivateDisplays);
    for (int tried = 0; tried < 64; ++tried) {
        const int number = kFirstPrivateDisplay + (first + tried) % kPrivateDisplays;
        pid_t spawned = -1;
        if (!startXvfb(number, spawned)) continue;
        pid = spawned;
        display = ":" + std::to_string(number);
        return;
    }
}

PrivateDisplay::~PrivateDisplay() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}
