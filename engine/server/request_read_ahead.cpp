#include "engine/server/request_read_ahead.h"

#include <optional>
#include <utility>

#include "platform/win/thread_start.h"

namespace {
// Enough for every request a client sends in a burst; a client further ahead
// than this is read as its requests are handled, as if it had none read ahead.
constexpr size_t kMostRequestsAhead = 64;
constexpr size_t kMostBytesAhead = 256 * 1024;
}  // namespace

RequestReadAhead::RequestReadAhead(Handle handle, std::function<void()> wakeReader)
    : handle(std::move(handle)), wakeReader(std::move(wakeReader)) {
    handler = startThread(&RequestReadAhead::handleInOrder, this);
}

RequestReadAhead::~RequestReadAhead() {
    if (!handler.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        noMoreReads = true;
    }
    changed.notify_all();
    handler.join();
}

bool RequestReadAhead::awaitRoom() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] {
        return sessionEnded || (unhandled.size() < kMostRequestsAhead && unhandledBytes < kMostBytesAhead);
    });
    return !sessionEnded;
}

void RequestReadAhead::push(std::string text, int64_t arrived) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (sessionEnded) return;
        unhandledBytes += text.size();
        unhandled.push_back({std::move(text), arrived});
    }
    changed.notify_all();
}

void RequestReadAhead::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        noMoreReads = true;
    }
    changed.notify_all();
    handler.join();
    if (failure) std::rethrow_exception(failure);
}

std::optional<RequestReadAhead::Read> RequestReadAhead::takeNext() {
    std::optional<Read> next;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !unhandled.empty() || noMoreReads; });
        if (unhandled.empty()) return next;
        next = std::move(unhandled.front());
        unhandled.pop_front();
        unhandledBytes -= next->text.size();
    }
    changed.notify_all();
    return next;
}

void RequestReadAhead::endSession() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        sessionEnded = true;
        unhandled.clear();
        unhandledBytes = 0;
    }
    changed.notify_all();
    wakeReader();
}

void RequestReadAhead::handleInOrder() {
    // A new request each turn: one kept from the turn before would keep its
    // text's buffer, however large, for as long as the client stays.
    while (std::optional<Read> next = takeNext()) {
        bool ends = true;
        try {
            ends = handle(next->text, next->arrived);
        } catch (...) {
            failure = std::current_exception();
        }
        if (ends) {
            endSession();
            return;
        }
    }
}
