#include "engine/persona/ort_status.h"

void ortCheck(const OrtApi* api, OrtStatus* status) {
    if (!status) return;
    const std::string message = api->GetErrorMessage(status);
    const int code = static_cast<int>(api->GetErrorCode(status));
    api->ReleaseStatus(status);
    throw OrtFailure(message, code);
}
