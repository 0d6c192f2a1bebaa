// The shell calls of platform/win/shell_items.h: icons of the simulated
// executables and the Apps folder's items for packaged applications.
#include <cstring>

#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_icon.h"
#include "platform/sim/sim_text.h"
#include "platform/win/shell_items.h"
#include "platform/win/text.h"

const KNOWNFOLDERID FOLDERID_AppsFolder = {0x1e87508d, 0x89c2, 0x42f0, {0x8a, 0x7e, 0x64, 0x5a, 0x0f, 0x50, 0xca, 0x58}};
const IID IID_IShellItem = {0x43826d1e, 0xe718, 0x42ee, {0xbc, 0x55, 0xa1, 0xe2, 0x61, 0xc3, 0x7b, 0xfe}};

namespace {

class AppsFolderItem final : public ComObject<IShellItem> {
public:
    explicit AppsFolderItem(std::string n) : name(std::move(n)) {}
    // A successful query adds a reference that the caller must release; an unknown interface
    // leaves null in `out`.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IShellItem) {
            *out = static_cast<IShellItem*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The requested name form is ignored, so each SIGDN yields the same text. The caller owns the
    // buffer and frees it with CoTaskMemFree. The extra element holds the terminator: a name of 4
    // units takes 5.
    HRESULT GetDisplayName(SIGDN, LPWSTR* out) override {
        if (!out) return E_POINTER;
        const WideString wide = simWideOf(name);
        auto* text = static_cast<WCHAR*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
        if (!text) return E_OUTOFMEMORY;
        std::memcpy(text, wide.data(), wide.size() * sizeof(WCHAR));
        text[wide.size()] = 0;
        *out = text;
        return S_OK;
    }

private:
    const std::string name;
};

}  // namespace

// Only icon requests are answered; other flags add nothing to the result. `info` is cleared before
// the lookup, so a failed lookup leaves it zeroed.
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD, SHFILEINFOW* info, UINT infoSize, UINT flags) {
    if (!path || !info || infoSize < sizeof(SHFILEINFOW) || !(flags & SHGFI_ICON)) return 0;
    std::memset(info, 0, sizeof *info);
    SimExecutable exe;
    auto* icon = new SimIcon;
    // The icon is allocated before the lookup, so an unknown executable and an unusable colour
    // share one exit that frees it.
    if (!simExecutableOf(simUtf8Of(path), exe) || !makeSimIcon(exe.iconColor, *icon)) {
        delete icon;
        return 0;
    }
    info->hIcon = reinterpret_cast<HICON>(icon);
    return 1;
}

// The handle must be one made by SHGetFileInfoW above, because it is cast back to the SimIcon it
// points to.
BOOL DestroyIcon(HICON icon) {
    if (!icon) return FALSE;
    delete reinterpret_cast<SimIcon*>(icon);
    return TRUE;
}

HRESULT SHCreateItemInKnownFolder(REFKNOWNFOLDERID folder, DWORD, LPCWSTR item, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(folder == FOLDERID_AppsFolder) || !item) return E_INVALIDARG;
    const std::string id = simUtf8Of(item);
    for (const SimApp& app : simApps()) {
        // Ids are compared exactly, case included. An app without a folder name is passed over and
        // ends as file not found.
        if (app.appModelId != id || app.appsFolderName.empty()) continue;
        auto* shellItem = new AppsFolderItem(app.appsFolderName);
        const HRESULT hr = shellItem->QueryInterface(iid, out);
        // QueryInterface has already added the caller's reference, so the one from creation is
        // dropped here; after a refused interface nothing else holds the item.
        shellItem->Release();
        return hr;
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
