#include "tests/support/switching_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

SwitchingLink::SwitchingLink(const std::string& folder, const std::string& name, const std::string& file)
    : link(folder + "/" + name),
      spare(folder + "/" + name + ".next"),
      target(file),
      fifo(folder + "/" + name + ".fifo") {
    ::mkfifo(fifo.c_str(), 0600);
    ::symlink(target.c_str(), link.c_str());
    switcher = std::thread([this] { run(); });
}

SwitchingLink::~SwitchingLink() { stop(); }

void SwitchingLink::run() {
    // rename() replaces the link in one step: the path always names one of the two.
    for (bool toFifo = true; !stopping.load(); toFifo = !toFifo) {
        ::unlink(spare.c_str());
        ::symlink((toFifo ? fifo : target).c_str(), spare.c_str());
        ::rename(spare.c_str(), link.c_str());
        switched.fetch_add(1);
    }
    ::unlink(spare.c_str());
    ::symlink(target.c_str(), spare.c_str());
    ::rename(spare.c_str(), link.c_str());
}

void SwitchingLink::stop() {
    stopping.store(true);
    if (switcher.joinable()) switcher.join();
}

bool SwitchingLink::readsFinish(const std::function<void()>& reads, std::chrono::seconds guard) {
    auto done = std::async(std::launch::async, reads);
    if (done.wait_for(guard) == std::future_status::ready) return true;
    stop();
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) letGoReadersOfTheFifo();
    return false;
}

void SwitchingLink::letGoReadersOfTheFifo() {
    // A writer's open that does not wait succeeds only while a reader has the FIFO open.
    for (int fd; (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0;) ::close(fd);
}
