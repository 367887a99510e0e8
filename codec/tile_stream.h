// The binary form of one tile and the four operations through which the rest
// of the program uses the codec.
//
// Layout: magic 0x54 ("T"), version 1, leaf flag, child mask, point-size hint
// byte (16 * hint rounded; 0 for a tile without points), then tagged sections
// and the end tag 255:
//   tag 1 geometry:    varint length, geometry payload (always present)
//   tag 2 colors:      color payload (only when the tile has colors)
//   tag 3 intensities: intensity payload (only when present)
//   tag 4 classes:     class payload (only when present)
// A reader skips any other tag as a varint length and that many bytes. The
// form is self-delimiting, so tiles can be stored back to back.
//
// Thread safety: every function touches only its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/tile.h"

// Encodes points [first, last) of `buffer` (inside the box [boxMin, boxMax],
// same frame as the positions) into the tile's geometry, leaf flag, hint,
// content box and attribute arrays. Reorders the range; leaves childMask.
void encodeTile(Tile& tile, PointBuffer& buffer, size_t first, size_t last, const Float3& boxMin,
                const Float3& boxMax, const TileCodecParams& params);

// Appends the tile's binary form to `out`, JPEG quality from `params`, and
// sets all four sectionBytes counters (0 for an absent section).
void writeTile(Tile& tile, std::vector<uint8_t>& out, const TileCodecParams& params);

// Reads one tile from the reader's position up to and including its end tag
// and decodes every section into `tile` (geometry streams, attribute arrays,
// header fields, the counters of the sections read). A wrong magic, or data
// that ends before the end tag, is "Invalid tile data"; a version other than
// 1 is "Unsupported file version"; a tile without a geometry section is
// "Invalid tile data".
void readTile(Tile& tile, ByteReader& in);

// Empties the positions and attribute arrays of `out` (not its origin) and
// fills them with the tile's points inside the box [boxMin, boxMax]. An
// attribute array is filled only when the tile carries that attribute.
void decodeTile(const Tile& tile, const Float3& boxMin, const Float3& boxMax, PointBuffer& out);

// The content box as one word: minX | minY << 5 | minZ << 10 | maxX << 15 |
// maxY << 20 | maxZ << 25; 0xFFFFFFFF for the empty box.
uint32_t packContentBox(const Tile& tile);
