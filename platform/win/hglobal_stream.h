#pragma once
// Global memory blocks and a stream over one, the way GDI+ saves an image
// into memory.
#include "platform/win/com.h"
#include "platform/win/types.h"

using HGLOBAL = void*;
using ULONG_PTR = uintptr_t;

struct IStream : IUnknown {
    virtual HRESULT Write(const void* data, ULONG bytes, ULONG* written) = 0;

protected:
    ~IStream() = default;
};
extern const IID IID_IStream;

// hGlobal null: the stream makes a growable block of its own.
HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL deleteOnRelease, IStream** stream);
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* hGlobal);
SIZE_T GlobalSize(HGLOBAL block);
void* GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
