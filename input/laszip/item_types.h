// Item types of the LASzip item list: which part of a point record an item
// covers, and its fixed size.
#pragma once

#include <cstdint>

namespace laszip {

enum : uint16_t {
    kItemByte = 0,          // extra bytes, point formats 0-5
    kItemPoint10 = 6,       // the 20-byte core of formats 0-5
    kItemGpsTime11 = 7,
    kItemRgb12 = 8,
    kItemWavepacket13 = 9,
    kItemPoint14 = 10,      // the 30-byte core of formats 6-10
    kItemRgb14 = 11,
    kItemRgbNir14 = 12,
    kItemWavepacket14 = 13,
    kItemByte14 = 14,       // extra bytes, point formats 6-10
};

// Name of an item type for messages ("POINT10"), or null for unknown types.
const char* itemName(uint16_t type);

// Fixed size of an item type, 0 for the variable-size BYTE items and unknown
// types.
uint32_t itemSize(uint16_t type);

}  // namespace laszip
