/*
 * Queues notices and runs them one at a time against the registered clients on a single worker
 * thread, which the first add starts. One mutex guards the client list, the queue and both flags.
 * It is released while clients are called, so a callback may itself call add, remove or post.
 */
#include "platform/sim/notification_hub.h"

#include <algorithm>

#include "platform/win/thread_start.h"

NotificationHub::~NotificationHub() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    // The last reference may go away inside a notification, on the hub's own thread.
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) worker.detach();
        else worker.join();
    }
    for (auto* c : clients) c->Release();
}

HRESULT NotificationHub::add(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex);
    client->AddRef();
    clients.push_back(client);
    if (!worker.joinable()) worker = startThread([this] { run(); });
    return S_OK;
}

HRESULT NotificationHub::remove(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(clients.begin(), clients.end(), client);
    if (it == clients.end()) return E_NOT_FOUND;
    clients.erase(it);
    client->Release();
    return S_OK;
}

void NotificationHub::post(Notice notice) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With nobody registered the notice is dropped, not kept for a client added later.
        if (clients.empty()) return;
        queue.push_back(std::move(notice));
    }
    wake.notify_all();
}

void NotificationHub::waitDelivered() {
    std::unique_lock<std::mutex> lock(mutex);
    // An empty queue is not enough: the last notice leaves it before its clients are called, and
    // delivering covers that gap. Called from inside a notice, this would wait for that very
    // notice to end.
    delivered.wait(lock, [&] { return stopping || (queue.empty() && !delivering); });
}

void NotificationHub::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) break;
        Notice notice = std::move(queue.front());
        queue.pop_front();
        // A snapshot with references of its own: a client removed during the delivery stays alive
        // until its call returns, and may still get this notice.
        std::vector<IMMNotificationClient*> targets = clients;
        for (auto* c : targets) c->AddRef();
        delivering = true;
        lock.unlock();
        for (auto* c : targets) {
            notice(c);
            c->Release();
        }
        lock.lock();
        delivering = false;
        delivered.notify_all();
    }
    delivered.notify_all();
}
