#pragma once
// The folder the persona requests' bare model file names are looked for in:
// VOCARI_MODEL_DIR when it names one, else "models" beside the engine.
#include <string>

// Ends with a separator. A variable that is not valid Unicode is reported
// once per process, then ignored.
std::string resolveModelDir();
