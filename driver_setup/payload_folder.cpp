// The payload folder: the program's own folder, where the installer put the
// driver package, the bridge and where the restart marker goes.
#include "driver_setup/driver_setup.h"
#include "driver_setup/setup_text.h"
#include "platform/win/files.h"
#include "platform/win/module.h"

namespace {
constexpr DWORD kPathLimit = 260;
}  // namespace

DriverSetup::DriverSetup() {
    WCHAR path[kPathLimit] = {};
    DWORD n = GetModuleFileNameW(static_cast<HMODULE>(nullptr), path, kPathLimit);
    WideString program(path, n < kPathLimit ? n : kPathLimit - 1);
    size_t cut = program.find_last_of(u"\\/");
    payload = cut == WideString::npos ? WideString(u".") : program.substr(0, cut);
}

std::string DriverSetup::payloadPath(const char* name) const { return narrow(payload) + "/" + name; }

bool isPlainFile(const std::string& path) {
    DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}
