// Geometry of a tile: the points of a cubic tile become an occupancy octree
// over a grid of 2^L cells per side (one mask byte per node, one stream per
// level), plus, per cell, a fixed pattern of sub-cell positions (the cell
// type) at which the cell's output points sit. Inner tiles keep at most one
// point per cell; leaf tiles keep every occupied sub-position.
//
// Cell types, positions as fractions of the cell, x varying fastest:
//   0: the centre;  1: the centre and the six face positions 1/6, 5/6;
//   2: the 2x2x2 grid of 1/4, 3/4;  3: the 3x3x3 grid of 1/6, 1/2, 5/6.
//
// Thread safety: every function touches only its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/tile.h"

// Encodes points [first, last) of `buffer`, which lie in the box
// [boxMin, boxMax] (same frame as the positions), into the geometry fields of
// `tile` (levelStreams, cellStream, pointStream, subPositions, isLeaf,
// pointSizeHint, contentBox) and its attribute arrays (one entry per output
// point, in decoding order, for each attribute the buffer carries). Reorders
// the points of the range, all attribute arrays with them. Leaves childMask
// and sectionBytes alone. A cell type outside 0..3, or a leaf cell type of 1
// when the tile becomes a leaf, is a fatal error. Points beyond the box are
// kept in the border cells, at the nearest sub-position.
void encodeGeometry(Tile& tile, PointBuffer& buffer, size_t first, size_t last, const Float3& boxMin,
                    const Float3& boxMax, const TileCodecParams& params);

// The geometry section payload of the tile: the level count, every level
// stream (finest first), cellStream and pointStream, each rANS-compressed
// behind its varint length, then the sub-position table as bytes of 1/256.
std::vector<uint8_t> writeGeometry(const Tile& tile);

// Reads one geometry payload from `in` into levelStreams, cellStream,
// pointStream and the sub-position table of `tile`, leaving `in` just past
// it. Truncated data, a length beyond the available bytes or more than 32
// sub-positions end in logger.fatal("Invalid tile data"); bad compressed
// streams in the compressor's own messages.
void readGeometry(ByteReader& in, Tile& tile);

// Appends the tile's points to `out`: one position (single precision, in the
// box [boxMin, boxMax]) per output point and, for every non-empty attribute
// array of the tile, that point's entry. Does not empty `out`. Streams or
// attribute arrays shorter than the masks require end in logger.fatal
// ("Error decoding tile: premature end of stream" and kin); no read goes past
// any array.
void decodeGeometry(const Tile& tile, const Float3& boxMin, const Float3& boxMax, PointBuffer& out);

// Loads the sub-position table of a cell type (0..3) into the tile; any
// other type is the fatal error "Unknown cell type: <type>".
void loadSubPositions(Tile& tile, int cellType);

// Index of the sub-position of the cell type nearest to the relative
// position (u, v, w) in [0, 1)^3; values outside are taken as the nearest
// border column. Type 0 always gives 0; a type outside 0..3 is the fatal
// error "Unsupported cell type: <type>".
int subPositionIndex(int cellType, float u, float v, float w);
