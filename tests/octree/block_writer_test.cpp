/*
 * Tests writeBlock, which encodes a block's built tiles into one block file plus an index file,
 * reports each file to a callback and adds to the encoding statistics. Every test builds its block
 * the same way: random points from a fixed seed go into a block made by makeTileBlock, buildTiles
 * turns them into tiles, and an Octree points the output at a fresh directory. The tests then read
 * the written files back. They check the bytes against writeTile's own output, and they decode the
 * index with TileIndex and every tile with readTile.
 */
#include "octree/block_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/tile_stream.h"
#include "octree/tile_construction.h"
#include "octree/tile_index.h"

namespace {

// Removes anything left by an earlier run, so each test starts from an empty directory.
std::string freshDir(const std::string& name) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vistrel-writer-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Reads the whole file; if the file cannot be opened, the stream fails and the result is empty, so
// the byte comparisons then fail instead of crashing.
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The codec settings shared by all tests; builtBlock passes them to buildTiles.
TileCodecParams params() {
    TileCodecParams p;
    p.leafCellType = 2;
    p.meanPointDistance = 0.05f;
    return p;
}

// The root box is the cube of side levelSide(rootLevel) at the origin and serves as both root and
// content box; the dataset id becomes the prefix of the names passed to the callback.
Octree makeOctree(const std::string& dir, int32_t rootLevel) {
    const double side = levelSide(rootLevel);
    return Octree(rootLevel, 9, 0, {0, 0, 0}, {side, side, side}, {0, 0, 0}, {side, side, side}, dir, "ds42");
}

// Points fall uniformly in a centred cube covering the fraction spread of the block side, relative
// to the block origin: with spread 0.03 and side s they lie in [0.485s, 0.515s]. Seed 3 gives the
// same points and tiles on every run.
TileBlock builtBlock(const Octree& octree, const TileKey& key, size_t n, double spread) {
    TileBlock block = makeTileBlock(key, keyBox(key, octree.rootMin), kFineBlockMinLevel);
    block.points.origin = {block.boxMin.x, block.boxMin.y, block.boxMin.z};
    const double side = levelSide(key.level);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> unit((0.5 - spread / 2) * side, (0.5 + spread / 2) * side);
    for (size_t i = 0; i < n; ++i)
        block.points.appendPosition(static_cast<float>(unit(random)), static_cast<float>(unit(random)),
                                    static_cast<float>(unit(random)));
    buildTiles(block, params());
    return block;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The block (level 9, x 5, y 3, z 0) of a single leaf tile: files named
// 9-0-3-5, the block file is the tile's binary form, the index 16 bytes.
TEST(WriteBlock, SingleLeafTileBlock) {
    const std::string dir = freshDir("single") + "/data";
    const Octree octree = makeOctree(dir, 12);
    TileBlock block = builtBlock(octree, {9, 5, 3, 0}, 25, 1.0);
    ASSERT_EQ(block.tiles.size(), 1u);
    // The block's root tile is stored under the block's own key.
    Tile& tile = block.tiles.at(block.key);
    ASSERT_TRUE(tile.isLeaf);
    // Without attributes the binary form is deterministic.
    std::vector<uint8_t> expectedBin;
    // The tile is encoded separately with the block's parameters, so the written block file can be
    // compared byte for byte.
    writeTile(tile, expectedBin, block.codecParams);

    EncodingStats stats;
    Files files;
    writeBlock(block, octree, stats, [&](const std::string& path, const std::string& name) { files.push_back({path, name}); });

    const Files expectedFiles = {{dir + "/9-0-3-5.bin", "ds42/9-0-3-5.bin"}, {dir + "/9-0-3-5.idx", "ds42/9-0-3-5.idx"}};
    EXPECT_EQ(files, expectedFiles);
    EXPECT_EQ(readBytes(dir + "/9-0-3-5.bin"), expectedBin);
    // The tile's encoded size, shifted left by eight bits.
    const uint32_t first = static_cast<uint32_t>(expectedBin.size()) << 8;
    const uint32_t box = packContentBox(tile);
    // After the fixed eight-byte header come the word `first` and then the packed content box,
    // each least significant byte first.
    const std::vector<uint8_t> expectedIdx = {
        0x49, 0x01, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00,
        static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first >> 16),
        static_cast<uint8_t>(first >> 24), static_cast<uint8_t>(box), static_cast<uint8_t>(box >> 8),
        static_cast<uint8_t>(box >> 16), static_cast<uint8_t>(box >> 24)};
    EXPECT_EQ(readBytes(dir + "/9-0-3-5.idx"), expectedIdx);
    // Nothing encoded is left in the block once it has been written.
    EXPECT_TRUE(block.encodedTiles.empty());
    ASSERT_EQ(stats.levels.size(), 1u);
    EXPECT_EQ(stats.levels.at(9).tiles, 1u);
    EXPECT_EQ(stats.levels.at(9).leafTiles, 1u);
    EXPECT_EQ(stats.totalBytes(), tile.sectionBytes[0]);  // geometry only
}

// Many tiles: the index lists every tile once, the root first; the sizes add
// up to the block file; every tile reads back from its offset.
TEST(WriteBlock, IndexDescribesEveryTileOfTheBlockFile) {
    const std::string dir = freshDir("many") + "/data";
    const Octree octree = makeOctree(dir, 7);
    // 300000 points squeezed into 3% of the side are dense enough to split into more than eight
    // tiles.
    TileBlock block = builtBlock(octree, {7, 0, 0, 0}, 300000, 0.03);
    ASSERT_GT(block.tiles.size(), 8u);
    // Keys and child masks are recorded before writing so they can be compared with what the index
    // says.
    std::vector<std::pair<TileKey, uint8_t>> tiles;
    for (const auto& [key, tile] : block.tiles) tiles.push_back({key, tile.childMask});
    EncodingStats stats;
#pragma omp parallel
#pragma omp single
    // writeBlock is called by one thread of an OpenMP parallel region, so a team of threads is
    // available while it runs.
    writeBlock(block, octree, stats, [](const std::string&, const std::string&) {});

    const std::vector<uint8_t> bin = readBytes(dir + "/7-0-0-0.bin");
    const std::vector<uint8_t> idx = readBytes(dir + "/7-0-0-0.idx");
    TileIndex index({7, 0, 0, 0}, kFineBlockMinLevel);
    index.read(idx.data(), idx.size());
    ASSERT_EQ(index.entries.size(), tiles.size());
    // The offset that TileIndex::read reaches equals the block file length, so the tile sizes add
    // up to the whole file.
    EXPECT_EQ(index.offset, bin.size());
    EXPECT_EQ(index.entries.at(block.key).offset, 0u);
    uint64_t tileCount = 0;
    for (const auto& level : stats.levels) tileCount += level.second.tiles;
    EXPECT_EQ(tileCount, tiles.size());
    for (const auto& [key, mask] : tiles) {
        SCOPED_TRACE(keyText(key));
        ASSERT_TRUE(index.entries.count(key));
        const TileIndexEntry& entry = index.entries.at(key);
        EXPECT_EQ(entry.childMask, mask);
        ASSERT_LE(entry.offset + entry.size, bin.size());
        // Each entry's byte range is decoded on its own; atEnd shows that the tile uses exactly
        // the size the index gives.
        ByteReader reader(bin.data() + entry.offset, entry.size);
        Tile tile;
        readTile(tile, reader);
        EXPECT_TRUE(reader.atEnd());
        EXPECT_EQ(tile.childMask, mask);
    }
}

TEST(WriteBlockDeathTest, UnwritableDirectoryIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // no fork of a process with OpenMP threads
    const std::string dir = freshDir("gone") + "/data";
    const Octree octree = makeOctree(dir, 8);
    TileBlock block = builtBlock(octree, {8, 0, 0, 0}, 10, 1.0);
    // The directory is removed after the Octree created it, so writing must fail; the expected
    // message names the .bin file.
    std::filesystem::remove_all(dir);
    EncodingStats stats;
    EXPECT_DEATH(writeBlock(block, octree, stats, [](const std::string&, const std::string&) {}),
                 "Error creating " + dir + "/8-0-0-0.bin");
}

}  // namespace
