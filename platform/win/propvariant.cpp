/*
 * Releases property values by their tag through the COM task allocator and writes a GUID as wide
 * text, refusing a buffer that cannot hold the terminator too.
 */
#include "platform/win/propvariant.h"

#include <cstring>

#include "platform/win/com.h"

void PropVariantInit(PROPVARIANT* pv) {
    if (pv) std::memset(pv, 0, sizeof *pv);
}

HRESULT PropVariantClear(PROPVARIANT* pv) {
    if (!pv) return S_OK;
    switch (pv->vt) {
        case VT_LPWSTR: CoTaskMemFree(pv->pwszVal); break;
        case VT_BLOB: CoTaskMemFree(pv->blob.pBlobData); break;
        case VT_CLSID: CoTaskMemFree(pv->puuid); break;
        default: break;
    }
    // Zeroing also sets the tag to VT_EMPTY, so a second clear finds nothing to free.
    PropVariantInit(pv);
    return S_OK;
}

int StringFromGUID2(const GUID& guid, LPWSTR buf, int cch) {
    std::string text = guidToString(guid);
    if (!buf || cch < static_cast<int>(text.size()) + 1) return 0;
    for (size_t i = 0; i < text.size(); ++i) buf[i] = static_cast<WCHAR>(text[i]);
    buf[text.size()] = 0;
    return static_cast<int>(text.size()) + 1;
}
