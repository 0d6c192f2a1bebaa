#include "engine/persona/model_file_check.h"

#include <filesystem>

namespace {
const char* kindName(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::fifo:
            return "a FIFO";
        case std::filesystem::file_type::directory:
            return "a folder";
        case std::filesystem::file_type::socket:
            return "a socket";
        case std::filesystem::file_type::character:
        case std::filesystem::file_type::block:
            return "a device";
        default:
            return "not a file";
    }
}
}  // namespace

std::string modelFileRefusal(const std::string& path) {
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::status(path, error).type();
    if (type == std::filesystem::file_type::regular || type == std::filesystem::file_type::not_found) return {};
    // A path that cannot even be looked at is left to the open, which reports it.
    if (type == std::filesystem::file_type::none) return {};
    return path + " is " + kindName(type) + ", not a regular file";
}
