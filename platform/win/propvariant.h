#pragma once
// Tagged property values and property keys, as endpoint property stores hand
// them out. A value owns what it points to; PropVariantClear frees it.
#include "platform/win/types.h"

using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_LPWSTR = 31;
constexpr VARTYPE VT_BLOB = 65;
constexpr VARTYPE VT_CLSID = 72;

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        ULONG ulVal;
        LPWSTR pwszVal;
        BLOB blob;
        CLSID* puuid;
    };
};

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
inline bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

void PropVariantInit(PROPVARIANT* pv);
// Frees the owned data (CoTaskMemFree) and leaves the value VT_EMPTY.
HRESULT PropVariantClear(PROPVARIANT* pv);
// Writes {XXXXXXXX-...} with its terminator; returns 39, or 0 when cch is too small.
int StringFromGUID2(const GUID& guid, LPWSTR buf, int cch);
