/*
 * Turns endpoint notifications from Windows into queue entries and event signals, so the callbacks
 * themselves do no device work. Device changes and format changes use separate queues, each with
 * its own mutex, capacity limit and drop counter. Running out of memory while queuing is caught
 * here, so it does not escape through a COM callback.
 */
#include "engine/devices/notification_client.h"

#include <algorithm>
#include <new>

#include "platform/win/sync.h"

// The client owns a duplicate of the event handle, so the caller may close its own. The shared
// pointers keep the queues alive as long as this object.
NotificationClient::NotificationClient(HANDLE event, std::shared_ptr<FormatQueue> formats,
                                       std::shared_ptr<ChangeQueue> changes)
    : deviceChangeEvent(event ? duplicateHandle(event) : nullptr),
      formatQueue(std::move(formats)),
      changeQueue(std::move(changes)) {}

NotificationClient::~NotificationClient() {
    if (deviceChangeEvent) CloseHandle(deviceChangeEvent);
}

HRESULT NotificationClient::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IMMNotificationClient) {
        AddRef();
        *out = static_cast<IMMNotificationClient*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG NotificationClient::AddRef() { return refs.fetch_add(1) + 1; }

ULONG NotificationClient::Release() {
    // The count is kept in a local because no member may be touched after the delete.
    const ULONG left = refs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT NotificationClient::OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) {
    queueDeviceChange(*this, deviceId, kChangeState, newState, 0, 0);
    return S_OK;
}

HRESULT NotificationClient::OnDeviceAdded(LPCWSTR deviceId) {
    queueDeviceChange(*this, deviceId, kChangeAdded, 0, 0, 0);
    return S_OK;
}

HRESULT NotificationClient::OnDeviceRemoved(LPCWSTR deviceId) {
    queueDeviceChange(*this, deviceId, kChangeRemoved, 0, 0, 0);
    return S_OK;
}

HRESULT NotificationClient::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) {
    queueDeviceChange(*this, defaultDeviceId, kChangeDefault, 0, static_cast<uint32_t>(flow),
                      static_cast<uint32_t>(role));
    return S_OK;
}

HRESULT NotificationClient::OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) {
    // Only the device format is followed; the key's property id must be 0.
    if (formatQueue && key.fmtid == PKEY_AudioEngine_DeviceFormat.fmtid && key.pid == 0)
        queueFormatChange(formatQueue.get(), deviceId);
    return S_OK;
}

void queueDeviceChange(NotificationClient& client, LPCWSTR endpointId, uint32_t kind, uint32_t newState,
                       uint32_t flow, uint32_t role) {
    if (ChangeQueue* queue = client.changeQueue.get()) {
        try {
            // The id is copied before the lock is taken, which keeps that allocation out of the
            // locked section. A null id is stored as an empty string.
            DeviceChange change{kind, endpointId ? WideString(endpointId) : WideString(), newState, flow, role};
            std::lock_guard<std::mutex> lock(queue->mutex);
            // When the queue is full the newest change is dropped and the older ones keep their
            // order.
            if (queue->pendingChanges.size() >= kChangeQueueCapacity) {
                ++queue->changesDropped;
            } else {
                try {
                    queue->pendingChanges.push_back(std::move(change));
                } catch (const std::bad_alloc&) {
                    ++queue->changesDropped;
                }
            }
        } catch (const std::bad_alloc&) {
            // The id could not be copied: this notice is lost, the event still wakes the worker.
        }
    }
    // Signalled even when the change was dropped or there is no queue, and after the queue's lock
    // is released.
    if (client.deviceChangeEvent) SetEvent(client.deviceChangeEvent);
}

void queueFormatChange(FormatQueue* queue, LPCWSTR endpointId) {
    if (!queue || !endpointId) return;
    WideString id;
    bool copied = true;
    try {
        id = endpointId;
    } catch (const std::bad_alloc&) {
        copied = false;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto& pending = queue->pendingFormatIds;
    // An id already waiting is not added again, so repeated changes to one endpoint take one slot.
    // If the copy failed, nothing is queued and the drop counter stays unchanged.
    if (copied && std::find(pending.begin(), pending.end(), id) == pending.end()) {
        if (pending.size() >= kChangeQueueCapacity) {
            ++queue->formatDropped;
        } else {
            try {
                pending.push_back(std::move(id));
            } catch (const std::bad_alloc&) {
                ++queue->formatDropped;
            }
        }
    }
    // Signalled for duplicates and drops too, here while the lock is still held.
    if (queue->formatChangeEvent) SetEvent(queue->formatChangeEvent);
}
