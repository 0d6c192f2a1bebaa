#pragma once
// The rack a channel's rebuild is making, gathered before it is installed:
// the runs it hosts, the engine nodes made fresh for it, and the editors to
// show again once it plays.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/plugins/plugin_host.h"

class EngineServer;

struct RackInMaking {
    EngineServer& server;
    AudioEngine& engine;
    int32_t channel = 0;
    std::string exePath;
    uint32_t block = 0, channels = 0;
    AudioEngine::FreshNodes freshNodes;
    std::vector<uint32_t> editorIds;
    // The hosted runs, each with its link.
    RunPlan hostedSegments;
    std::vector<WorkerProcessLink*> hostedLinks;
    // The link each fresh node that hosts a child was given, by the node's id.
    std::vector<std::pair<uint32_t, WorkerProcessLink*>> freshLinks;
    // Every link started for the rack over all its plans: none reaches the
    // mix thread before the rack is installed.
    std::vector<const WorkerProcessLink*>& startedHere;
    // The driver's hold on the rack lock, let go while children launch.
    std::unique_lock<std::mutex>* rackLock = nullptr;
    // The runs of the plan left unstarted past the rack's limit: their nodes
    // pass audio through until a later rack starts them.
    const std::vector<RunChange>& deferred;
};
