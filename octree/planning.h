// Planning of tile blocks: the fine block level, the fine blocks with the
// input files each needs, their order, the division of a block list into
// batches that fit the memory budget, and level after level the coarser
// blocks built from the root tiles of the finer ones, up to the root tile.
//
// Fine planning estimates points from the spatial maps; coarse planning sums
// the finished blocks' rootPoints. All functions run on the calling thread
// (the main thread); the map estimates inside are OpenMP parallel loops.
#pragma once

#include <cstdint>
#include <vector>

#include "octree/geometry.h"
#include "octree/octree.h"
#include "octree/smap.h"
#include "octree/tile_block.h"
#include "octree/tile_key.h"

// A half-open range [first, last) of indices into a block list.
struct Batch {
    int32_t first = 0;
    int32_t last = 0;
};

inline bool operator==(const Batch& a, const Batch& b) { return a.first == b.first && a.last == b.last; }

// Memory the batch planner counts per point.
inline constexpr uint64_t kBytesPerPlannedPoint = 22;

// Sum of estimatePoints over all maps (a parallel loop over the maps).
uint64_t estimateBox(const std::vector<SMap>& maps, const Vec3& min, const Vec3& max);

// The fine block level: the finest level at which some box of the octree,
// split from the root box, first estimates fewer than maxPoints points. A box
// that is no larger than the cells of every map with points in it is not
// split further, because its octants would estimate just as much (a box
// inside a cell inherits the whole cell's count): very dense cells end the
// descent at their own size, and the blocks there may hold more than
// maxPoints. maxPoints below 1 counts as 1.
int32_t chooseBlockLevel(const std::vector<SMap>& maps, const Vec3& rootMin, const Vec3& rootMax, int32_t rootLevel,
                         int32_t maxPoints);

// Appends to `blocks` every block at blockLevel below `key` (whose box is
// `box`) that some map estimates points for, in depth-first child order, with
// the given minLevel (kFineBlockMinLevel for fine blocks). Each block gets the
// maps with a non-zero estimate as sources (in any order until sortBlocks)
// and their sum as estimatedPoints. Empty subtrees are skipped.
void planBlocks(const std::vector<SMap>& maps, const Box& box, const TileKey& key, int32_t blockLevel,
                int32_t minLevel, std::vector<TileBlock>& blocks);

// Sorts each block's sources, then the blocks by their source lists
// (lexicographically, a prefix first), so that blocks needing the same files
// become neighbours. Blocks with equal lists keep their planned order.
void sortBlocks(std::vector<TileBlock>& blocks);

// Cuts the list into consecutive batches of at least memBudget / 22
// estimated points each (the last may hold less, and may be empty).
void planBatches(const std::vector<TileBlock>& blocks, uint64_t memBudget, std::vector<Batch>& batches);

// The next coarser block level above the (single-level) list: the finest
// level at which some node, split from the root, holds fewer than maxPoints
// root points of the list's blocks; never below the list's level + 1, so the
// level loop always progresses. maxPoints below 1 counts as 1.
int32_t chooseCoarseLevel(const std::vector<TileBlock>& blocks, const TileKey& rootKey, int32_t maxPoints);

// Appends to `coarse` one block per node at coarseLevel that holds finer
// blocks with root points, in depth-first child order from the root: sources
// are the finer blocks' indices (list order), childRoots their keys,
// estimatedPoints the sum of their rootPoints, minLevel their level + 1.
// Only subtrees that hold finer blocks are visited.
void planCoarseBlocks(const TileKey& rootKey, const Octree& octree, int32_t coarseLevel,
                      const std::vector<TileBlock>& finer, std::vector<TileBlock>& coarse);
