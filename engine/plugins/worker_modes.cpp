/*
 * Writes scan results to standard output as JSON. A failed scan uses the same path and exit code
 * 0, so the verdict tells it apart.
 */
#include "engine/plugins/worker_modes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/base/text_env.h"
#include "platform/win/file_mapping.h"
#include "platform/win/files.h"

int writeScanJson(const nlohmann::json& description) {
    const std::string text = description.dump();
    // Ends any unfinished line, so the JSON starts on its own line.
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
