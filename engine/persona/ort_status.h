#pragma once
// Every runtime call answers a status; a failed one becomes an exception that
// carries the runtime's own message, as a console line may repeat it, and code.
#include <stdexcept>
#include <string>

#include "onnxruntime_c_api.h"

// How much of the runtime's own text a failure keeps. The runtime names what
// failed (node, operator, shapes) at the end of a long text, so the bound is
// a few KiB rather than the length of a name.
inline constexpr size_t kRuntimeTextLimit = 4096;

class OrtFailure : public std::runtime_error {
public:
    OrtFailure(const std::string& message, int code) : std::runtime_error(message), errorCode(code) {}
    int code() const { return errorCode; }

private:
    int errorCode;
};

// Raises OrtFailure for a failed status (releasing it); does nothing for success.
void ortCheck(const OrtApi* api, OrtStatus* status);
