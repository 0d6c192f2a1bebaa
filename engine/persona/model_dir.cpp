#include "engine/persona/model_dir.h"

#include <cstdio>
#include <mutex>

#include "engine/base/text_env.h"

std::string resolveModelDir() {
    std::string folder, reason;
    if (modelFolder(folder, &reason)) return folder;
    if (!reason.empty()) {
        static std::once_flag reported;
        std::call_once(reported, [&] {
            std::printf("[persona] %s; looking beside the engine instead\n", reason.c_str());
            std::fflush(stdout);
        });
    }
    return exeFolder() + "models/";
}
