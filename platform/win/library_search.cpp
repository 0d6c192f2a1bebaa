/*
 * Builds the ordered folder list anew for each bare name, so a changed current folder or PATH
 * takes effect at once, and returns the first regular file found there. A folder that cannot be
 * determined becomes an empty string, which the loop skips rather than searching the root.
 */
#include "platform/win/library_search.h"

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <vector>

#include "platform/win/system_folder.h"
#include "platform/win/text.h"

namespace {

std::string programFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the string is built from the returned length.
    return std::filesystem::path(std::string(buf, size_t(n))).parent_path().string();
}

std::string systemFolder() {
    WCHAR wide[1024];
    const UINT length = GetSystemDirectoryW(wide, UINT(std::size(wide)));
    if (length == 0 || length >= std::size(wide)) return {};
    char bytes[4096];
    const int n = WideCharToMultiByte(CP_ACP, 0, wide, int(length), bytes, int(sizeof bytes), nullptr, nullptr);
    return n > 0 ? std::string(bytes, size_t(n)) : std::string();
}

std::string currentFolder() {
    std::error_code ec;
    const auto folder = std::filesystem::current_path(ec);
    return ec ? std::string() : folder.string();
}

std::vector<std::string> searchFolders() {
    std::vector<std::string> folders{programFolder(), systemFolder(), currentFolder()};
    const char* path = std::getenv("PATH");
    // Empty entries are kept here and dropped by the caller: "/a::/b" gives "/a", "" and "/b".
    for (std::string rest = path ? path : ""; !rest.empty();) {
        const size_t colon = rest.find(':');
        folders.push_back(rest.substr(0, colon));
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    }
    return folders;
}

}  // namespace

std::string libraryFileToLoad(const std::string& name) {
    // A name with a slash comes back unchecked, so a missing file shows only when it is loaded.
    if (name.empty() || name.find('/') != std::string::npos) return name;
    for (const std::string& folder : searchFolders()) {
        if (folder.empty()) continue;
        const std::string file = folder + "/" + name;
        std::error_code ec;
        // The first file of that name is the one Windows loads, even when it
        // then fails to load.
        if (std::filesystem::is_regular_file(file, ec)) return file;
    }
    return {};
}
