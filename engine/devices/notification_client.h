#pragma once
// The change monitor's endpoint-notification client. Notices arrive on the
// system's threads: they only append to a bounded queue under its mutex and
// signal the worker, never call into the endpoint API, never block on it.
#include <memory>

#include "engine/devices/device_change.h"
#include "platform/win/com.h"
#include "platform/win/mmdevice.h"

class NotificationClient final : public IMMNotificationClient {
public:
    // Takes its own reference to the event, so a notice delivered while the
    // monitor stops still finds a live object. Either queue may be null.
    NotificationClient(HANDLE deviceChangeEvent, std::shared_ptr<FormatQueue> formatQueue,
                       std::shared_ptr<ChangeQueue> changeQueue);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) override;
    HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

    HANDLE const deviceChangeEvent;
    const std::shared_ptr<FormatQueue> formatQueue;
    const std::shared_ptr<ChangeQueue> changeQueue;

private:
    ~NotificationClient();
    std::atomic<ULONG> refs{1};
};

// Appends one device notice (or counts it when the queue is full) and signals the worker.
void queueDeviceChange(NotificationClient& client, LPCWSTR endpointId, uint32_t kind, uint32_t newState,
                       uint32_t flow, uint32_t role);
// Queues an endpoint whose device format changed, once however often it changes before a drain.
void queueFormatChange(FormatQueue* queue, LPCWSTR endpointId);
