#pragma once
// A tiny HTTP server on 127.0.0.1 for browser tests: serves one page at
// /page.html and records the query of every /result request the page makes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class LocalPageServer {
public:
    LocalPageServer(uint16_t port, std::string page);
    ~LocalPageServer();
    bool listening() const { return listenFd >= 0; }
    // The first reported result (URL-decoded), or empty when none came in time.
    std::string waitForResult(int timeoutMs);
    // Ends the wait with this text in place of a result, unless one came first
    // (the browser that would report is gone).
    void giveUp(const std::string& why);

private:
    void serve();
    void answer(int fd);

    std::string page;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable reported;
    std::string result;
    bool hasResult = false;
    std::thread thread;
};
