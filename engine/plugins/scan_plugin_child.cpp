// The scan child's body: loads one plugin file, describes every plugin class
// it offers as one JSON line, and exits. Whatever the plugin does while it
// loads happens in this process only.
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <cstdlib>

#include "engine/base/text_env.h"
#include "engine/plugins/child_runtime.h"
#include "engine/plugins/worker_modes.h"
#include "platform/win/files.h"

namespace {
std::string utf8Of(const juce::String& text) { return text.toStdString(); }

nlohmann::json pluginEntry(const juce::PluginDescription& d) {
    const std::string file = utf8Of(d.fileOrIdentifier);
    return nlohmann::json{{"category", utf8Of(d.category)},
                          {"isInstrument", d.isInstrument},
                          {"manufacturer", utf8Of(d.manufacturerName)},
                          {"name", utf8Of(d.name)},
                          {"numInputs", d.numInputChannels},
                          {"numOutputs", d.numOutputChannels},
                          {"path", file},
                          {"ref", pluginRef(file, d.uniqueId, d.deprecatedUid, utf8Of(d.name))},
                          {"uid", utf8Of(d.createIdentifierString())},
                          {"version", utf8Of(d.version)}};
}
}  // namespace

std::string pluginRef(const std::string& fileOrIdentifier, int32_t uniqueId, int32_t deprecatedUid,
                      const std::string& name) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "|%08x|%08x|", static_cast<uint32_t>(uniqueId), static_cast<uint32_t>(deprecatedUid));
    return fileOrIdentifier + ids + name;
}

int scanPluginChild(const std::string& pluginPath) {
    const WideString wide = toWide(pluginPath);
    if (wide.empty() || GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
        return writeScanFailure("the file could not be found");
    const auto gui = startChildMessageThread();
    nlohmann::json description = {{"plugins", nlohmann::json::array()}};
    // The format and the descriptions outlive the printing: the plugin module
    // stays loaded until the description is out.
    auto format = std::make_unique<juce::VST3PluginFormat>();
    juce::OwnedArray<juce::PluginDescription> found;
    format->findAllTypesForFile(found, juce::String::fromUTF8(pluginPath.c_str()));
    for (const juce::PluginDescription* d : found) description["plugins"].push_back(pluginEntry(*d));
    if (description["plugins"].empty()) {
        description["verdict"] = "not-a-plugin";
        description["detail"] = "loaded, but exposes nothing vocari can host";
    } else {
        description["verdict"] = "ok";
    }
    const int code = writeScanJson(description);
    // Once the description is out the child ends without unloading anything:
    // a plugin may leave threads of its own running (a message thread still
    // opening its display), and the exit-time teardown of its statics under
    // them could crash a child whose verdict is already written.
    std::fflush(nullptr);
    std::_Exit(code);
}
