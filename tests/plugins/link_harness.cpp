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

PrivateDisplay::PrivateDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    // -noreset: by default the server resets when its last client leaves, and
    // a child that connects during that reset can wait forever for its reply.
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                          "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t spawned = -1;
    const int failed = posix_spawnp(&spawned, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (failed) {
        close(fds[0]);
        return;
    }
    pid = spawned;
    // Xvfb writes the display number it chose once it accepts connections.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}
