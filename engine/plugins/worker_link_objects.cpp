/*
 * Creates and releases the shared memory and the wake event of one link. The state and segment
 * mappings take their names from the main one by a suffix, so a child needs only the main name and
 * the event name to find everything.
 */
#include "engine/plugins/worker_link_objects.h"

#include <atomic>
#include <cstring>

#include "platform/win/file_mapping.h"
#include "platform/win/process_env.h"
#include "platform/win/sync.h"

namespace {

std::atomic<uint32_t> nameCounter{0};

void* createMapping(const std::string& name, size_t bytes, HANDLE& mapping) {
    // The page file backs the mapping. The size goes in the low 32 bits alone, so `bytes` must
    // stay below 4 GiB.
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(bytes),
                                 name.c_str());
    if (!mapping) return nullptr;
    // If the view fails, the handle stays in `mapping` and the destructor closes it.
    return MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
}

}  // namespace

std::string makeKernelObjectName(const std::string& prefix) {
    const uint32_t n = nameCounter.fetch_add(1);
    // In process 1234 the first link gets "Local\VocariPlugShm_1234_0" and
    // "Local\VocariPlugEvt_1234_1": the counter moves for each name, so neither can be derived
    // from the other.
    return "Local\\" + prefix + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(n);
}

WorkerLinkObjects::~WorkerLinkObjects() {
    // create() may have stopped halfway, so each member is checked before it is released.
    if (header) UnmapViewOfFile(header);
    if (state) UnmapViewOfFile(state);
    if (segment) UnmapViewOfFile(segment);
    for (HANDLE h : {mainMapping, stateMapping, segmentMapping, event})
        if (h) CloseHandle(h);
}

bool WorkerLinkObjects::create(uint32_t maxBlock, uint32_t channels, uint32_t sampleRate, bool withSegment) {
    mainName = makeKernelObjectName("VocariPlugShm");
    eventName = makeKernelObjectName("VocariPlugEvt");
    header = static_cast<LinkHeader*>(createMapping(mainName, kMainMappingBytes, mainMapping));
    if (!header) return false;
    // Auto-reset and initially unset: several SetEvent calls before a wait merge into one wake, so
    // wakes cannot count the orders or blocks posted.
    event = CreateEventA(nullptr, FALSE, FALSE, eventName.c_str());
    if (!event) return false;
    state = static_cast<uint8_t*>(createMapping(mainName + "_st", kStateMappingBytes, stateMapping));
    if (!state) return false;
    if (withSegment) {
        segment = static_cast<SegmentArea*>(createMapping(mainName + "-seg", kSegmentMappingBytes, segmentMapping));
        if (!segment) return false;
        std::memset(static_cast<void*>(segment), 0, kSegmentMappingBytes);
    }
    std::memset(static_cast<void*>(header), 0, kMainMappingBytes);
    header->magic = kLinkMagic;
    header->version = kLinkVersion;
    header->maxBlock = maxBlock;
    header->channels = channels;
    header->sampleRate = sampleRate;
    header->parentPid = GetCurrentProcessId();
    return true;
}
