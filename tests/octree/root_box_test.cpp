/*
 * Checks computeRootBox, which turns each map's cell size and bounds into one cube of side
 * 2^level. It covers a table of worked cases, an empty input, the largest accepted extent, and
 * extents that make the process exit with code 1. Each table row is also checked against two
 * invariants: the cube contains every input's bounds, and its min is a multiple of the largest
 * cell size, or of 1 when all cells are smaller.
 */
#include "octree/root_box.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

RootBoxInput input(double cell, Vec3 min, Vec3 max) { return {cell, min, max}; }

TEST(RootBox, Table) {
    struct Case {
        const char* name;
        std::vector<RootBoxInput> inputs;
        Vec3 min;
        int32_t level;
    };
    // Worked example: x extent 1000 plus cell size 2 is 1002, which fits in 2^10 = 1024. Centring
    // puts x at 600 - 512 = 88 and y at 300 - 512 = -212, while the thin z span keeps its minimum
    // of 10. Two maps: x spans -10 to 40, and 50 plus the largest cell, 8, is 58, so the level is
    // 6.
    const Case cases[] = {
        {"worked example", {input(2, {100, 0, 10}, {1100, 600, 60})}, {88, -212, 10}, 10},
        // 1022 + 2 is exactly 2^10: level 10, not 11.
        {"extent plus cell size is a power of two", {input(2, {0, 0, 0}, {1022, 2, 2})}, {-2, -512, 0}, 10},
        {"tiny cloud fits the unit cube", {input(0.5, {3, 4, 5}, {3, 4, 5})}, {2, 3, 5}, 0},
        // z extent 900 > u/2: centred in z as well.
        {"tall cloud is centred", {input(2, {0, 0, 0}, {100, 100, 900})}, {-462, -462, -62}, 10},
        {"two maps, largest cell size wins",
         {input(2, {-10, -10, 0}, {10, 10, 2}), input(8, {0, 0, 0}, {40, 40, 8})},
         {-24, -24, 0},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RootBox root = computeRootBox(c.inputs);
        EXPECT_EQ(root.level, c.level);
        EXPECT_EQ(root.min, c.min);
        double v = std::ldexp(1.0, c.level);
        EXPECT_EQ(root.max, (Vec3{root.min.x + v, root.min.y + v, root.min.z + v}));
        // Starts at 1, so maps with cells under one unit are still checked for whole-number
        // alignment, as in the 0.5 row.
        double l = 1.0;
        for (const RootBoxInput& in : c.inputs) {
            l = std::max(l, in.cellSize);
            // The root cube holds every map's aligned bounds.
            EXPECT_LE(root.min.x, in.min.x);
            EXPECT_LE(root.min.y, in.min.y);
            EXPECT_LE(root.min.z, in.min.z);
            EXPECT_GE(root.max.x, in.max.x);
            EXPECT_GE(root.max.y, in.max.y);
            EXPECT_GE(root.max.z, in.max.z);
        }
        EXPECT_EQ(std::fmod(root.min.x, l), 0.0);
        EXPECT_EQ(std::fmod(root.min.y, l), 0.0);
        EXPECT_EQ(std::fmod(root.min.z, l), 0.0);
    }
}

TEST(RootBox, FlatCloudRestsOnItsLowestCell) {
    // 4000 plus the cell size 4 is exactly 2^12, and z spans only 56 units, so the cube keeps the
    // lowest z instead of centring it.
    RootBox root = computeRootBox({input(4, {0, 0, -36}, {4000, 3000, 20})});
    EXPECT_EQ(root.level, 12);
    EXPECT_EQ(root.min.z, -36);
}

TEST(RootBox, LargestAcceptedExtent) {
    // 2^27 - 2 + 2 = 2^27: the deepest root the 32-bit tile indices allow.
    double e = std::ldexp(1.0, 27) - 2;
    RootBox root = computeRootBox({input(2, {0, 0, 0}, {e, 2, 2})});
    EXPECT_EQ(root.level, 27);
}

TEST(RootBox, NoInputsGiveTheUnitCube) {
    RootBox root = computeRootBox({});
    EXPECT_EQ(root.level, 0);
    EXPECT_EQ(root.min, (Vec3{0, 0, 0}));
    EXPECT_EQ(root.max, (Vec3{1, 1, 1}));
}

TEST(RootBoxDeath, ExtentTooLarge) {
    double e = std::ldexp(1.0, 27);
    EXPECT_EXIT(computeRootBox({input(2, {0, 0, 0}, {2, e, 2})}), testing::ExitedWithCode(1),
                "point cloud's extent of 1\\.34218e\\+08 units .* is too large: at most 134217728 units");
    // Garbage coordinates spanning about 2^32 units.
    EXPECT_EXIT(computeRootBox({input(2097152, {-2147483648.0, 0, 0}, {2147483648.0, 2097152, 2097152})}),
                testing::ExitedWithCode(1), "extent of 4\\.29497e\\+09 units");
}

}  // namespace
