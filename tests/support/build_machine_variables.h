#pragma once
// The environment variables by which the AI runtime recognises a build
// machine (or its own tests, or a user's opt-out) and then keeps quiet on its
// own. A test that stands for a user's machine removes them from a child's
// environment, so that only what the engine itself does keeps the runtime quiet.
#include <map>
#include <string>
#include <vector>

inline const std::vector<std::string> kBuildMachineVariables = {
    "CI",       "TF_BUILD",    "GITHUB_ACTIONS",     "GITLAB_CI", "CIRCLECI",         "TRAVIS",
    "APPVEYOR", "JENKINS_URL", "CODEBUILD_BUILD_ID", "BUILDKITE", "TEAMCITY_VERSION", "BITBUCKET_BUILD_NUMBER",
    "ORT_RUNNING_UNIT_TESTS", "ORT_DISABLE_TELEMETRY"};

// `env` with every one of them marked for removal (tests/support/child_process.h).
inline void withoutBuildMachineVariables(std::map<std::string, std::string>& env) {
    for (const std::string& name : kBuildMachineVariables) env[name] = "\x01unset";
}
