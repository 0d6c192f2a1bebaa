/*
 * The link attempt reports failure through an error code, so a refused link leads to a copy, whose
 * own failure throws.
 */
#include "tests/support/private_program.h"

#include <filesystem>

#include "tests/support/child_process.h"

std::string privateProgram(const TempDir& folder, const std::string& name) {
    const std::string built = builtProgram(name), placed = folder.file(name);
    std::error_code linkFailed;
    std::filesystem::create_hard_link(built, placed, linkFailed);
    if (linkFailed) std::filesystem::copy_file(built, placed);
    return placed;
}
