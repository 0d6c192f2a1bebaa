#include "platform/win/policy_config.h"

#include "platform/sim/policy_config_object.h"

const CLSID CLSID_PolicyConfig = {0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};
const IID IID_IPolicyConfig = {0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};

namespace {
// Registered beside the class id, so every program that names the class links its implementation.
const bool policyConfigRegistered = [] {
    registerBuiltinClass(CLSID_PolicyConfig, createSimPolicyConfig);
    return true;
}();
}  // namespace
