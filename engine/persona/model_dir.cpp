/*
 * Settles the model folder on each call: modelFolder's answer wins, a failure without a reason
 * falls back silently, and one with a reason prints a single line even under concurrent calls.
 */
#include "engine/persona/model_dir.h"

#include <mutex>

#include "engine/base/text_env.h"
#include "engine/base/console_line.h"

std::string resolveModelDir() {
    std::string folder, reason;
    if (modelFolder(folder, &reason)) return folder;
    if (!reason.empty()) {
        static std::once_flag reported;
        std::call_once(reported, [&] {
            printOutLine("[persona] " + reason + "; looking beside the engine instead");
        });
    }
    return exeFolder() + "models/";
}
