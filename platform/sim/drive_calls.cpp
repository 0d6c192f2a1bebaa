// The drive calls of platform/win/drives.h over the simulated machine's drives.
#include <algorithm>

#include "platform/sim/sim_drives.h"
#include "platform/sim/sim_text.h"
#include "platform/win/drives.h"

namespace {

// The result counts the terminator only when nothing was written, so a caller tells the cases
// apart by comparing it with size. For the 10 characters of C:\Windows, a size of 10 returns 11
// and a size of 11 returns 10.
DWORD copyOut(const WideString& text, LPWSTR buffer, DWORD size) {
    if (!buffer || size < text.size() + 1) return DWORD(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return DWORD(text.size());
}

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// Only the first two characters count, so "c:" and "c:\dir" find the same drive. Just the asked
// letter is uppercased, so listed letters must be capitals to match. On false, out is left as it
// was.
bool driveOfName(LPCWSTR name, SimDrive& out) {
    if (!name || !name[0] || name[1] != u':') return false;
    for (const SimDrive& d : simDrives())
        if (char16_t(d.letter) == upper(name[0])) {
            out = d;
            return true;
        }
    return false;
}

}  // namespace

DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer) {
    WideString all;
    for (const SimDrive& d : simDrives()) {
        if (!d.present) continue;
        all += char16_t(d.letter);
        all += u":\\";
        all += char16_t(0);
    }
    // Each root takes four characters and one more zero ends the list. With C and D present, a
    // bufferLength of 8 returns 9 and writes nothing, while 9 returns 8.
    if (!buffer || bufferLength < all.size() + 1) return DWORD(all.size() + 1);
    std::copy(all.begin(), all.end(), buffer);
    buffer[all.size()] = 0;
    return DWORD(all.size());
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD maxChars) {
    SimDrive drive;
    if (!driveOfName(deviceName, drive) || drive.device.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    WideString names = simWideOf(drive.device);
    names += char16_t(0);
    // One terminator is already in names; the extra one closes the list, so a 10-character device
    // needs, and returns, 12.
    if (!targetPath || maxChars < names.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(names.begin(), names.end(), targetPath);
    targetPath[names.size()] = 0;
    return DWORD(names.size() + 1);
}

UINT GetDriveTypeW(LPCWSTR rootPath) {
    SimDrive drive;
    if (!driveOfName(rootPath, drive) || !drive.present) return DRIVE_NO_ROOT_DIR;
    return drive.type;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return copyOut(u"C:\\Windows", buffer, size); }
