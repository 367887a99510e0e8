#include "octree/block_writer.h"

#include <fstream>
#include <utility>
#include <vector>

#include "codec/tile_stream.h"
#include "octree/tile_index.h"
#include "support/logger.h"
#include "support/text.h"

namespace {

struct Walk {
    const TileBlock& block;
    std::ofstream& file;
    TileIndex& index;
};

// Writes the tile `key` and, through its child mask, the tiles below it that
// belong to the block. A key without a tile is the root of a finer block
// stored elsewhere. Recursion depth is bounded by the number of levels.
void writeTiles(Walk& walk, const TileKey& key) {
    auto tile = walk.block.tiles.find(key);
    if (tile == walk.block.tiles.end()) return;
    const std::string& bytes = walk.block.encodedTiles.at(key);
    walk.file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    walk.index.append(static_cast<uint32_t>(bytes.size()), tile->second.childMask, packContentBox(tile->second));
    for (int i = 0; i < 8; ++i)
        if (tile->second.childMask & (1u << i)) writeTiles(walk, childKey(key, i));
}

}  // namespace

std::string blockFileName(const TileKey& key, const char* extension) { return keyText(key) + extension; }

std::string blockLocalPath(const Octree& octree, const TileKey& key, const char* extension) {
    return octree.workDir + "/" + blockFileName(key, extension);
}

std::string blockRemoteName(const Octree& octree, const TileKey& key, const char* extension) {
    return octree.datasetId + "/" + blockFileName(key, extension);
}

void writeBlock(TileBlock& block, const Octree& octree, EncodingStats& stats, const OnFile& onFile) {
    const std::string binPath = blockLocalPath(octree, block.key, ".bin");
    const std::string idxPath = blockLocalPath(octree, block.key, ".idx");

    // 1. Encode every tile in its own task. The bytes are complete before
    // the shared table and the statistics are touched.
    for (auto& entry : block.tiles) {
        const TileKey key = entry.first;
        Tile* tile = &entry.second;
#pragma omp task firstprivate(key, tile) shared(block, stats, binPath)
        {
            std::vector<uint8_t> bytes;
            writeTile(*tile, bytes, block.codecParams);
            if (bytes.size() >= kMaxTileBytes)
                logger.fatal(format("Error writing %s: tile %s takes %zu bytes, more than the tile index can "
                                    "describe (16 MiB)",
                                    binPath.c_str(), keyText(key).c_str(), bytes.size()));
            std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
#pragma omp critical(encodedTiles)
            {
                block.encodedTiles[key] = std::move(text);
                stats.addTile(key.level, *tile);
            }
        }
    }
#pragma omp taskwait

    // 2-4. The block file, tiles in tile order, and the index entries.
    TileIndex index(block.key, block.minLevel);
    {
        std::ofstream file(binPath, std::ios::binary | std::ios::trunc);
        if (!file) logger.fatal("Error creating " + binPath);
        Walk walk{block, file, index};
        writeTiles(walk, block.key);
        file.close();
        if (!file) logger.fatal("Error writing " + binPath);
    }
    decltype(block.encodedTiles)().swap(block.encodedTiles);

    // 5. The index file.
    {
        std::ofstream file(idxPath, std::ios::binary | std::ios::trunc);
        if (!file) logger.fatal("Error creating " + idxPath);
        index.write(file);
        file.close();
        if (!file) logger.fatal("Error writing " + idxPath);
    }

    // 6. Both files stay in the directory: coarser levels read the block file back.
    onFile(binPath, blockRemoteName(octree, block.key, ".bin"));
    onFile(idxPath, blockRemoteName(octree, block.key, ".idx"));
}
