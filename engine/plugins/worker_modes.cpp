#include "engine/plugins/worker_modes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/base/text_env.h"
#include "platform/win/file_mapping.h"
#include "platform/win/files.h"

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

