// A tile block: the subtree of tiles below one block key, planned, loaded,
// built, written and uploaded as a unit.
//
// Fine blocks are built from input points and reach down to leaf tiles.
// Coarse blocks are built from the root tiles of finer blocks already
// written; their tiles stop at minLevel, one level above the finer blocks,
// whose roots (childRoots) their lowest tiles point to through child masks.
//
// Life of a block: planned (key, levels, box, estimate, sources, childRoots)
// -> loaded (points) -> built (tiles, rootPoints; points released) -> written
// (files queued; tiles and encodedTiles released). All blocks of a level
// live in one list, kept until the next coarser level is built from it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/tile.h"
#include "octree/geometry.h"
#include "octree/tile_key.h"

// The minLevel of a fine block: tiles are subdivided until they are leaves.
inline constexpr int32_t kFineBlockMinLevel = 2147483647;

struct TileBlock {
    TileKey key;                            // the block's root tile
    int32_t minLevel = kFineBlockMinLevel;  // coarse: lowest tile level (finer block level + 1)
    bool leafMode = true;                   // minLevel == kFineBlockMinLevel
    Vec3 boxMin;                            // the root tile's box
    Vec3 boxMax;
    uint64_t estimatedPoints = 0;  // planned points; sizes the buffer; 0 once built
    uint64_t rootPoints = 0;       // points of the built root tile
    // Fine block: indices of the input files whose maps overlap the block,
    // ascending once sorted. Coarse block: indices of the finer blocks below
    // it in the finer list, in list order.
    std::vector<int32_t> sources;
    PointBuffer points;  // origin boxMin
    std::unordered_map<TileKey, Tile, TileKeyHash> tiles;
    std::set<TileKey> childRoots;  // coarse block: root keys of the finer blocks below it
    std::unordered_map<TileKey, std::string, TileKeyHash> encodedTiles;  // binary forms, while writing
    TileCodecParams codecParams;  // the run's settings, leafAllowed = leafMode
};

// A planned block with this key, box and minLevel (leafMode follows from
// minLevel) and nothing else filled in.
TileBlock makeTileBlock(const TileKey& key, const Box& box, int32_t minLevel);
