/*
 * Fills in a planned block's key, levels and box; a fine block is marked by minLevel
 * kFineBlockMinLevel.
 */
#include "octree/tile_block.h"

TileBlock makeTileBlock(const TileKey& key, const Box& box, int32_t minLevel) {
    TileBlock block;
    block.key = key;
    block.minLevel = minLevel;
    block.leafMode = minLevel == kFineBlockMinLevel;
    block.boxMin = box.min;
    block.boxMax = box.max;
    return block;
}
