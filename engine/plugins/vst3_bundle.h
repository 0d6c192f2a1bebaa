#pragma once
// Where a VST3 bundle folder keeps the module that a loader opens; the
// scanner stamps that file and a plugin set checks that it is there.
#include <string>

// Contents/x86_64-linux/<bundle name less ".vst3">.so inside the bundle,
// this platform's counterpart of Contents\x86_64-win\<bundle name>.
std::string vst3BundleModule(const std::string& bundle);
