/*
 * Translates the link's flags, counters and shared-header words into the float fields of a
 * telemetry record. Without a link the same plugin fields are set to zero, so a reused record
 * keeps no values from an earlier plugin.
 */
#include "engine/dsp/hosted/vst_node.h"

#include "engine/dsp/hosted/plugin_process_link.h"

bool VstNode::snapshotTelemetry(NodeTelemetry& out) {
    fillCommonTelemetry(out);
    const auto flag = [](bool on) { return on ? 1.0f : 0.0f; };
    if (!link) {
        out.vstLayoutRefused = out.vstLayoutRefusedBlocks = out.vstLoadRefused = 0.0f;
        out.vstMonoInput = out.vstMonoOutput = out.vstHasEditor = out.vstEditorOpen = 0.0f;
        return true;
    }
    const uint32_t layoutRefused = link->headerWord(PluginProcessLink::kLayoutRefusedWord);
    const uint32_t mono = link->headerWord(PluginProcessLink::kMonoWord);
    const uint32_t loadRefused = link->headerWord(PluginProcessLink::kLoadRefusedWord);
    out.vstLayoutRefusedBlocks = float(link->layoutRefusedBlocks);
    out.vstLayoutRefused = flag(layoutRefused != 0);
    // The load-refused word counts only alongside a refused layout; on its own it reports 0.
    out.vstLoadRefused = flag(layoutRefused != 0 && loadRefused != 0);
    // One word carries both flags: 1 means input only, 2 output only, 3 both.
    out.vstMonoInput = flag((mono & 1u) != 0);
    out.vstMonoOutput = flag((mono & 2u) != 0);
    out.vstHasEditor = flag(link->headerFlagB());
    out.vstEditorOpen = flag(link->headerFlagA());
    return true;
}

void VstNode::setEditorVisible(bool visible) {
    if (link) link->setHeaderFlag(visible);
}
