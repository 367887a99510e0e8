// Batch loading: filling the point buffers of a batch's blocks before their
// tiles are built.
//
// Fine blocks take their points from the input files, read again in parallel
// (one file per thread), each point routed to the block whose box holds it
// with its attributes mapped to 8 bits; points outside the batch's blocks
// belong to other batches and are skipped. Coarse blocks take the points of
// the root tiles of the finer blocks below them, read back from their block
// files and decoded.
//
// Every block buffer's origin is its boxMin. Appends into block buffers, the
// shared loaded count and the progress output share the unnamed OpenMP
// critical section; a thread collects a run of consecutive points of one
// block privately and appends the run at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "attributes/attribute_stats.h"
#include "octree/octree.h"
#include "octree/planning.h"
#include "octree/scan.h"
#include "octree/tile_block.h"

// Loads the fine blocks [batch.first, batch.last) of `blocks` from the input
// files their sources name (each file read once per batch) and returns the
// sum of their estimatedPoints. Each block buffer is emptied and reserved for
// its estimate first. Attributes are stored for every mode that is not
// disabled: colors by adjustColor, intensities by adjustIntensity, classes
// as the low 8 bits; a file lacking an attribute contributes the mapping of
// 0. Prints "<n> M points of <total> M loaded\r" progress lines.
// `open` must be safe to call from several threads at once.
uint64_t loadBatch(const Batch& batch, const std::vector<std::string>& paths, const AttributeStats& stats,
                   std::vector<TileBlock>& blocks, const LoaderFactory& open);

// The same through createLoader.
uint64_t loadBatch(const Batch& batch, const std::vector<std::string>& paths, const AttributeStats& stats,
                   std::vector<TileBlock>& blocks);

// Loads each coarse block of the batch, one after another, from the root
// tiles of its finer blocks (its sources, indices into `finer`), read from
// their ".bin" files in octree.workDir in parallel. A block file that cannot
// be read is the fatal error "Error reading <path>"; corrupt tile data ends
// in the codec's fatal errors.
void loadCoarseBatch(const Batch& batch, const Octree& octree, const AttributeStats& stats,
                     const std::vector<TileBlock>& finer, std::vector<TileBlock>& coarse);
