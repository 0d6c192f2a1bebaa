/*
 * Derives the module path from the bundle path's text alone: "/p/Echo.vst3" gives
 * "/p/Echo.vst3/Contents/x86_64-linux/Echo.so".
 */
#include "engine/plugins/vst3_bundle.h"

std::string vst3BundleModule(const std::string& bundle) {
    const size_t cut = bundle.find_last_of("\\/");
    std::string name = cut == std::string::npos ? bundle : bundle.substr(cut + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0) name.resize(name.size() - 5);
    return bundle + "/Contents/x86_64-linux/" + name + ".so";
}
