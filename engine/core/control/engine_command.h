#pragma once
// One change of the live mixer or a live rack, posted by a control thread under
// the engine mutex and applied by the mix thread at its next pass. Alternatives
// that carry nodes or vectors own them and free them where the command dies.
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/control/dsp_node_ptr.h"

class PluginProcessLink;
struct NodeTelemetrySlot;

struct EngineCommand {
    struct SetRoute { uint32_t ch, out; uint8_t enabled; };                  // 0
    struct SetRouteGain { uint32_t ch, out; float gain; };                   // 1
    struct SetVolume { uint32_t ch; float volume; };                         // 2
    struct SetOutputVolume { uint32_t out; float volume; };                  // 3
    struct SetMute { uint32_t ch; uint8_t muted; };                          // 4
    struct SetOutputMute { uint32_t out; uint8_t muted; };                   // 5
    struct SetSolo { uint32_t ch; uint8_t soloed; };                         // 6
    struct SetChannelOffset { uint32_t ch; int32_t samples; };               // 7
    struct AddNode { uint32_t ch; int32_t listPos; DspNodePtr node; };       // 8
    struct RemoveNode { uint32_t ch, id; DspNodePtr node; };                 // 9: node empty when posted
    struct ReorderNode { uint32_t ch; int32_t fromIdx, toIdx; };             // 10
    struct SetParam { uint32_t ch, id, paramIdx; float value; };             // 11
    struct SetBypass { uint32_t ch, id; uint8_t bypassed; };                 // 12
    struct SetLocked { uint32_t ch, id; uint8_t locked; };                   // 13
    struct SetBand {                                                         // 14
        uint32_t ch, id, bandId;
        int32_t bandType;
        float frequency, gainDb, Q;
    };
    struct RemoveBand { uint32_t ch, id, bandId; };                          // 15
    struct SetBandParam { uint32_t ch, id, bandId, which; float value; };    // 16
    struct SetBandEnabled { uint32_t ch, id, bandId; uint8_t enabled; };     // 17
    struct SetMonitorMode { uint32_t ch, id; int32_t mode; };                // 18
    struct AttachHost { uint32_t ch, id; PluginProcessLink* host; };         // 19: not owned
    struct SetEditorVisible { uint32_t ch, id; uint8_t visible; };           // 20
    struct AdoptRack {                                                       // 21
        uint32_t ch;
        std::vector<uint32_t> ids;
        std::vector<DspNodePtr> newNodes;  // one per id, empty where the live node is kept
        std::vector<DspNodePtr> retired;   // empty with reserved capacity when posted
    };
    struct GrowTelemetry {                                                   // 22
        std::vector<NodeTelemetrySlot> gathering;
        std::vector<NodeTelemetrySlot> spare;
    };

    using Alternatives =
        std::variant<SetRoute, SetRouteGain, SetVolume, SetOutputVolume, SetMute, SetOutputMute, SetSolo,
                     SetChannelOffset, AddNode, RemoveNode, ReorderNode, SetParam, SetBypass, SetLocked, SetBand,
                     RemoveBand, SetBandParam, SetBandEnabled, SetMonitorMode, AttachHost, SetEditorVisible,
                     AdoptRack, GrowTelemetry>;

    template <class Alt>
        requires(!std::is_same_v<std::decay_t<Alt>, EngineCommand>)
    EngineCommand(Alt&& alt) : value(std::forward<Alt>(alt)) {}
    // Out of line: destroying a command may free nodes and telemetry buffers,
    // whose classes only engine_command.cpp needs to know.
    EngineCommand(EngineCommand&& other) noexcept;
    EngineCommand& operator=(EngineCommand&& other) noexcept;
    ~EngineCommand();
    EngineCommand(const EngineCommand&) = delete;
    EngineCommand& operator=(const EngineCommand&) = delete;

    size_t index() const noexcept { return value.index(); }

    Alternatives value;
};

// True for the five alternatives that can carry something to free (8, 9, 19, 21, 22).
bool isRackCommand(const EngineCommand& command) noexcept;
// Mix thread, engine mutex held: trades the queue's storage for the batch's.
void takeCommands(std::vector<EngineCommand>& queue, std::vector<EngineCommand>& batch) noexcept;
// Destroys every command of the batch in order, keeping the batch's capacity.
void clearCommands(std::vector<EngineCommand>& batch) noexcept;
