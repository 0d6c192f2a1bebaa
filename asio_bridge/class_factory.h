#pragma once
// The class factory hosts get from DllGetClassObject; it makes drivers.
#include <atomic>

#include "platform/win/com.h"

class VocariClassFactory final : public IClassFactory {
public:
    VocariClassFactory();

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT LockServer(BOOL lock) override;

private:
    ~VocariClassFactory();
    std::atomic<ULONG> refs{1};
};
