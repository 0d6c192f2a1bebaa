// Loaded modules as in-process servers see themselves when they register.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/win/module.h"
#include "platform/win/text.h"
#include "tests/support/temp_dir.h"

namespace module_test {

namespace {

const std::string kLibrary = std::string(VOCARI_LIB_DIR) + "/libvocari_test_inproc_server.so";

WideString moduleFileName(HMODULE module) {
    WCHAR path[1024];
    const DWORD length = GetModuleFileNameW(module, path, 1024);
    return WideString(path, length);
}

WideString fullPath(const std::string& path) { return widenLossless(std::filesystem::canonical(path).string()); }

}  // namespace

// A library opened by a name relative to the folder the process was in is
// named by its full path, as Windows names every loaded module, after the
// process has moved to another folder.
TEST(ModuleFileName, ALibraryOpenedByARelativeNameIsNamedByItsFullPath) {
    TempDir dir;
    // A copy of its own, so no earlier load of the library under its full path answers instead.
    std::filesystem::copy_file(kLibrary, dir.file("relative_server.so"));
    const std::filesystem::path before = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    void* lib = ::dlopen("./relative_server.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_NE(lib, nullptr) << ::dlerror();

    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(::dlsym(lib, "DllRegisterServer")), &module));
    EXPECT_EQ(moduleFileName(module), fullPath(dir.file("relative_server.so")));
    EXPECT_EQ(moduleFileName(nullptr), fullPath("/proc/self/exe"));
    ::dlclose(lib);
    std::filesystem::current_path(before);
}

}  // namespace module_test
