/*
 * Tests SMap, a sparse grid that counts points per cubic cell of side 2^exponent, together with
 * the helpers built on it. These helpers choose the exponent from header bounds, compute aligned
 * bounds, estimate box counts, give the mean point spacing and build root-box inputs. A cell index
 * is the floor of the coordinate divided by the cell size, and exampleMap feeds the estimate and
 * spacing tests.
 */
#include "octree/smap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(ChooseCellExponent, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        bool hasBounds;
        double min[3];
        double max[3];
        int32_t exponent;
        bool plausible;
    };
    // The plausible rows fit the smallest power-of-two cell that leaves at most 2048 cells across
    // the largest extent, never below 2. For example, 4096 / 2 = 2048, 4097 needs cell 4 and 1e6
    // needs 512. Missing, inverted, NaN, infinite or absurd bounds fall back to exponent 1.
    const Case cases[] = {
        {"extent 4096 gets cell size 2", true, {0, 0, 0}, {4096, 10, 10}, 1, true},
        {"extent 4097 gets cell size 4", true, {0, 0, 0}, {10, 4097, 10}, 2, true},
        {"extent 1e6", true, {-5e5, 0, 0}, {5e5, 0, 0}, 9, true},
        {"no header bounds", false, {0, 0, 0}, {0, 0, 0}, 1, true},
        {"inverted bounds", true, {10, 10, 10}, {0, 0, 0}, 1, true},
        {"largest plausible extent", true, {0, 0, 0}, {0, 0, 134217728.0}, 16, true},
        {"NaN", true, {0, nan, 0}, {1, 1, 1}, 1, false},
        {"infinite", true, {0, 0, -inf}, {1, 1, 1}, 1, false},
        {"absurd", true, {-1e300, 0, 0}, {1e300, 0, 0}, 1, false},
    };
    for (const Case& c : cases) {
        // Preset to the wrong answer, so the check passes only if the call writes the flag.
        bool plausible = !c.plausible;
        EXPECT_EQ(chooseCellExponent(c.hasBounds, c.min, c.max, &plausible), c.exponent) << c.name;
        EXPECT_EQ(plausible, c.plausible) << c.name;
    }
}

TEST(SMap, CellsAndBounds) {
    SMap map(1);
    EXPECT_EQ(map.cellSize, 2.0);
    EXPECT_TRUE(map.addPoint(-0.5, 0, 0));  // cell -1
    EXPECT_TRUE(map.addPoint(2.0, 0, 0));   // cell 1
    EXPECT_TRUE(map.addPoint(3.9, 1.9, 0));  // cell 1 again
    EXPECT_TRUE(map.addPoint(0, -4, 7));
    EXPECT_EQ(map.pointCount, 4u);
    EXPECT_EQ(map.cells.size(), 3u);
    EXPECT_EQ(map.cells.count(-1, 0, 0), 1u);
    EXPECT_EQ(map.cells.count(1, 0, 0), 2u);
    EXPECT_EQ(map.cells.count(0, -2, 3), 1u);
    EXPECT_EQ(map.cells.count(0, 0, 0), 0u);
    // Bounds run from the start of the lowest cell to the end of the highest. The x cells -1 to 1
    // give -2 to 4, and z cell 3 ends at 8.
    Box b = alignedBounds(map);
    EXPECT_EQ(b.min, (Vec3{-2, -4, 0}));
    EXPECT_EQ(b.max, (Vec3{4, 2, 8}));
}

TEST(SMap, CellIndexBeyond32BitsIsRefused) {
    SMap map(1);
    // With cell size 2, 4294967294 / 2 is INT32_MAX and -4294967296 / 2 is INT32_MIN. One step
    // further in either direction is refused and not counted.
    EXPECT_TRUE(map.addPoint(4294967294.0, -4294967296.0, 0));  // cells 2^31 - 1 and -2^31
    EXPECT_FALSE(map.addPoint(4294967296.0, 0, 0));
    EXPECT_FALSE(map.addPoint(0, 0, -4294967298.0));
    EXPECT_FALSE(map.addPoint(1e300, 0, 0));
    EXPECT_EQ(map.pointCount, 1u);
    EXPECT_EQ(map.maxCell[0], INT32_MAX);
    EXPECT_EQ(map.minCell[1], INT32_MIN);
}

TEST(SMap, TableGrowsAndKeepsCounts) {
    SMap map(1);
    for (int i = 0; i < 5000; ++i)
        for (int r = 0; r <= i % 3; ++r) ASSERT_TRUE(map.addPoint(2.0 * i, 2.0 * (i % 7), -2.0 * (i % 11)));
    EXPECT_EQ(map.cells.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(map.cells.count(i, i % 7, -(i % 11)), uint32_t(i % 3 + 1)) << i;
}

// Cells of side 2: 10 points in cell (0,0,0), 20 in (1,0,0), 5 in (3,2,1).
SMap exampleMap() {
    SMap map(1);
    for (int i = 0; i < 10; ++i) map.addPoint(0.5, 0.5, 0.5);
    for (int i = 0; i < 20; ++i) map.addPoint(2.5, 1.5, 0.0);
    for (int i = 0; i < 5; ++i) map.addPoint(7.9, 5.0, 3.0);
    return map;
}

TEST(EstimatePoints, Table) {
    SMap map = exampleMap();
    struct Case {
        const char* name;
        Vec3 min, max;
        uint64_t expected;
    };
    // The rows treat boxes as half-open: a max face on a cell edge leaves out the cell beyond it,
    // while any overlap adds that cell's full count.
    const Case cases[] = {
        {"whole map", {0, 0, 0}, {8, 6, 4}, 35},
        {"far larger box", {-1e9, -1e9, -1e9}, {1e9, 1e9, 1e9}, 35},
        {"max face on a cell boundary leaves the next cell out", {0, 0, 0}, {2, 2, 2}, 10},
        {"min face on a cell boundary", {2, 0, 0}, {4, 2, 2}, 20},
        {"a box inside one cell gets the whole cell", {2.1, 0.1, 0.1}, {2.2, 0.2, 0.2}, 20},
        {"two cells", {0, 0, 0}, {4, 2, 2}, 30},
        {"misses the map", {20, 0, 0}, {30, 10, 10}, 0},
        {"inside the bounds but no cell", {4, 4, 0}, {6, 6, 2}, 0},
        {"last cell", {6, 4, 2}, {8, 6, 4}, 5},
    };
    for (const Case& c : cases) EXPECT_EQ(estimatePoints(map, c.min, c.max), c.expected) << c.name;
    EXPECT_EQ(estimatePoints(SMap(1), {0, 0, 0}, {8, 8, 8}), 0u);
}

TEST(MeanPointDistance, SkipsMapsWithoutCells) {
    std::vector<SMap> maps;
    maps.push_back(exampleMap());  // 35 points / 3 cells = 11 per cell: 2 / sqrt(11)
    maps.emplace_back(3);          // no points
    SMap coarse(2);                // 8 points in one cell of side 4: 4 / sqrt(8)
    for (int i = 0; i < 8; ++i) coarse.addPoint(1, 1, 1);
    maps.push_back(coarse);
    // The average is over the two maps with cells, and the first term uses 11, the whole-number
    // quotient of 35 / 3; the pointless map with exponent 3 is not averaged in as a zero.
    float expected = (static_cast<float>(2 / std::sqrt(11.0)) + static_cast<float>(4 / std::sqrt(8.0))) / 2;
    EXPECT_FLOAT_EQ(meanPointDistance(maps), expected);
    EXPECT_EQ(meanPointDistance({SMap(1)}), 0.0f);
    EXPECT_EQ(meanPointDistance({}), 0.0f);
}

TEST(RootBoxInputs, EmptyMapsAreLeftOut) {
    std::vector<SMap> maps;
    maps.emplace_back(12);  // no points: its big cells must not widen the snapping grid
    maps.push_back(exampleMap());
    std::vector<RootBoxInput> inputs = rootBoxInputs(maps);
    ASSERT_EQ(inputs.size(), 1u);
    // The remaining input carries the map's cell size and aligned bounds. With side 2, x cells 0
    // to 3, y cells 0 to 2 and z cells 0 to 1 give (0,0,0) to (8,6,4).
    EXPECT_EQ(inputs[0].cellSize, 2.0);
    EXPECT_EQ(inputs[0].min, (Vec3{0, 0, 0}));
    EXPECT_EQ(inputs[0].max, (Vec3{8, 6, 4}));
}

}  // namespace
