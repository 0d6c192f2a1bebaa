// The library's exports: the class factory hosts reach through
// DllGetClassObject, whether it may be unloaded, and two entry points that
// only the simulator's tests call (stepping a driver's clock, reading its
// buffers).
#include <atomic>
#include <new>
#include <string>

#include "platform/sim/sim_asio_drivers.h"
#include "platform/sim_asio/sim_asio_driver.h"
#include "platform/sim_asio/sim_asio_registry.h"
#include "platform/win/inproc_server.h"

namespace {

std::atomic<long> liveFactories{0};

// Makes the driver described under the CLSID it was created for.
class SimAsioClassFactory final : public IClassFactory {
public:
    explicit SimAsioClassFactory(const GUID& clsid) : clsid(clsid) { liveFactories.fetch_add(1); }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            AddRef();
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs.fetch_add(1) + 1; }
    ULONG Release() override {
        const ULONG left = refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto setup = findSimAsioDriverByClsid(guidToString(clsid));
        if (!setup) return CLASS_E_CLASSNOTAVAILABLE;
        auto* driver = new (std::nothrow) SimAsioDriver(*setup, clsid);
        if (!driver) return E_OUTOFMEMORY;
        const HRESULT hr = driver->QueryInterface(iid, out);
        driver->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    ~SimAsioClassFactory() { liveFactories.fetch_sub(1); }
    std::atomic<ULONG> refs{1};
    GUID clsid;
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!findSimAsioDriverByClsid(guidToString(clsid))) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) SimAsioClassFactory(clsid);
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

// Drivers keep their callback threads inside this library, so it stays loaded
// for the life of the process.
STDAPI DllCanUnloadNow() { return S_FALSE; }

extern "C" __attribute__((visibility("default"))) long VocariSimAsioStep(const char* name, long switches) {
    SimAsioDriver* driver = simAsioRegistry().acquire(name ? name : "");
    if (!driver) return -1;
    const long made = driver->step(switches);
    driver->Release();
    return made;
}

extern "C" __attribute__((visibility("default"))) void* VocariSimAsioBuffer(const char* name, long index, long half) {
    SimAsioDriver* driver = simAsioRegistry().acquire(name ? name : "");
    if (!driver) return nullptr;
    void* found = driver->buffer(index, half);
    driver->Release();
    return found;
}
