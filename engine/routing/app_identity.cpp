/*
 * Asks Windows about a process by its id, brings executable paths into one comparable form, and
 * converts text between UTF-8 and UTF-16. A stored identity that holds a backslash is widened,
 * turned into a drive-letter path, narrowed again and lower-cased, so a device path and a drive
 * path of the same file end up equal. The process look-ups open a handle with the limited query
 * right and close it before they return.
 */
#include "engine/routing/app_identity.h"

#include <mutex>

#include "platform/win/app_model.h"
#include "platform/win/drives.h"
#include "platform/win/os_version.h"
#include "platform/win/processes.h"
#include "platform/win/text.h"

namespace {

constexpr DWORD kImagePathChars = 520;

GetApplicationUserModelIdFn appModelEntryPoint() {
    // Older systems lack the function, so it is looked up once, not linked.
    static std::once_flag once;
    static GetApplicationUserModelIdFn entry = nullptr;
    // Threads that arrive during the first look-up wait for it, so none reads a half-set pointer.
    // The pointer stays null where the function is missing.
    std::call_once(once, [] {
        if (HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll"))
            entry = reinterpret_cast<GetApplicationUserModelIdFn>(GetProcAddress(kernel32, "GetApplicationUserModelId"));
    });
    return entry;
}

// Folds ASCII letters only; other characters must match exactly.
char16_t lowerWide(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool startsWithIgnoringCase(const WideString& text, const WideString& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lowerWide(text[i]) != lowerWide(prefix[i])) return false;
    return true;
}

}  // namespace

WideString appUserModelIdOfProcess(uint32_t pid) {
    const GetApplicationUserModelIdFn entry = appModelEntryPoint();
    if (!entry || pid == 0) return {};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    WideString id;
    UINT32 length = 0;
    // The first call passes no buffer and is expected to fail with the needed length. A process
    // without an application model id gives a different error, and the id stays empty.
    if (entry(process, &length, nullptr) == LONG(ERROR_INSUFFICIENT_BUFFER) && length > 0) {
        WideString buffer(length, u'\0');
        if (entry(process, &length, buffer.data()) == LONG(ERROR_SUCCESS)) {
            // The length Windows reports includes the terminating NUL, which would otherwise
            // become part of the text and spoil comparisons.
            buffer.resize(wideLength(buffer.c_str()));
            id = std::move(buffer);
        }
    }
    CloseHandle(process);
    return id;
}

WideString processImagePath(uint32_t pid) {
    if (pid == 0) return {};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    WideString path(kImagePathChars, u'\0');
    DWORD size = kImagePathChars;
    // size goes in as the buffer's capacity and comes back as the characters written, without the
    // NUL.
    if (QueryFullProcessImageNameW(process, PROCESS_NAME_WIN32, path.data(), &size))
        path.resize(size);
    else
        path.clear();
    CloseHandle(process);
    return path;
}

WideString sessionInstanceExePath(const WideString& sessionInstanceId) {
    const size_t bar = sessionInstanceId.find(u'|');
    // The path lies between the first bar and "%b": "x|\Device\V1\a.exe%by" gives
    // "\Device\V1\a.exe". Without a "%b" the whole rest is taken.
    if (bar == WideString::npos) return {};
    WideString rest = sessionInstanceId.substr(bar + 1);
    const size_t marker = rest.find(u"%b");
    if (marker != WideString::npos) rest.resize(marker);
    return rest;
}

WideString devicePathToDrivePath(const WideString& path) {
    if (path.empty()) return {};
    if (path.size() > 2 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) return path;
    if (path.size() <= 8 || !startsWithIgnoringCase(path, u"\\Device\\")) return {};
    WCHAR drives[512] = {};
    const DWORD length = GetLogicalDriveStringsW(512, drives);
    if (length < 1 || length > 511) return {};
    // The drive strings follow one another, each ended by a NUL, and an empty string ends the
    // list.
    for (const WCHAR* drive = drives; *drive; drive += wideLength(drive) + 1) {
        const WCHAR letterColon[3] = {drive[0], u':', 0};
        WCHAR target[260] = {};
        if (!QueryDosDeviceW(letterColon, target, 260)) continue;
        const WideString device(target);
        // The backslash test keeps \Device\HarddiskVolume1 from matching a path on
        // \Device\HarddiskVolume12. If C: stands for \Device\HarddiskVolume3, then
        // \Device\HarddiskVolume3\a.exe becomes C:\a.exe.
        if (device.empty() || device.size() >= path.size() || !startsWithIgnoringCase(path, device) ||
            path[device.size()] != u'\\')
            continue;
        return WideString(letterColon, 2) + path.substr(device.size());
    }
    return {};
}

std::string canonicalIdentity(const std::string& identity) {
    if (identity.empty() || identity.rfind("unknown:", 0) == 0) return {};
    // Without a backslash it is not a path, so it is kept as it is, including its case.
    if (identity.find('\\') == std::string::npos) return identity;
    const WideString drivePath = devicePathToDrivePath(utf8ToWide(identity));
    // No current drive letter leads to that volume, so the identity is dropped and not kept in a
    // form that would match nothing.
    if (drivePath.empty()) return {};
    return toLowerAscii(wideToUtf8(drivePath.c_str()));
}

std::string fileNameOfPath(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string toLowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return text;
}

WideString utf8ToWide(const std::string& text) {
    const std::string cut = text.substr(0, text.find('\0'));
    if (cut.empty()) return {};
    const int need = MultiByteToWideChar(CP_UTF8, 0, cut.data(), int(cut.size()), nullptr, 0);
    if (need <= 0) return {};
    WideString out(size_t(need), u'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, cut.data(), int(cut.size()), out.data(), need) != need) return {};
    return out;
}

std::string wideToUtf8(const WCHAR* text) {
    if (!text || !*text) return {};
    // A length of -1 makes Windows convert the NUL too, so need counts it: 1 means no text, and
    // the last character is removed below.
    const int need = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 1) return {};
    std::string out(size_t(need), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), need, nullptr, nullptr) != need) return {};
    out.pop_back();
    return out;
}
