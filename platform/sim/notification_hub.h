#pragma once
// Delivers endpoint notifications to registered clients on a thread of the
// simulated machine, never on the thread that caused the change, in the order
// the changes happened.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/mmdevice.h"

class NotificationHub {
public:
    NotificationHub() = default;
    ~NotificationHub();
    NotificationHub(const NotificationHub&) = delete;
    NotificationHub& operator=(const NotificationHub&) = delete;

    HRESULT add(IMMNotificationClient* client);
    HRESULT remove(IMMNotificationClient* client);
    using Notice = std::function<void(IMMNotificationClient*)>;
    void post(Notice notice);
    // Returns once every notice posted before the call has reached every
    // client: a test's changes have all been told before it moves a clock.
    void waitDelivered();

private:
    void run();
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable delivered;
    std::vector<IMMNotificationClient*> clients;
    std::deque<Notice> queue;
    std::thread worker;
    bool delivering = false;
    bool stopping = false;
};
