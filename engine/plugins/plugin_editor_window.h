#pragma once
// The top-level window that shows a hosted plugin's own editor inside a
// worker child, and the report every attempt to show one leaves for the
// engine. Made, shown and destroyed on the child's message thread only.
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

#include "engine/plugins/worker_link_layout.h"

namespace vocari {

class PluginEditorWindow final : public juce::DocumentWindow {
public:
    // Takes ownership of the editor; the callback runs when the user presses close.
    PluginEditorWindow(const juce::String& name, juce::Component* editor, std::function<void()> onClose);
    ~PluginEditorWindow() override;
    // The window does not close itself: its owner decides on the callback.
    void closeButtonPressed() override;

private:
    std::function<void()> closeCallback;
};

}  // namespace vocari

// Outcome of an attempt to show an editor, as the report ring carries it.
enum WindowOutcome : uint32_t { kWindowOpened = 1, kEditorNotCreated = 2, kNoEditor = 3 };

// Appends one report; the rectangle and monitor come from the window when it
// has a native peer, else they are all 0.
void writeWindowReport(LinkHeader& header, uint32_t nodeId, WindowOutcome outcome,
                       const vocari::PluginEditorWindow* window);
