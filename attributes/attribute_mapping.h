// The per-point mapping of raw colors to the 8-bit values that tiles store.
// Intensity has its own member, AttributeStats::adjustIntensity; a
// classification keeps the low 8 bits of its raw code.
//
// Pure reads of resolved statistics, called from every loading thread
// without locks, once per loaded point.
#pragma once

#include <cstdint>

#include "attributes/attribute_stats.h"

// Writes the mapped red, green and blue bytes of the raw channel values to
// dst[0..2] by the resolved color mode and returns dst. Fatal "adjustColor:
// internal error" for a mode that is not LowByte, HighByte or Stretch.
inline uint8_t* adjustColor(uint8_t* dst, const AttributeStats& stats, int32_t red, int32_t green,
                            int32_t blue) {
    switch (stats.colorMode) {
        case AttributeMode::LowByte:
            dst[0] = static_cast<uint8_t>(red & 0xFF);
            dst[1] = static_cast<uint8_t>(green & 0xFF);
            dst[2] = static_cast<uint8_t>(blue & 0xFF);
            break;
        case AttributeMode::HighByte:
            dst[0] = static_cast<uint8_t>((red >> 8) & 0xFF);
            dst[1] = static_cast<uint8_t>((green >> 8) & 0xFF);
            dst[2] = static_cast<uint8_t>((blue >> 8) & 0xFF);
            break;
        case AttributeMode::Stretch:
            dst[0] = static_cast<uint8_t>(stretchValue(red, stats.colorScale));
            dst[1] = static_cast<uint8_t>(stretchValue(green, stats.colorScale));
            dst[2] = static_cast<uint8_t>(stretchValue(blue, stats.colorScale));
            break;
        default:
            attributeInternalError("adjustColor: internal error");
    }
    return dst;
}
