#pragma once
// The model-backed converter `RvcStream::create` builds unless another maker
// is installed.
#include <memory>

#include "engine/persona/rvc_stream.h"

std::unique_ptr<RvcStream> makeRvcModelStream(const RvcStreamConfig& config);
