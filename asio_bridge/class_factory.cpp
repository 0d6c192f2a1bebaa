/*
 * Makes drivers for hosts and counts itself as a live object from construction to destruction,
 * which keeps DllCanUnloadNow from agreeing to an unload meanwhile. The reference count starts at
 * one for the creator, who must release it after QueryInterface has given the host its own.
 */
#include "asio_bridge/class_factory.h"

#include <new>

#include "asio_bridge/module_counts.h"
#include "asio_bridge/vocari_asio_driver.h"

VocariClassFactory::VocariClassFactory() { g_objectCount.fetch_add(1); }

VocariClassFactory::~VocariClassFactory() { g_objectCount.fetch_sub(1); }

HRESULT VocariClassFactory::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG VocariClassFactory::AddRef() { return refs.fetch_add(1) + 1; }

ULONG VocariClassFactory::Release() {
    // The count is kept in a local because the object may be gone by the return.
    ULONG left = refs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT VocariClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* driver = new (std::nothrow) VocariAsioDriver;
    if (!driver) return E_OUTOFMEMORY;
    HRESULT hr = driver->QueryInterface(iid, out);
    // An interface the driver does not answer leaves this the last reference.
    driver->Release();
    return hr;
}

HRESULT VocariClassFactory::LockServer(BOOL lock) {
    if (lock) g_lockCount.fetch_add(1);
    else g_lockCount.fetch_sub(1);
    return S_OK;
}
