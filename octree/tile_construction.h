// Tile construction: a loaded block's points split recursively into the
// octree's tiles, each tile encoded from its points as it is reached, and the
// batch driver that builds, shows and writes every block of a batch.
//
// Concurrency: processBatch opens one OpenMP parallel region with a task
// loop over the batch's blocks; inside a block every non-empty octant is
// built by its own task (nested to any depth) and every tile is encoded to
// its binary form by its own task (block_writer.h). Insertions into a
// block's tile table and the batch progress counter each have their own
// named critical section.
#pragma once

#include <functional>
#include <vector>

#include "codec/stats.h"
#include "codec/tile.h"
#include "octree/block_writer.h"
#include "octree/octree.h"
#include "octree/planning.h"
#include "octree/tile_block.h"

// Receives a block whose tiles are built, before its files are written.
// Called from worker threads, concurrently for different blocks.
using OnBlock = std::function<void(const TileBlock& block)>;

// Builds the block's tile tree from its loaded points: copies `params` into
// the block's codecParams with leafAllowed = leafMode, encodes the root tile
// over all points with the float box (0,0,0)..(boxMax - boxMin), and below
// it every non-empty octant of every tile that does not stop: tiles below
// level -2 always stop, fine blocks stop at leaf tiles, coarse blocks at
// minLevel. Points on a tile's centre plane go to the upper child. Sets
// rootPoints. Reorders the point buffer, but leaves it allocated.
//
// Call inside an OpenMP parallel region for parallel subtrees; alone it
// runs every task at once on the calling thread.
void buildTiles(TileBlock& block, const TileCodecParams& params);

// Builds and writes blocks [batch.first, batch.last) of the list: for each,
// buildTiles, release of its points, a progress report, for a coarse block
// the child bits of its lowest tiles for the finer block roots below them,
// onBlock, writeBlock (which calls onFile twice), release of its tiles, and
// another progress report. Progress lines read "<percent>% processed\r",
// two steps per block. Both callables must be set.
void processBatch(const Octree& octree, const TileCodecParams& params, const Batch& batch,
                  std::vector<TileBlock>& blocks, const OnBlock& onBlock, const OnFile& onFile,
                  EncodingStats& stats);

// Splits points [first, last) of the buffer in place into the eight octants
// around `centre` (z first, then y, then x; a point on a dividing plane goes
// to the upper side), moving every attribute array with the positions.
// bounds[i]..bounds[i + 1] is then the range of octant i (child numbering:
// bit 0 upper x, bit 1 upper y, bit 2 upper z).
void splitOctants(PointBuffer& points, size_t first, size_t last, const Float3& centre, size_t bounds[9]);
