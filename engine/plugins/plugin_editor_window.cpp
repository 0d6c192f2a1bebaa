/*
 * Shows a plugin's editor in its own desktop window and reports where that window ended up. The
 * constructor takes in the editor, sizes the window around it and shows it; pressing close just
 * runs the owner's callback. writeWindowReport then reads the window's place on screen and appends
 * the result to the link header.
 */
#include "engine/plugins/plugin_editor_window.h"

#include "engine/plugins/segment_descs.h"

namespace vocari {

PluginEditorWindow::PluginEditorWindow(const juce::String& name, juce::Component* editor,
                                       std::function<void()> onClose)
    : DocumentWindow(name.isEmpty() ? juce::String("Plugin") : name, juce::Colour(0xFF000000u),
                     juce::DocumentWindow::closeButton, true),
      closeCallback(std::move(onClose)) {
    setUsingNativeTitleBar(true);
    // Resizes the window to fit the editor, so it has to come before centreWithSize, which reads
    // that size back.
    setContentOwned(editor, true);
    const auto* pluginEditor = dynamic_cast<juce::AudioProcessorEditor*>(editor);
    setResizable(pluginEditor != nullptr && pluginEditor->isResizable(), false);
    centreWithSize(getWidth(), getHeight());
    setAlwaysOnTop(true);
    setVisible(true);
}

PluginEditorWindow::~PluginEditorWindow() { closeCallback = nullptr; }

void PluginEditorWindow::closeButtonPressed() {
    if (closeCallback) closeCallback();
}

}  // namespace vocari

void writeWindowReport(LinkHeader& header, uint32_t nodeId, WindowOutcome outcome,
                       const vocari::PluginEditorWindow* window) {
    // The zeros stand when no window was made or it has no native peer; onScreen turns 1 once one
    // display overlaps the bounds, even partly.
    WindowReport report{nodeId, outcome, 0, 0, 0, 0, 0};
    if (window && window->getPeer() != nullptr) {
        const juce::Rectangle<int> bounds = window->getScreenBounds();
        report.left = bounds.getX();
        report.top = bounds.getY();
        report.width = bounds.getWidth();
        report.height = bounds.getHeight();
        for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
            if (display.totalArea.intersects(bounds)) report.onScreen = 1;
    }
    appendWindowReport(header, report);
}
