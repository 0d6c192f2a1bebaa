/*
 * Lengthens the wait in steps: one failure gives 1000 ms, three give 10000.
 */
#include "engine/devices/device_slot.h"

uint64_t retryDelayMs(uint32_t exclusiveFailures) {
    if (exclusiveFailures < 2) return 1000;
    if (exclusiveFailures == 2) return 5000;
    if (exclusiveFailures == 3) return 10000;
    return 30000;
}
