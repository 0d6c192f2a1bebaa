#pragma once
// A symbolic link that a thread of its own keeps pointing at a file and at a
// FIFO by turns, as fast as it can: a path that is a regular file when it is
// checked and a FIFO when it is opened, or the other way round.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class SwitchingLink {
public:
    // The link, the FIFO and the link's spare name are made in `folder`.
    SwitchingLink(const std::string& folder, const std::string& name, const std::string& target);
    ~SwitchingLink();
    SwitchingLink(const SwitchingLink&) = delete;
    SwitchingLink& operator=(const SwitchingLink&) = delete;

    const std::string& path() const { return link; }
    // How many times the link has been switched so far.
    uint64_t switches() const { return switched.load(); }
    // Runs `reads` on a thread of its own while the link switches; false when
    // they were still running after `guard` (a hang, not a judgement of speed):
    // the switching then stops on the file and every reader caught in the
    // FIFO's open is let go by a writer that comes and goes.
    bool readsFinish(const std::function<void()>& reads, std::chrono::seconds guard = std::chrono::seconds(20));
    void stop();

private:
    void run();
    void letGoReadersOfTheFifo();

    std::string link, spare, target, fifo;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> switched{0};
    std::thread switcher;
};
