#pragma once
// The number that names a node class on the wire, in chain descriptions, in
// the voice catalog and in telemetry records.
#include <cstdint>

using NodeType = uint16_t;

// Types the factory never answers for: segment nodes come only from
// makeSegmentNode, and numbers from kNodeTypeCount up name no class.
constexpr NodeType kSegmentNodeType = 42;
constexpr NodeType kNodeTypeCount = 44;
