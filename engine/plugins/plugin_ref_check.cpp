#include "engine/plugins/plugin_ref_check.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <filesystem>
#include <system_error>

#include "engine/plugins/local_plugin_node.h"
#include "engine/plugins/vst3_bundle.h"

bool namesVst3File(const std::string& pluginRef) {
    const std::optional<PluginRef> ref = parsePluginRef(pluginRef);
    const std::string& file = ref ? ref->file : pluginRef;
    if (!juce::File::createFileWithoutCheckingPath(juce::String::fromUTF8(file.c_str(), int(file.size())))
             .hasFileExtension(".vst3"))
        return false;
    // A pipe, a device or an empty folder passes a test of the name and of
    // being there, and a child that opens it waits or finds nothing.
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) return std::filesystem::is_regular_file(vst3BundleModule(file), error);
    return std::filesystem::is_regular_file(file, error);
}
