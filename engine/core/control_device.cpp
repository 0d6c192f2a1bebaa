#include "engine/core/control_device.h"

// The simulated driver's device is not reachable from this build yet: report
// what Windows reports for a missing device, so the engine takes its
// driver-absent path.
HANDLE openControlDevice() {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}
