#pragma once
// A node class's parameter table: one record per parameter in index order,
// clamped by DspNode::setParameter before the class stores or converts it.
#include <cmath>
#include <cstdint>

struct ParamSpec {
    int32_t index;
    const char* name;
    const char* unit;
    float minimum;
    float maximum;
    float defaultValue;
    uint32_t reserved;
};

// Clamps value into entry `index` of a table of `count` records. Returns false
// (and leaves `out` alone) for an index outside the table. A NaN becomes the
// maximum, so a garbage value never reaches a node's state.
inline bool clampParam(const ParamSpec* table, int count, int index, float value, float& out) {
    if (!table || index < 0 || index >= count) return false;
    const ParamSpec& entry = table[index];
    const float upper = (value < entry.maximum) ? value : entry.maximum;  // NaN -> maximum
    out = (entry.minimum > upper) ? entry.minimum : upper;
    return true;
}

// Percent parameters are kept as fractions.
inline float percentToUnit(float percent) { return percent / 100.0f; }

// Choice parameters take the nearest whole number, halves away from zero.
inline int choiceValue(float value) { return static_cast<int>(std::round(value)); }
