// The tile index: the small file beside each tile block file that says where
// every tile of the block lies in the block file and how the tiles hang
// together.
//
// File layout (all words unsigned 32-bit little-endian):
//   word 0:   0x49 ('I') | version 1 << 8 | depth << 16, where depth is the
//             block key's level minus its minLevel for a coarse block and
//             255 ("down to the leaves") for a fine block
//   word 1:   n, the number of tiles
//   2 words per tile, in tile order: size << 8 | childMask, content box word
//
// Tile order is depth-first pre-order from the block's root tile, children in
// increasing child number, through the tiles of the block only. A tile's
// offset in the block file is the sum of the sizes before it.
//
// Thread safety: plain data; one index belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <unordered_map>
#include <vector>

#include "octree/tile_block.h"
#include "octree/tile_key.h"

// Sizes are stored in 24 bits: a tile's binary form must be shorter than this.
inline constexpr uint64_t kMaxTileBytes = uint64_t(1) << 24;

// Depth written for fine blocks.
inline constexpr uint32_t kLeafDepth = 255;

struct TileIndexEntry {
    uint64_t offset = 0;      // from the start of the block file
    uint32_t size = 0;        // bytes of the tile's binary form
    uint32_t contentBox = 0;  // packed content box
    uint8_t childMask = 0;
};

struct TileIndex {
    TileIndex() = default;
    TileIndex(const TileKey& root, int32_t blockMinLevel) : rootKey(root), minLevel(blockMinLevel) {}

    TileKey rootKey;
    int32_t minLevel = kFineBlockMinLevel;
    // Filled by read(): one entry per tile reached from the root.
    std::unordered_map<TileKey, TileIndexEntry, TileKeyHash> entries;
    std::vector<uint32_t> words;  // two per tile, in tile order
    size_t cursor = 0;            // reading position in words
    uint64_t offset = 0;          // running block-file offset while reading

    // The depth field: rootKey.level - minLevel when the key level is at or
    // above minLevel (coarse block), kLeafDepth otherwise (fine block).
    uint32_t depth() const;

    // The header word: 0x0149 | depth << 16.
    uint32_t headerWord() const;

    // Appends one tile's entry. `size` must be below kMaxTileBytes.
    void append(uint32_t size, uint8_t childMask, uint32_t contentBox);

    // Number of tiles appended or read.
    size_t tileCount() const { return words.size() / 2; }

    // Writes the header word, the count and all entry words.
    void write(std::ostream& out) const;

    // Reads a whole index file held in memory; rootKey must be set. Fills
    // words and entries (depth-first from rootKey, down to the depth the
    // header allows, never past the n entries). A first byte other than 0x49,
    // a count beyond the bytes present, or a walk that leaves the octree's
    // key range is the fatal error "Invalid TileIndex data".
    void read(const uint8_t* data, size_t size);

    // Reads the index from a stream positioned at its start (to its end).
    void read(std::istream& in);
};
