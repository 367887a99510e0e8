// Writing a built tile block: every tile encoded to its binary form (one
// OpenMP task per tile), then the tile block file (".bin": the binary forms
// back to back in tile order) and the tile index file (".idx", see
// tile_index.h), both named after the block key in the octree's local
// directory and handed to onFile with their remote names.
#pragma once

#include <functional>
#include <string>

#include "codec/stats.h"
#include "octree/octree.h"
#include "octree/tile_block.h"

// Receives a written file: its local path and its remote object name. Called
// from worker threads, concurrently for different blocks.
using OnFile = std::function<void(const std::string& localPath, const std::string& remoteName)>;

// Base name of a block's files: the key's text form, e.g. "9-0-3-5".
std::string blockFileName(const TileKey& key, const char* extension);

// Local path (octree.workDir + "/" + name) and remote name (datasetId + "/" + name).
std::string blockLocalPath(const Octree& octree, const TileKey& key, const char* extension);
std::string blockRemoteName(const Octree& octree, const TileKey& key, const char* extension);

// Encodes the block's tiles with its codecParams, adding each to `stats`
// under its level, writes both files, calls onFile for the ".bin" file and
// then the ".idx" file, and releases the encoded tiles. Must run inside an
// OpenMP parallel region (or alone, where the tasks run at once).
//
// Fatal errors: "Error creating <path>" for a file that cannot be opened,
// "Error writing <path>" when writing it fails, and a tile whose binary form
// reaches 2^24 bytes, which the index cannot describe.
void writeBlock(TileBlock& block, const Octree& octree, EncodingStats& stats, const OnFile& onFile);
