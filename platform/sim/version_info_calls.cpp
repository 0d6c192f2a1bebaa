// Version resources of the simulated executables: a block that holds the
// translation (English, Unicode) and the FileDescription, as described in
// machine.json's "executables" section.
#include <cstring>

#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_text.h"
#include "platform/win/text.h"
#include "platform/win/version_info.h"

namespace {

constexpr uint32_t kMagic = 0x56455253;  // "VERS"
constexpr WORD kLanguage = 0x0409;
constexpr WORD kCodePage = 0x04b0;

// GetFileVersionInfoW puts this at the start of the caller's buffer and the UTF-16 text right
// behind it. The size call, the fill and the query all rely on that offset, sizeof(Block).
struct Block {
    uint32_t magic;
    uint32_t hasTranslation;
    WORD translation[2];
    uint32_t descriptionChars;  // terminator included
    // the description follows
};

// An executable with an empty description counts as having no version resource, so both calls
// below fail for it just as for an unknown file.
bool describedExecutable(LPCWSTR fileName, SimExecutable& exe) {
    return simExecutableOf(simUtf8Of(fileName), exe) && !exe.description.empty();
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
    if (handle) *handle = 0;
    SimExecutable exe;
    if (!describedExecutable(fileName, exe)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    // Room for the block, the text and its terminator: "Game" needs 16 + (4 + 1) * 2 = 26 bytes.
    return DWORD(sizeof(Block) + (simWideOf(exe.description).size() + 1) * sizeof(WCHAR));
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, void* data) {
    SimExecutable exe;
    if (!data || !describedExecutable(fileName, exe)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    const WideString description = simWideOf(exe.description);
    const size_t need = sizeof(Block) + (description.size() + 1) * sizeof(WCHAR);
    if (length < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The translation words are filled in either way; only hasTranslation decides whether
    // VerQueryValueW gives them out.
    Block block{kMagic, exe.noTranslation ? 0u : 1u, {kLanguage, kCodePage}, uint32_t(description.size() + 1)};
    std::memcpy(data, &block, sizeof block);
    WCHAR* text = reinterpret_cast<WCHAR*>(static_cast<char*>(data) + sizeof(Block));
    std::memcpy(text, description.data(), description.size() * sizeof(WCHAR));
    text[description.size()] = 0;
    return TRUE;
}

// Copies nothing: the results point into the caller's block and last only as long as that buffer.
// Keys must match exactly, case included. The length is in bytes for the translation (4), but in
// characters with the terminator for the description.
BOOL VerQueryValueW(const void* data, LPCWSTR subBlock, void** buffer, UINT* length) {
    auto* block = static_cast<const Block*>(data);
    if (!block || block->magic != kMagic || !subBlock || !buffer || !length) return FALSE;
    const std::string key = simUtf8Of(subBlock);
    if (key == "\\VarFileInfo\\Translation") {
        if (!block->hasTranslation) return FALSE;
        *buffer = const_cast<WORD*>(block->translation);
        *length = sizeof block->translation;
        return TRUE;
    }
    if (key == "\\StringFileInfo\\040904b0\\FileDescription") {
        *buffer = const_cast<char*>(static_cast<const char*>(data) + sizeof(Block));
        *length = block->descriptionChars;
        return TRUE;
    }
    return FALSE;
}
