#include "engine/persona/rvc_model_stream.h"

#include <stdexcept>

std::unique_ptr<RvcStream> makeRvcModelStream(const RvcStreamConfig&) {
    throw std::runtime_error("[RvcStream] this engine has no model-backed converter; no stream was built");
}
