/*
 * Carries node descriptions and window reports through shared memory. The descriptions are guarded
 * by a generation: the writer makes it odd, fills the records and makes it even again, and the
 * reader accepts its copy only if the generation was even and has not moved.
 */
#include "engine/plugins/segment_descs.h"

#include <cstring>

bool writeSegmentDescs(SegmentArea& area, const std::vector<vocari::SegmentNodeDesc>& descs) {
    // Refused before the generation moves, so descriptions already there stay readable.
    if (descs.empty() || descs.size() > kLinkMaxNodes) return false;
    linkAdd(area.descGeneration, uint64_t{1});
    bool valid = true;
    for (size_t k = 0; k < descs.size(); ++k) {
        const vocari::SegmentNodeDesc& d = descs[k];
        SegmentNodeRecord& r = area.descs[k];
        r.nodeId = d.nodeId;
        r.nodeType = d.nodeType;
        r.bypassed = d.bypassed ? 1 : 0;
        r.locked = d.locked ? 1 : 0;
        // A reference that does not fit marks its record invalid, and the reader then refuses the
        // whole chain.
        r.refValid = d.pluginRef.size() < sizeof r.ref ? 1 : 0;
        r.refLength = r.refValid ? static_cast<uint32_t>(d.pluginRef.size()) : 0;
        if (r.refValid) std::memcpy(r.ref, d.pluginRef.data(), r.refLength);
        valid = valid && r.refValid;
    }
    area.descCount = static_cast<uint32_t>(descs.size());
    linkAdd(area.descGeneration, uint64_t{1});
    return valid;
}

std::optional<std::vector<vocari::SegmentNodeDesc>> readSegmentDescs(const SegmentArea& area) {
    const uint64_t generation = linkLoad(area.descGeneration);
    // Generation 0 means nothing has been written yet.
    if (generation == 0 || (generation & 1)) return std::nullopt;
    const uint32_t count = linkLoad(area.descCount);
    if (count > kLinkMaxNodes) return std::nullopt;
    std::vector<vocari::SegmentNodeDesc> descs;
    for (uint32_t k = 0; k < count; ++k) {
        const SegmentNodeRecord& r = area.descs[k];
        if (!r.refValid || r.refLength >= sizeof r.ref) return std::nullopt;
        descs.push_back({r.nodeId, r.nodeType, r.bypassed != 0, std::string(r.ref, r.refLength), r.locked != 0});
    }
    if (linkLoad(area.descGeneration) != generation) return std::nullopt;
    return descs;
}

void appendWindowReport(LinkHeader& header, const WindowReport& report) {
    // The count keeps growing and its remainder picks the slot, so new reports overwrite the
    // oldest. It moves only after the report is in place.
    const uint32_t n = linkLoad(header.windowReportCount);
    header.windowReports[n % kWindowReportRing] = report;
    linkStore(header.windowReportCount, n + 1);
}
