#pragma once
// A client's requests, read as they come and handled one after another on a
// thread of their own. A request that waits (an edit for its rack, an answer
// paced to a full outbox) then holds neither the reading of the client's next
// requests nor their arrival, from which the bounds of their answers count.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class RequestReadAhead {
public:
    // Handles one request's text, read at `arrived` (the performance counter);
    // true when the session ends after it.
    using Handle = std::function<bool(std::string& text, int64_t arrived)>;

    // `wakeReader` cuts short a read the reading thread may be blocked in,
    // once a request ended the session.
    RequestReadAhead(Handle handle, std::function<void()> wakeReader);
    // Handles what was read first, as finish() does, but keeps a failure to itself.
    ~RequestReadAhead();
    RequestReadAhead(const RequestReadAhead&) = delete;
    RequestReadAhead& operator=(const RequestReadAhead&) = delete;

    // On the reading thread, before each read: waits while as much as the
    // read-ahead holds is unhandled; false once a request ended the session.
    bool awaitRoom();
    void push(std::string text, int64_t arrived);
    // After the last read: every request read is handled (up to one that
    // ended the session), and a request's failure is thrown here.
    void finish();

private:
    struct Read {
        std::string text;
        int64_t arrived = 0;
    };
    void handleInOrder();
    std::optional<Read> takeNext();
    void endSession();

    Handle handle;
    std::function<void()> wakeReader;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Read> unhandled;  // under mutex, as are the three below
    size_t unhandledBytes = 0;
    bool noMoreReads = false;
    bool sessionEnded = false;
    std::exception_ptr failure;  // set before the handler thread ends
    std::thread handler;
};
