#include "platform/sim/machine_sleep.h"

#include "platform/sim/machine_file.h"
#include "platform/sim/machine_section_cache.h"

namespace {
constexpr const char* kSection = "power";
constexpr const char* kSlept = "slept_ms";
}  // namespace

void simulateMachineSleep(uint64_t milliseconds) {
    updateMachineJson([milliseconds](nlohmann::json& doc) {
        nlohmann::json& power = doc[kSection];
        const uint64_t slept = power.is_object() ? power.value(kSlept, uint64_t(0)) : 0;
        power[kSlept] = slept + milliseconds;
    });
}

void clearMachineSleep() {
    updateMachineJson([](nlohmann::json& doc) { doc.erase(kSection); });
}

uint64_t machineSleptMs() noexcept {
    try {
        const nlohmann::json power = machineSection(kSection);
        return power.is_object() ? power.value(kSlept, uint64_t(0)) : 0;
    } catch (...) {
        return 0;  // an unreadable machine file: the machine never slept
    }
}
