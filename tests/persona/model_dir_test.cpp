/*
 * Resolves the model folder under each state of one environment variable, which the whole process
 * shares and which is therefore cleared at both ends.
 */
#include "engine/persona/model_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/base/text_env.h"

namespace model_dir_test {

TEST(ModelDir, TheVariableNamesTheFolderElseTheOneBesideTheEngine) {
    unsetenv("VOCARI_MODEL_DIR");
    EXPECT_EQ(resolveModelDir(), exeFolder() + "models/");
    setenv("VOCARI_MODEL_DIR", "/srv/voices", 1);
    EXPECT_EQ(resolveModelDir(), "/srv/voices/");
    // A slash already there is not doubled.
    setenv("VOCARI_MODEL_DIR", "/srv/voices/", 1);
    EXPECT_EQ(resolveModelDir(), "/srv/voices/");
    // Empty counts as unset.
    setenv("VOCARI_MODEL_DIR", "", 1);
    EXPECT_EQ(resolveModelDir(), exeFolder() + "models/");
    unsetenv("VOCARI_MODEL_DIR");
}

}  // namespace model_dir_test
