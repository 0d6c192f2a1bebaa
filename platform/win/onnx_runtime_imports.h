#pragma once
// The two entry points the engine imports from onnxruntime.dll, bound on their
// first call to the copy already in the process (never searched for), and the
// accelerator behind the second. The accelerator's simulated device is made
// by the DirectML.dll of the runtime folder; the call "DMLCreateDevice" can be
// made to fail through the machine's faults, and a made device hands the work
// to the runtime's CPU provider.
#include "onnxruntime_c_api.h"

// Null when onnxruntime.dll is not loaded or does not export it.
const OrtApiBase* delayLoadedOrtGetApiBase();
// Appends the accelerator for `device` to the options; a status carrying the
// reason when it cannot be set up.
OrtStatus* delayLoadedAppendDirectML(OrtSessionOptions* options, int device);
