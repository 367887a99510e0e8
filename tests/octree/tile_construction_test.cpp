/*
 * Tests the tile construction stage: splitOctants partitions a point range in place, buildTiles
 * grows a block's tile tree, and processBatch encodes a range of blocks into files while printing
 * progress. The helpers make a block at a key, with the root box at the origin, and fill it with
 * seeded random points so runs repeat. The spread argument packs points near the block centre to
 * force deep subdivision.
 */
#include "octree/tile_construction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "codec/tile_stream.h"

namespace {

std::string freshDir(const std::string& name) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vistrel-octree-" + name);
    // Removed first so that files left from an earlier run cannot satisfy the existence checks.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

TileCodecParams defaultParams() {
    TileCodecParams params;
    params.levels = 9;
    params.innerCellType = 1;
    params.leafCellType = 2;
    params.jpegQuality = 90.0f;
    params.meanPointDistance = 0.01f;
    return params;
}

// A block at `key` (root box from the origin) with n random points.
TileBlock blockWithPoints(const TileKey& key, int32_t minLevel, size_t n, uint32_t seed, double spread = 1.0) {
    TileBlock block = makeTileBlock(key, keyBox(key, {0, 0, 0}), minLevel);
    // Positions are stored relative to the block's box minimum, so values in [0, side) lie inside
    // the block.
    block.points.origin = {block.boxMin.x, block.boxMin.y, block.boxMin.z};
    const double side = levelSide(key.level);
    std::mt19937 random(seed);
    // A cube of `spread` times the side around the block's centre.
    std::uniform_real_distribution<double> unit(0.5 - spread / 2, 0.5 + spread / 2);
    // Spread 0.03 keeps coordinates within [0.485, 0.515] of the side, while spread 1 uses the
    // whole block.
    for (size_t i = 0; i < n; ++i)
        block.points.appendPosition(static_cast<float>(unit(random) * side), static_cast<float>(unit(random) * side),
                                    static_cast<float>(unit(random) * side));
    return block;
}

// Points on the centre planes go to the upper side; every octant range holds
// only its own points, and the attribute arrays move with the positions.
TEST(SplitOctants, PartitionsAroundTheCentreWithPlanesUpward) {
    struct Case {
        Float3 p;
        int octant;
    };
    // Octant bit 1 is x, 2 is y and 4 is z, each set when that coordinate is at or above 0.5. For
    // example, (0.9, 0.2, 0.7) sets 1 and 4, giving octant 5.
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f}, 7}, {{0.49f, 0.5f, 0.1f}, 2}, {{0.5f, 0.1f, 0.1f}, 1}, {{0.1f, 0.1f, 0.5f}, 4},
        {{0.0f, 0.0f, 0.0f}, 0}, {{0.99f, 0.99f, 0.1f}, 3}, {{0.9f, 0.2f, 0.7f}, 5}, {{0.3f, 0.6f, 0.5f}, 6},
        {{0.5f, 0.0f, 0.0f}, 1}, {{0.1f, 0.9f, 0.9f}, 6},
    };
    PointBuffer buffer;
    buffer.appendPosition(9, 9, 9);  // outside the range: must stay put
    for (size_t i = 0; i < std::size(cases); ++i) {
        buffer.appendPosition(cases[i].p[0], cases[i].p[1], cases[i].p[2]);
        buffer.appendClass(static_cast<uint8_t>(i));
        buffer.appendColor(static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(3 * i));
    }
    // The first point got only a position, so a class and a color are inserted in front to keep
    // index 0 aligned across the arrays. After that, each point's class is its case index.
    buffer.classes.insert(buffer.classes.begin(), 200);
    buffer.colors.insert(buffer.colors.begin(), {200, 200, 200});
    size_t bounds[9];
    // Only [1, size) is split, and bounds[o] up to bounds[o + 1] is the range of octant o.
    splitOctants(buffer, 1, buffer.size(), {0.5f, 0.5f, 0.5f}, bounds);
    EXPECT_EQ(bounds[0], 1u);
    EXPECT_EQ(bounds[8], buffer.size());
    EXPECT_EQ(buffer.positions[0], 9.0f);
    EXPECT_EQ(buffer.classes[0], 200);
    for (int o = 0; o < 8; ++o)
        for (size_t i = bounds[o]; i < bounds[o + 1]; ++i) {
            const Case& c = cases[buffer.classes[i]];
            EXPECT_EQ(c.octant, o) << "point " << int(buffer.classes[i]);
            EXPECT_EQ(buffer.positions[3 * i], c.p[0]);
            EXPECT_EQ(buffer.positions[3 * i + 2], c.p[2]);
            // The third color byte was set to 3 times the case index, so it shows that colors
            // moved together with their positions.
            EXPECT_EQ(buffer.colors[3 * i + 2], 3 * buffer.classes[i]);
        }
}

TEST(BuildTiles, FewPointsMakeASingleLeafTile) {
    TileBlock block = blockWithPoints({4, 1, 2, 3}, kFineBlockMinLevel, 20, 7);
    buildTiles(block, defaultParams());
    ASSERT_EQ(block.tiles.size(), 1u);
    const Tile& root = block.tiles.at(block.key);
    EXPECT_TRUE(root.isLeaf);
    EXPECT_EQ(root.childMask, 0);
    EXPECT_EQ(block.rootPoints, tilePointCount(root));
    EXPECT_EQ(block.codecParams.leafAllowed, 1);
}

// Without the leaf stop (a block that is not in leaf mode, with a minLevel
// far below), tiles still end at level -3.
TEST(BuildTiles, LevelMinusThreeIsNeverSubdivided) {
    // Dense points and a minLevel of -100 leave level -3 as the only limit on depth.
    TileBlock block = blockWithPoints({0, 0, 0, 0}, -100, 60000, 11, 0.3);
    EXPECT_FALSE(block.leafMode);
    buildTiles(block, defaultParams());
    EXPECT_EQ(block.codecParams.leafAllowed, 0);
    int lowest = 0;
    size_t atLowest = 0;
    for (const auto& [key, tile] : block.tiles) {
        lowest = std::min(lowest, key.level);
        if (key.level == -3) {
            ++atLowest;
            EXPECT_EQ(tile.childMask, 0) << keyText(key);
        }
    }
    EXPECT_EQ(lowest, -3);
    EXPECT_GT(atLowest, 0u);
}

// Tiles of a fine block reach the leaves; every child bit names a tile of
// the block and every tile but the root has its bit in its parent.
TEST(BuildTiles, ChildMasksDescribeTheTree) {
    // 200000 points packed into 3% of a level-6 block force many levels of tiles.
    TileBlock block = blockWithPoints({6, 0, 0, 0}, kFineBlockMinLevel, 200000, 5, 0.03);
    buildTiles(block, defaultParams());
    ASSERT_GT(block.tiles.size(), 1u);
    for (const auto& [key, tile] : block.tiles) {
        for (int i = 0; i < 8; ++i)
            if (tile.childMask & (1u << i)) {
                EXPECT_TRUE(block.tiles.count(childKey(key, i))) << keyText(key);
            }
        if (key != block.key) {
            ASSERT_TRUE(block.tiles.count(parentKey(key)));
            EXPECT_TRUE(block.tiles.at(parentKey(key)).childMask & (1u << childNumber(key)));
        }
        if (tile.childMask == 0) {
            EXPECT_TRUE(tile.isLeaf || key.level == -3) << keyText(key);
        }
    }
}

Octree makeOctree(const std::string& dir, int32_t rootLevel) {
    const double side = levelSide(rootLevel);
    // Builds an octree whose root cube starts at the origin with side levelSide(rootLevel) and
    // writes under dir.
    return Octree(rootLevel, 9, 0, {0, 0, 0}, {side, side, side}, {0, 0, 0}, {side, side, side}, dir, "ds");
}

TEST(ProcessBatch, ThreeBlocksReportSixSteps) {
    const std::string dir = freshDir("progress");
    Octree octree = makeOctree(dir + "/data", 8);
    std::vector<TileBlock> blocks;
    blocks.push_back(blockWithPoints({5, 0, 0, 0}, kFineBlockMinLevel, 30, 1));
    blocks.push_back(blockWithPoints({5, 1, 0, 0}, kFineBlockMinLevel, 30, 2));
    blocks.push_back(blockWithPoints({5, 0, 1, 0}, kFineBlockMinLevel, 30, 3));
    blocks.push_back(blockWithPoints({5, 1, 1, 0}, kFineBlockMinLevel, 30, 4));  // not in the batch
    EncodingStats stats;
    int shown = 0;
    int files = 0;
    testing::internal::CaptureStdout();
    // The range {0, 3} takes blocks 0 to 2. Both callbacks count with omp atomic because they may
    // run on several threads during the batch.
    processBatch(octree, defaultParams(), {0, 3}, blocks, [&](const TileBlock&) {
#pragma omp atomic
        ++shown;
    }, [&](const std::string&, const std::string&) {
#pragma omp atomic
        ++files;
    }, stats);
    const std::string output = testing::internal::GetCapturedStdout();
    // Each block reports two steps, so three blocks make six. 1/6 prints as 16%, so percentages
    // are truncated, and at the end the line is blanked.
    EXPECT_EQ(output, "16% processed\r33% processed\r50% processed\r66% processed\r83% processed\r100% processed\r"
                      "                  \r");
    EXPECT_EQ(shown, 3);
    // Six file callbacks for the three blocks in the range.
    EXPECT_EQ(files, 6);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(blocks[i].tiles.empty());
        EXPECT_TRUE(blocks[i].points.positions.empty());
        // Capacity 0 shows the point memory is released, not just cleared. rootPoints is kept
        // while estimatedPoints is set to zero.
        EXPECT_EQ(blocks[i].points.positions.capacity(), 0u);
        EXPECT_EQ(blocks[i].estimatedPoints, 0u);
        EXPECT_GT(blocks[i].rootPoints, 0u);
        EXPECT_TRUE(std::filesystem::exists(dir + "/data/" + keyText(blocks[i].key) + ".bin"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/data/" + keyText(blocks[3].key) + ".bin"));
    EXPECT_EQ(blocks[3].points.size(), 30u);
}

// A coarse block stops at its minLevel; the tiles there get child bits
// exactly for the finer block roots below them, and no other tile does.
TEST(ProcessBatch, CoarseBlockPointsToFinerRoots) {
    const std::string dir = freshDir("coarse");
    Octree octree = makeOctree(dir + "/data", 10);
    const TileKey key{10, 0, 0, 0};
    TileBlock block = makeTileBlock(key, keyBox(key, octree.rootMin), 8);
    // The origin equals the octree's root minimum (0,0,0), so box coordinates can be stored
    // unchanged.
    block.points.origin = {0, 0, 0};
    const TileKey roots[] = {{7, 0, 0, 0}, {7, 3, 1, 0}, {7, 7, 7, 7}, {7, 2, 0, 0}};
    for (const TileKey& root : roots) {
        block.childRoots.insert(root);
        const Box box = keyBox(root, octree.rootMin);
        for (int i = 0; i < 200; ++i)
            block.points.appendPosition(static_cast<float>(box.min.x + 1 + (i % 100)),
                                        static_cast<float>(box.min.y + 1 + (i / 3) % 100),
                                        static_cast<float>(box.min.z + 5));
    }
    std::vector<TileBlock> blocks;
    blocks.push_back(std::move(block));
    std::map<TileKey, uint8_t> masks;
    EncodingStats stats;
    testing::internal::CaptureStdout();
    // Copies every tile mask inside the callback, because processBatch frees the block's tiles
    // afterwards.
    processBatch(octree, defaultParams(), {0, 1}, blocks, [&](const TileBlock& b) {
        for (const auto& [k, tile] : b.tiles) masks[k] = tile.childMask;
    }, [](const std::string&, const std::string&) {}, stats);
    testing::internal::GetCapturedStdout();

    std::map<TileKey, uint8_t> expected;
    // Each finer root sets bit childNumber(root) in its parent's mask, and a parent shared by two
    // roots gets both bits.
    for (const TileKey& root : roots) expected[parentKey(root)] |= static_cast<uint8_t>(1u << childNumber(root));
    for (const auto& [k, mask] : masks) {
        EXPECT_GE(k.level, 8) << keyText(k);
        if (k.level == 8) {
            // For a level-8 tile with no finer root below it, expected[k] inserts 0, so that tile
            // must have no child bits.
            EXPECT_EQ(mask, expected[k]) << keyText(k);
        }
    }
    // Every parent of a finer root must exist as a tile.
    for (const auto& [k, mask] : expected) EXPECT_TRUE(masks.count(k)) << keyText(k);
    // The lowest level in the encoding stats is 8, the block's minLevel.
    EXPECT_EQ(stats.levels.begin()->first, 8);
}

}  // namespace
