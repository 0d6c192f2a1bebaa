#pragma once
// Kernel-streaming topology as the virtual endpoint matching walks it: an
// endpoint's topology, its connector 0, the filter connector it is connected
// to, that filter's topology and the device ids its connectors lead to.
#include "platform/win/com.h"

struct IPart;
struct IDeviceTopology;

struct IConnector : IUnknown {
    virtual HRESULT IsConnected(BOOL* connected) = 0;
    virtual HRESULT GetConnectedTo(IConnector** to) = 0;
    // The id of the device the connected connector belongs to (CoTaskMemAlloc'd).
    virtual HRESULT GetDeviceIdConnectedTo(LPWSTR* deviceId) = 0;

protected:
    ~IConnector() = default;
};

struct IPart : IUnknown {
    virtual HRESULT GetTopologyObject(IDeviceTopology** topology) = 0;

protected:
    ~IPart() = default;
};

struct IDeviceTopology : IUnknown {
    virtual HRESULT GetConnectorCount(UINT* count) = 0;
    virtual HRESULT GetConnector(UINT index, IConnector** connector) = 0;
    virtual HRESULT GetDeviceId(LPWSTR* deviceId) = 0;

protected:
    ~IDeviceTopology() = default;
};

extern const IID IID_IDeviceTopology;
extern const IID IID_IConnector;
extern const IID IID_IPart;

