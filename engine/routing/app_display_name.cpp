/*
 * Finds a readable name for an application, from its executable or from its Apps folder entry. For
 * an executable the version description comes first, then the folder below steamapps\common, then
 * the file name without .exe. The lookups that can fail return an empty string, which is what
 * moves the search on to the next source.
 */
#include "engine/routing/app_display_name.h"

#include <cstdio>
#include <vector>

#include "engine/routing/app_identity.h"
#include "platform/win/shell_items.h"
#include "platform/win/version_info.h"

std::string exeFileDescription(const WideString& exePath) {
    if (exePath.empty()) return {};
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(exePath.c_str(), &handle);
    if (size == 0) return {};
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(exePath.c_str(), handle, size, block.data())) return {};
    void* translation = nullptr;
    UINT translationBytes = 0;
    // The key below needs two 16-bit words, language and code page, hence at least 4 bytes.
    if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &translation, &translationBytes) ||
        translationBytes < 4)
        return {};
    const WORD* words = static_cast<const WORD*>(translation);
    char key[64];
    // Words 0x0409 and 0x04b0 give \StringFileInfo\040904b0\FileDescription. Only the first
    // translation listed is tried.
    std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\FileDescription", unsigned(words[0]), unsigned(words[1]));
    void* value = nullptr;
    UINT chars = 0;
    // The length includes the terminator, so 1 means an empty description.
    if (!VerQueryValueW(block.data(), utf8ToWide(key).c_str(), &value, &chars) || chars <= 1 ||
        static_cast<const WCHAR*>(value)[0] == 0)
        return {};
    return wideToUtf8(static_cast<const WCHAR*>(value));
}

std::string steamGameName(const std::string& path) {
    static const std::string marker = "\\steamapps\\common\\";
    // Searched in lower case but cut from the original, which keeps the folder's own capitals.
    const size_t at = toLowerAscii(path).find(marker);
    if (at != std::string::npos) {
        const size_t start = at + marker.size();
        // ...\common\Foo\bin\a.exe gives Foo; a file directly in common has no further backslash
        // and falls through to its file name.
        const size_t end = path.find('\\', start);
        if (start < path.size() && end != std::string::npos && end > start) return path.substr(start, end - start);
    }
    std::string name = fileNameOfPath(path);
    if (name.size() > 4 && toLowerAscii(name.substr(name.size() - 4)) == ".exe") name.resize(name.size() - 4);
    return name;
}

std::string appDisplayNameOfExe(const WideString& exePath) {
    std::string description = exeFileDescription(exePath);
    if (!description.empty()) return description;
    return steamGameName(wideToUtf8(exePath.c_str()));
}

std::string appsFolderDisplayName(const WideString& appUserModelId) {
    if (appUserModelId.empty()) return {};
    IShellItem* item = nullptr;
    if (FAILED(SHCreateItemInKnownFolder(FOLDERID_AppsFolder, KF_FLAG_DEFAULT, appUserModelId.c_str(), IID_IShellItem,
                                         reinterpret_cast<void**>(&item))) ||
        !item)
        return {};
    std::string name;
    LPWSTR text = nullptr;
    // The shell allocates the text, so it is copied and then freed here.
    if (SUCCEEDED(item->GetDisplayName(SIGDN_NORMALDISPLAY, &text)) && text) {
        name = wideToUtf8(text);
        CoTaskMemFree(text);
    }
    item->Release();
    // An unresolved resource reference is no name.
    if (!name.empty() && name[0] == '@') return {};
    return name;
}
