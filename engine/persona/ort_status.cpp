#include "engine/persona/ort_status.h"

#include "engine/base/console_line.h"

void ortCheck(const OrtApi* api, OrtStatus* status) {
    if (!status) return;
    const std::string message = api->GetErrorMessage(status);
    const int code = static_cast<int>(api->GetErrorCode(status));
    api->ReleaseStatus(status);
    // The runtime's text can repeat names out of the client's model file.
    throw OrtFailure(echoed(message, kRuntimeTextLimit), code);
}
