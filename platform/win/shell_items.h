#pragma once
// Shell file information (the icon the shell shows for a file) and shell items
// in known folders (the Apps folder's names of packaged applications).
#include "platform/win/com.h"
#include "platform/win/types.h"

struct HICON__;
using HICON = HICON__*;
using DWORD_PTR = uintptr_t;

struct SHFILEINFOW {
    HICON hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[260];
    WCHAR szTypeName[80];
};

constexpr UINT SHGFI_ICON = 0x100;
constexpr UINT SHGFI_LARGEICON = 0x0;

// With SHGFI_ICON: non-zero and info->hIcon set (destroy it with DestroyIcon);
// 0 when the file has no icon.
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD fileAttributes, SHFILEINFOW* info, UINT infoSize, UINT flags);
BOOL DestroyIcon(HICON icon);

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;
extern const KNOWNFOLDERID FOLDERID_AppsFolder;

enum SIGDN : uint32_t { SIGDN_NORMALDISPLAY = 0 };

struct IShellItem : IUnknown {
    // The name is allocated with CoTaskMemAlloc; the caller frees it.
    virtual HRESULT GetDisplayName(SIGDN form, LPWSTR* name) = 0;

protected:
    ~IShellItem() = default;
};
extern const IID IID_IShellItem;

constexpr DWORD KF_FLAG_DEFAULT = 0;
// The simulated Apps folder holds one item per application model id of a
// simulated application, named by its "appsFolderName" (HRESULT of error 2
// for any other id).
HRESULT SHCreateItemInKnownFolder(REFKNOWNFOLDERID folder, DWORD flags, LPCWSTR item, REFIID iid, void** out);
