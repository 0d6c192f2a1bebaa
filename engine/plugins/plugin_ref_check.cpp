#include "engine/plugins/plugin_ref_check.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/plugins/local_plugin_node.h"

bool namesVst3File(const std::string& pluginRef) {
    const std::optional<PluginRef> ref = parsePluginRef(pluginRef);
    const std::string& file = ref ? ref->file : pluginRef;
    juce::VST3PluginFormat format;
    return format.fileMightContainThisPluginType(juce::String::fromUTF8(file.c_str(), int(file.size())));
}
