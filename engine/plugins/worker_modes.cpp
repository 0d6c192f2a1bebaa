#include "engine/plugins/worker_modes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/base/text_env.h"
#include "platform/win/file_mapping.h"
#include "platform/win/files.h"

namespace {

constexpr uint32_t kLinkMagic = 0x50424731;  // "1GBP"
constexpr uint32_t kLinkVersion = 16;
constexpr SIZE_T kMainMappingBytes = 263104;

struct LinkHeaderStart {
    uint32_t magic;
    uint32_t version;
};

// Opens and maps the main mapping; null when either step fails (`stage` says which).
const LinkHeaderStart* openMainMapping(const std::string& name, HANDLE& mapping, int& stage) {
    mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, toWide(name).c_str());
    if (!mapping) {
        stage = 0;
        return nullptr;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kMainMappingBytes);
    if (!view) {
        CloseHandle(mapping);
        mapping = nullptr;
        stage = 1;
        return nullptr;
    }
    return static_cast<const LinkHeaderStart*>(view);
}

void closeMainMapping(HANDLE mapping, const LinkHeaderStart* view) {
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

}  // namespace

int writeScanJson(const nlohmann::json& description) {
    const std::string text = description.dump();
    std::fputc('\n', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

int writeScanFailure(const std::string& detail) {
    nlohmann::json description = {
        {"detail", detail}, {"plugins", nlohmann::json::array()}, {"verdict", "unreadable"}};
    return writeScanJson(description);
}

int scanPluginChild(const std::string& pluginPath) {
    const WideString wide = toWide(pluginPath);
    if (wide.empty() || GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
        return writeScanFailure("the file could not be found");
    // No plugin format can be loaded in this build: say so instead of
    // describing a file that was never examined.
    std::fprintf(stderr, "[vocari-engine] plugin scanning is not available in this build\n");
    return 1;
}

int pluginChildMain(const std::string&, const std::string& shmName, const std::string&) {
    HANDLE mapping = nullptr;
    int stage = 0;
    const LinkHeaderStart* header = openMainMapping(shmName, mapping, stage);
    if (!header) return stage == 0 ? 2 : 3;
    const bool valid = header->magic == kLinkMagic && header->version == kLinkVersion;
    closeMainMapping(mapping, header);
    if (!valid) return 4;
    // This platform layer has no named events for the worker link, so the child stops here.
    return 5;
}

int segmentHostMain(const std::string& shmName, const std::string&) {
    HANDLE mapping = nullptr;
    int stage = 0;
    const LinkHeaderStart* header = openMainMapping(shmName, mapping, stage);
    if (!header) return 1;
    const bool valid = header->version == kLinkVersion;
    closeMainMapping(mapping, header);
    if (!valid) return 2;
    // This platform layer has no named events for the worker link, so the child stops here.
    return 1;
}
