/*
 * Checks the TileKey helpers and the Vec3 stream form against hand-worked tables: text form,
 * parent and child navigation, containment, boxes and side lengths, sort order and hashing. Keys
 * are written {level, x, y, z}. A parent sits one level up with each coordinate halved. A level's
 * side is 2 to the power of the level, so negative levels are finer than one unit.
 */
#include "octree/tile_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <unordered_set>
#include <vector>

namespace {

TEST(TileKey, TextForm) {
    struct Case {
        TileKey key;
        const char* text;
    };
    // Coordinates print as lowercase hexadecimal without padding: {0, 255, 16, 10} prints z 10 as
    // a, y 16 as 10 and x 255 as ff.
    const Case cases[] = {
        {{12, 0, 0, 0}, "12-0-0-0"},
        {{9, 5, 3, 0}, "9-0-3-5"},  // level, then z, y, x
        {{-3, 1, 0, 2}, "-3-2-0-1"},
        {{0, 255, 16, 10}, "0-a-10-ff"},
        {{-3, 0x3FFFFFFF, 0x7FFFFFFF, 1}, "-3-1-7fffffff-3fffffff"},
    };
    for (const Case& c : cases) EXPECT_EQ(keyText(c.key), c.text);
}

TEST(TileKey, ParentAndChildren) {
    struct Case {
        TileKey key;
        TileKey parent;
        int number;
    };
    // The child number packs the low coordinate bits as x + 2y + 4z: {-3, 1, 1, 3} gives 1 + 2 + 4
    // = 7, and {5, 6, 7, 8} gives 0 + 2 + 0 = 2.
    const Case cases[] = {
        {{-3, 1, 0, 2}, {-2, 0, 0, 1}, 1},
        {{-3, 1, 1, 3}, {-2, 0, 0, 1}, 7},
        {{5, 6, 7, 8}, {6, 3, 3, 4}, 2},
        {{26, 1, 0, 1}, {27, 0, 0, 0}, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parentKey(c.key), c.parent) << keyText(c.key);
        EXPECT_EQ(childNumber(c.key), c.number) << keyText(c.key);
        EXPECT_EQ(childKey(c.parent, c.number), c.key) << keyText(c.key);
        EXPECT_TRUE(keyInside(c.key, c.parent));
    }
    // Child i: bit 0 upper x half, bit 1 y, bit 2 z.
    TileKey p{4, 2, 3, 1};
    for (int i = 0; i < 8; ++i) {
        TileKey c = childKey(p, i);
        EXPECT_EQ(c, (TileKey{3, 4 + (i & 1), 6 + ((i >> 1) & 1), 2 + (i >> 2)}));
        EXPECT_EQ(parentKey(c), p);
    }
}

TEST(TileKey, Inside) {
    TileKey node{5, 1, 2, 3};
    EXPECT_TRUE(keyInside(node, node));
    // Three levels down, each coordinate shifted right by 3 must equal the node's: 15, 16 and 29
    // give 1, 2 and 3. With {2, 16, 16, 24}, x 16 gives 2, not 1, so it is outside.
    EXPECT_TRUE(keyInside({2, 8 + 7, 16, 24 + 5}, node));
    EXPECT_FALSE(keyInside({2, 16, 16, 24}, node));
    EXPECT_FALSE(keyInside({6, 0, 1, 1}, node));  // coarser than the node
    EXPECT_TRUE(keyInside({-3, 0x3FFFFFFF, 0, 0x12345}, {27, 0, 0, 0}));
}

TEST(TileKey, BoxAndSide) {
    Vec3 rootMin{88, -212, 10};
    // The box minimum is rootMin plus coordinate times side: at level -3 the side is 0.125, so x 1
    // gives 88.125 and z 2 gives 10.25, and the maximum adds one side.
    Box b = keyBox({-3, 1, 0, 2}, rootMin);
    EXPECT_EQ(b.min, (Vec3{88.125, -212, 10.25}));
    EXPECT_EQ(b.max, (Vec3{88.25, -211.875, 10.375}));
    b = keyBox({10, 0, 0, 0}, rootMin);
    EXPECT_EQ(b.max, (Vec3{1112, 812, 1034}));
    EXPECT_EQ(levelSide(-3), 0.125);
    EXPECT_EQ(levelSide(27), 134217728.0);
}

TEST(TileKey, OrderingByLevelThenZYX) {
    std::vector<TileKey> keys = {{1, 0, 0, 1}, {0, 5, 5, 5}, {1, 1, 0, 0}, {1, 0, 1, 0}, {-1, 9, 9, 9}, {1, 0, 0, 0}};
    // Sorting compares level, then z, then y, then x, so among the level-1 keys the one with only
    // x set comes first and the one with only z set comes last.
    std::sort(keys.begin(), keys.end());
    const std::vector<TileKey> expected = {{-1, 9, 9, 9}, {0, 5, 5, 5}, {1, 0, 0, 0},
                                           {1, 1, 0, 0},  {1, 0, 1, 0}, {1, 0, 0, 1}};
    EXPECT_EQ(keys, expected);
}

TEST(TileKey, Hash) {
    TileKeyHash h;
    // The expected values follow (level + 17) * 31^3 + z * 31^2 + y * 31 + x, with 29791 = 31^3
    // and 961 = 31^2, so the origin at level -17 hashes to 0.
    EXPECT_EQ(h({1, 2, 3, 4}), size_t(18 * 29791 + 4 * 961 + 3 * 31 + 2));
    EXPECT_EQ(h({-17, 0, 0, 0}), size_t(0));
    EXPECT_EQ(h({-20, 0, 0, 0}), size_t(uint64_t(0) - 3 * 29791));  // wraps in 64 bits
    std::unordered_set<TileKey, TileKeyHash> set = {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 4, 3, 2}};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Vec3, TextForm) {
    std::ostringstream out;
    out << Vec3{0, -12.5, 3} << ' ' << Vec3{1234567, 0.1, -1e-7};
    EXPECT_EQ(out.str(), "{0,-12.5,3} {1.23457e+06,0.1,-1e-07}");
}

}  // namespace
