// Per-level counts of tiles, points and section bytes gathered while tiles
// are written, and the "bytes per point" report made from them.
//
// Thread safety: none of its own; addTile runs inside the tile writers'
// critical section, report and totalBytes after all writers have finished.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>

#include "codec/tile.h"

struct LevelStats {
    uint64_t points = 0;      // sum of tilePointCount over the level's tiles
    uint64_t tiles = 0;
    uint64_t leafTiles = 0;
    uint64_t leafPoints = 0;  // sum of tilePointCount over the leaf tiles
    uint64_t xyzBytes = 0;    // geometry payload bytes
    uint64_t rgbBytes = 0;    // color JPEG bytes
    uint64_t intBytes = 0;    // intensity JPEG bytes
    uint64_t clsBytes = 0;    // compressed class bytes
};

struct EncodingStats {
    std::map<int32_t, LevelStats> levels;  // by tile level, ascending

    // Adds a written tile (its sectionBytes set by writeTile) to its level.
    void addTile(int32_t level, const Tile& tile);

    // One line per level, then a closing "Total:" line without a newline.
    // A quotient whose divisor is 0 prints as 0.00.
    void report(std::ostream& out) const;

    // The section bytes of all levels together.
    uint64_t totalBytes() const;
};
