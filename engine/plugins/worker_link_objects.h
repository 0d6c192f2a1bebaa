#pragma once
// The named kernel objects of one worker link as the engine creates them
// before it starts a child: main mapping, event, state mapping and, for a run
// of nodes, the segment mapping, with the header's fixed words written.
#include <string>

#include "engine/plugins/worker_link_layout.h"
#include "platform/win/handles.h"

// "Local\" + prefix + "_" + this process's id + "_" + a process-wide counter.
std::string makeKernelObjectName(const std::string& prefix);

class WorkerLinkObjects {
public:
    WorkerLinkObjects() = default;
    WorkerLinkObjects(const WorkerLinkObjects&) = delete;
    WorkerLinkObjects& operator=(const WorkerLinkObjects&) = delete;
    ~WorkerLinkObjects();

    // Creates every object (zero-filled) and writes magic, version, maxBlock,
    // channels, sampleRate and parentPid. False when any object cannot be made;
    // what was made is released with the record.
    bool create(uint32_t maxBlock, uint32_t channels, uint32_t sampleRate, bool withSegment);

    std::string mainName;
    std::string eventName;
    HANDLE mainMapping = nullptr;
    HANDLE stateMapping = nullptr;
    HANDLE segmentMapping = nullptr;
    HANDLE event = nullptr;
    LinkHeader* header = nullptr;
    uint8_t* state = nullptr;
    SegmentArea* segment = nullptr;
};
