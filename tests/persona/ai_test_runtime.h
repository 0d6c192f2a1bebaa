#pragma once
// Puts the AI runtime into a models folder of this test process's own
// (VOCARI_MODEL_DIR), and names the generated test models.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

class TestRuntimeFolder {
public:
    TestRuntimeFolder() {
        std::filesystem::copy_file(VOCARI_ORT_LIBRARY, dir.file("onnxruntime.dll"));
        std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, dir.file("DirectML.dll"));
        setenv("VOCARI_MODEL_DIR", dir.path().c_str(), 1);
    }
    const std::string& path() const { return dir.path(); }

private:
    TempDir dir;
};

inline std::string testModel(const std::string& name) {
    return (std::filesystem::path(VOCARI_TEST_MODELS_DIR) / name).string();
}
