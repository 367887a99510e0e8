#include "octree/planning.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// A map of cell size 2 with `count` points at each position.
SMap mapWith(const std::vector<Vec3>& positions, int count, int32_t exponent = 1) {
    SMap map(exponent);
    for (const Vec3& p : positions)
        for (int i = 0; i < count; ++i) map.addPoint(p.x, p.y, p.z);
    return map;
}

// Four clusters of 10 points in octants 0, 1, 2 and 7 of the root box
// [0, 16)^3 at level 4.
std::vector<SMap> fourClusters() {
    std::vector<SMap> maps;
    maps.push_back(mapWith({{1, 1, 1}, {13, 1, 1}, {1, 13, 1}, {13, 13, 13}}, 10));
    return maps;
}

const Vec3 kRootMin{0, 0, 0};
const Vec3 kRootMax{16, 16, 16};

TEST(ChooseBlockLevel, Table) {
    struct Case {
        const char* name;
        int32_t maxPoints;
        int32_t expected;
    };
    const Case cases[] = {
        {"the whole cloud below the block size is one block", 41, 4},
        {"octants below the block size", 25, 3},
        {"octants just below", 11, 3},
        // Each cluster sits in one cell of side 2: below that size every box
        // estimates the whole cell, so the descent stops at the cell level.
        {"dense cells stop at the cell size", 10, 1},
        {"block size 0", 0, 1},
    };
    std::vector<SMap> maps = fourClusters();
    for (const Case& c : cases) EXPECT_EQ(chooseBlockLevel(maps, kRootMin, kRootMax, 4, c.maxPoints), c.expected) << c.name;
}

// A cell that alone holds maxPoints or more cannot be split by estimates:
// the descent ends at that cell's size, decided per region by the maps that
// have points there.
TEST(ChooseBlockLevel, VeryDenseCellsEndAtTheirCellSize) {
    std::vector<SMap> maps;
    maps.push_back(mapWith({{3, 3, 3}}, 100000, 3));       // cells of side 8
    maps.push_back(mapWith({{600, 600, 600}}, 5000, 2));   // cells of side 4
    maps.emplace_back(1);                                  // no points
    EXPECT_EQ(chooseBlockLevel(maps, {0, 0, 0}, {1024, 1024, 1024}, 10, 1000), 2);
    maps[1] = mapWith({{600, 600, 600}}, 5, 2);
    EXPECT_EQ(chooseBlockLevel(maps, {0, 0, 0}, {1024, 1024, 1024}, 10, 1000), 3);
    EXPECT_EQ(chooseBlockLevel({SMap(1)}, {0, 0, 0}, {2, 2, 2}, 1, 10), 1);

    // A wide file mapped with cells of side 2^16 and a small file with cells
    // of side 2 elsewhere: inside the dense big cell the descent stops at
    // level 16 instead of visiting 8^15 boxes down to the small cell size.
    const double big = 65536;
    maps.clear();
    maps.push_back(mapWith({{1, 1, 1}, {3 * big, 0, 0}}, 2000, 16));
    maps.push_back(mapWith({{5 * big + 1, 1, 1}, {5 * big + 9, 1, 1}}, 600, 1));
    EXPECT_EQ(chooseBlockLevel(maps, {0, 0, 0}, {8 * big, 8 * big, 8 * big}, 19, 1000), 3);  // the small file splits at side 8
    EXPECT_EQ(chooseBlockLevel(maps, {0, 0, 0}, {8 * big, 8 * big, 8 * big}, 19, 1500), 16);
}

TEST(PlanBlocks, FineBlocksInChildOrder) {
    std::vector<SMap> maps = fourClusters();
    maps.push_back(mapWith({{9, 2, 2}, {15, 15, 15}}, 3));
    std::vector<TileBlock> blocks;
    planBlocks(maps, {kRootMin, kRootMax}, {4, 0, 0, 0}, 3, kFineBlockMinLevel, blocks);
    ASSERT_EQ(blocks.size(), 4u);
    const TileKey keys[] = {{3, 0, 0, 0}, {3, 1, 0, 0}, {3, 0, 1, 0}, {3, 1, 1, 1}};
    const uint64_t estimates[] = {10, 13, 10, 13};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const TileBlock& b = blocks[i];
        EXPECT_EQ(b.key, keys[i]);
        EXPECT_EQ(b.estimatedPoints, estimates[i]);
        Box box = keyBox(keys[i], kRootMin);
        EXPECT_EQ(b.boxMin, box.min);
        EXPECT_EQ(b.boxMax, box.max);
        EXPECT_EQ(b.minLevel, kFineBlockMinLevel);
        EXPECT_TRUE(b.leafMode);
        EXPECT_TRUE(b.childRoots.empty());
        std::vector<int32_t> sources = b.sources;
        std::sort(sources.begin(), sources.end());
        EXPECT_EQ(sources, estimates[i] == 13 ? std::vector<int32_t>({0, 1}) : std::vector<int32_t>({0}));
    }

    // At the root level: one block holding everything.
    blocks.clear();
    planBlocks(maps, {kRootMin, kRootMax}, {4, 0, 0, 0}, 4, kFineBlockMinLevel, blocks);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].estimatedPoints, 46u);
}

// Maps large enough for the estimates to run in parallel give the same
// blocks as the single-map sums.
TEST(PlanBlocks, ManyLargeMaps) {
    std::vector<SMap> maps;
    for (int m = 0; m < 5; ++m) {
        std::vector<Vec3> positions;
        for (int i = 0; i < 5000; ++i)
            positions.push_back({double((i * 7 + m * 3) % 64) * 2, double((i / 64) % 64) * 2, double(m * 20 + i % 3)});
        maps.push_back(mapWith(positions, 1 + m));
    }
    const Box root{{0, 0, 0}, {128, 128, 128}};
    int32_t level = chooseBlockLevel(maps, root.min, root.max, 7, 20000);
    EXPECT_EQ(level, 6);
    std::vector<TileBlock> blocks;
    planBlocks(maps, root, {7, 0, 0, 0}, level, kFineBlockMinLevel, blocks);
    sortBlocks(blocks);
    uint64_t total = 0;
    for (const TileBlock& b : blocks) {
        uint64_t sum = 0;
        std::vector<int32_t> sources;
        for (int m = 0; m < 5; ++m) {
            uint64_t e = estimatePoints(maps[m], b.boxMin, b.boxMax);
            sum += e;
            if (e != 0) sources.push_back(m);
        }
        EXPECT_EQ(b.estimatedPoints, sum);
        EXPECT_EQ(b.sources, sources);
        EXPECT_EQ(estimateBox(maps, b.boxMin, b.boxMax), sum);
        total += sum;
    }
    EXPECT_EQ(total, 5000u * (1 + 2 + 3 + 4 + 5));
}

TEST(SortBlocks, BySourceLists) {
    auto blockWith = [](std::vector<int32_t> sources, int32_t x) {
        TileBlock b;
        b.key = {0, x, 0, 0};
        b.sources = std::move(sources);
        return b;
    };
    std::vector<TileBlock> blocks;
    blocks.push_back(blockWith({2, 0}, 0));
    blocks.push_back(blockWith({5, 0, 1}, 1));
    blocks.push_back(blockWith({1, 0}, 2));
    blocks.push_back(blockWith({3}, 3));
    blocks.push_back(blockWith({0, 1}, 4));
    sortBlocks(blocks);
    const std::vector<std::vector<int32_t>> sources = {{0, 1}, {0, 1}, {0, 1, 5}, {0, 2}, {3}};
    const int32_t order[] = {2, 4, 1, 0, 3};  // equal lists keep their planned order
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].sources, sources[i]) << i;
        EXPECT_EQ(blocks[i].key.x, order[i]) << i;
    }
}

TEST(PlanBatches, Table) {
    struct Case {
        std::vector<uint64_t> estimates;
        uint64_t budget;
        std::vector<Batch> expected;
    };
    const Case cases[] = {
        {{60, 50, 30, 20}, 22 * 100, {{0, 2}, {2, 4}}},
        {{60, 40, 30}, 22 * 100, {{0, 2}, {2, 3}}},
        {{60, 40, 50, 50}, 22 * 100, {{0, 2}, {2, 4}, {4, 4}}},
        {{}, 22 * 100, {{0, 0}}},
        {{500, 1, 1}, 22 * 100 + 21, {{0, 1}, {1, 3}}},
        {{5, 5}, 17179869184ull, {{0, 2}}},  // the default 16 GB: cap 780903144
        {{1, 1}, 0, {{0, 1}, {1, 2}, {2, 2}}},
    };
    for (const Case& c : cases) {
        std::vector<TileBlock> blocks(c.estimates.size());
        for (size_t i = 0; i < blocks.size(); ++i) blocks[i].estimatedPoints = c.estimates[i];
        std::vector<Batch> batches = {{7, 7}};
        planBatches(blocks, c.budget, batches);
        EXPECT_EQ(batches, c.expected) << "blocks " << blocks.size() << ", budget " << c.budget;
    }
}

TileBlock finished(TileKey key, uint64_t rootPoints) {
    TileBlock b;
    b.key = key;
    b.rootPoints = rootPoints;
    return b;
}

TEST(ChooseCoarseLevel, Table) {
    // Blocks at level 0 under a root at level 3: four in octant 0, four in octant 7.
    std::vector<TileBlock> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(finished({0, i, 0, 1}, 10));
    for (int i = 0; i < 4; ++i) blocks.push_back(finished({0, 7, 4 + i, 7}, 10));
    const TileKey root{3, 0, 0, 0};
    EXPECT_EQ(chooseCoarseLevel(blocks, root, 100), 3);
    EXPECT_EQ(chooseCoarseLevel(blocks, root, 50), 2);
    EXPECT_EQ(chooseCoarseLevel(blocks, root, 25), 1);
    // Whatever the block size, the level moves up by at least one.
    EXPECT_EQ(chooseCoarseLevel(blocks, root, 10), 1);
    EXPECT_EQ(chooseCoarseLevel(blocks, root, 0), 1);
    EXPECT_EQ(chooseCoarseLevel({finished({0, 0, 0, 0}, 5000)}, root, 100), 1);
    EXPECT_EQ(chooseCoarseLevel({finished({2, 1, 1, 1}, 5000)}, root, 100), 3);
    EXPECT_EQ(chooseCoarseLevel({}, root, 100), 3);
}

// The planning as first stated: every node down to the coarse level.
void naiveCoarse(const TileKey& node, const Octree& octree, int32_t level, const std::vector<TileBlock>& finer,
                 std::vector<TileBlock>& coarse) {
    if (node.level > level) {
        for (int i = 0; i < 8; ++i) naiveCoarse(childKey(node, i), octree, level, finer, coarse);
        return;
    }
    TileBlock block = makeTileBlock(node, keyBox(node, octree.rootMin), finer.front().key.level + 1);
    for (size_t i = 0; i < finer.size(); ++i) {
        if (!keyInside(finer[i].key, node)) continue;
        block.sources.push_back(static_cast<int32_t>(i));
        block.childRoots.insert(finer[i].key);
        block.estimatedPoints += finer[i].rootPoints;
    }
    if (block.estimatedPoints != 0) coarse.push_back(std::move(block));
}

Octree testOctree(int32_t rootLevel) {
    return Octree(rootLevel, 9, 7, {-5, 10, 2}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
                  testing::TempDir() + "octree_planning_test", "abc");
}

void expectSameBlocks(const std::vector<TileBlock>& a, const std::vector<TileBlock>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].key, b[i].key);
        EXPECT_EQ(a[i].minLevel, b[i].minLevel);
        EXPECT_EQ(a[i].leafMode, b[i].leafMode);
        EXPECT_EQ(a[i].boxMin, b[i].boxMin);
        EXPECT_EQ(a[i].boxMax, b[i].boxMax);
        EXPECT_EQ(a[i].estimatedPoints, b[i].estimatedPoints);
        EXPECT_EQ(a[i].sources, b[i].sources);
        EXPECT_EQ(a[i].childRoots, b[i].childRoots);
    }
}

TEST(PlanCoarseBlocks, SameAsVisitingEveryNode) {
    Octree octree = testOctree(6);
    std::mt19937 random(7);
    for (int32_t finerLevel : {0, 2}) {
        std::vector<TileBlock> finer;
        int32_t side = 1 << (6 - finerLevel);
        for (int i = 0; i < 60; ++i) {
            TileKey k{finerLevel, int32_t(random() % side), int32_t(random() % side), int32_t(random() % side)};
            bool seen = false;
            for (const TileBlock& b : finer) seen = seen || b.key == k;
            if (!seen) finer.push_back(finished(k, random() % 4));  // some root tiles hold no points
        }
        for (int32_t level = finerLevel + 1; level <= 6; ++level) {
            SCOPED_TRACE(testing::Message() << "finer level " << finerLevel << ", coarse level " << level);
            std::vector<TileBlock> expected;
            naiveCoarse({6, 0, 0, 0}, octree, level, finer, expected);
            std::vector<TileBlock> coarse;
            planCoarseBlocks({6, 0, 0, 0}, octree, level, finer, coarse);
            expectSameBlocks(coarse, expected);
        }
    }
}

// A far outlier makes the root box huge; visiting every node down to a low
// coarse level would take 8^26 steps.
TEST(PlanCoarseBlocks, FarOutlierOnlyVisitsOccupiedNodes) {
    Octree octree = testOctree(27);
    const int32_t far = (1 << 27) - 1;
    std::vector<TileBlock> finer = {finished({0, 0, 0, 0}, 5), finished({0, 1, 0, 0}, 0), finished({0, 2, 1, 0}, 2),
                                    finished({0, far, far, far}, 1)};
    std::vector<TileBlock> coarse;
    planCoarseBlocks({27, 0, 0, 0}, octree, 1, finer, coarse);
    ASSERT_EQ(coarse.size(), 3u);
    EXPECT_EQ(coarse[0].key, (TileKey{1, 0, 0, 0}));
    EXPECT_EQ(coarse[0].sources, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(coarse[0].childRoots, (std::set<TileKey>{{0, 0, 0, 0}, {0, 1, 0, 0}}));
    EXPECT_EQ(coarse[0].estimatedPoints, 5u);
    EXPECT_EQ(coarse[0].minLevel, 1);
    EXPECT_FALSE(coarse[0].leafMode);
    EXPECT_EQ(coarse[1].key, (TileKey{1, 1, 0, 0}));
    EXPECT_EQ(coarse[1].boxMin, (Vec3{-5 + 2, 10, 2}));
    EXPECT_EQ(coarse[1].boxMax, (Vec3{-5 + 4, 12, 4}));
    EXPECT_EQ(coarse[2].key, (TileKey{1, far >> 1, far >> 1, far >> 1}));
    EXPECT_EQ(coarse[2].sources, (std::vector<int32_t>{3}));

    // The same cloud through the level loop ends in one root block.
    int32_t level = 0;
    std::vector<TileBlock> blocks = finer;
    while (level < 27) {
        int32_t next = chooseCoarseLevel(blocks, {27, 0, 0, 0}, 4);
        ASSERT_GT(next, level);
        std::vector<TileBlock> up;
        planCoarseBlocks({27, 0, 0, 0}, octree, next, blocks, up);
        for (TileBlock& b : up) b.rootPoints = b.estimatedPoints;
        blocks = std::move(up);
        level = next;
    }
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].key, (TileKey{27, 0, 0, 0}));
}

TEST(PlanCoarseBlocks, LevelsAndEmptyNodes) {
    Octree octree = testOctree(9);
    std::vector<TileBlock> finer = {finished({7, 0, 0, 0}, 3), finished({7, 3, 3, 3}, 0)};
    std::vector<TileBlock> coarse;
    planCoarseBlocks({9, 0, 0, 0}, octree, 8, finer, coarse);
    // The node of the second block holds only an empty root tile: no block.
    ASSERT_EQ(coarse.size(), 1u);
    EXPECT_EQ(coarse[0].key, (TileKey{8, 0, 0, 0}));
    EXPECT_EQ(coarse[0].minLevel, 8);
    EXPECT_FALSE(coarse[0].leafMode);
    EXPECT_EQ(coarse[0].boxMax, (Vec3{-5 + 256, 10 + 256, 2 + 256}));
}

}  // namespace
