#pragma once
// COM-style objects: reference-counted interfaces with QueryInterface, per-thread
// apartments, and class creation. Built-in classes of the simulated machine
// register a factory here; in-process servers registered in the registry are
// reached through the hook that the in-process server loader installs.
#include <atomic>
#include <functional>
#include <string>

#include "platform/win/types.h"

constexpr HRESULT RPC_E_CHANGED_MODE = hresultOf(0x80010106u);
constexpr HRESULT CO_E_NOTINITIALIZED = hresultOf(0x800401F0u);
constexpr HRESULT REGDB_E_CLASSNOTREG = hresultOf(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = hresultOf(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hresultOf(0x80040111u);

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;

HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);
void* CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(void* p);

// A built-in class of the simulated machine: creates an object answering iid.
using BuiltinClassFactory = std::function<HRESULT(REFIID iid, void** out)>;
void registerBuiltinClass(const CLSID& clsid, BuiltinClassFactory factory);
// Where classes other than the built-in ones are looked up (in-process servers).
using ClassLookupHook = std::function<HRESULT(REFCLSID clsid, REFIID iid, void** out)>;
void setClassLookupHook(ClassLookupHook hook);

// A GUID as Windows writes it: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
std::string guidToString(const GUID& g);
bool guidFromString(const std::string& text, GUID& out);

// Reference counting and QueryInterface for a class implementing one or more
// interfaces: derive from ComObject<Derived, I1, I2...>.
template <typename... Interfaces>
class ComObject : public Interfaces... {
public:
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        ULONG left = --refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> refs{1};
};

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; CO_E_CLASSSTRING for anything else.
constexpr HRESULT CO_E_CLASSSTRING = hresultOf(0x800401F3u);
HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid);
