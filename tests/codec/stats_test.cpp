/*
 * Feeds synthetic tiles into EncodingStats by level and checks the text report and the byte
 * totals. Each level line divides that level's section bytes by all of its points. The closing
 * line divides all bytes by the points of leaf tiles only, and zero points print 0.00 instead of a
 * division by zero.
 */
#include "codec/stats.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// A tile that counts `points` points (through its cell stream) with the given
// section bytes.
Tile tileWith(size_t points, bool leaf, uint64_t xyz, uint64_t rgb = 0, uint64_t intensity = 0, uint64_t cls = 0) {
    // A leaf tile is counted by its point stream and an inner tile by its cell stream, one zero
    // byte per point, so the stream length alone sets the count.
    Tile tile;
    tile.isLeaf = leaf ? 1 : 0;
    if (leaf) {
        tile.pointStream.assign(points, 0);
    } else {
        tile.cellStream.assign(points, 0);
    }
    tile.sectionBytes = {xyz, rgb, intensity, cls};
    return tile;
}

std::string reportOf(const EncodingStats& stats) {
    std::ostringstream out;
    stats.report(out);
    return out.str();
}

TEST(EncodingStats, LevelLineWithoutAttributes) {
    EncodingStats stats;
    // The byte counts per tile are 313, 313, 312 and 312, which sum to exactly 1250 over 1000
    // points, so the level prints 1.25. No tile is a leaf, so the total line has 0 leaf points and
    // prints 0.00.
    for (int i = 0; i < 4; ++i) stats.addTile(3, tileWith(250, false, 1250 / 4 + (i < 2 ? 1 : 0)));
    EXPECT_EQ(reportOf(stats),
              "Level 3: XYZ 1.25, total 1.25 Bpp (1000 points, 1250 bytes, leafs 0/4)\n"
              "Total: 0.00 Bpp (0 leaf points, 1250 total bytes)");
    EXPECT_EQ(stats.totalBytes(), 1250u);
}

// Levels in ascending order, negative first; attribute parts only when
// present; the closing line divides by the leaf points alone.
TEST(EncodingStats, LevelsAttributesAndTotal) {
    EncodingStats stats;
    stats.addTile(2, tileWith(600, true, 600, 0, 0, 150));
    stats.addTile(-1, tileWith(500, false, 200, 300, 0, 0));
    stats.addTile(2, tileWith(400, true, 100, 0, 0, 100));
    EXPECT_EQ(reportOf(stats),
              "Level -1: XYZ 0.40, RGB 0.60, total 1.00 Bpp (500 points, 500 bytes, leafs 0/1)\n"
              "Level 2: XYZ 0.70, CLS 0.25, total 0.95 Bpp (1000 points, 950 bytes, leafs 2/2)\n"
              "Total: 1.45 Bpp (1000 leaf points, 1450 total bytes)");
    EXPECT_EQ(stats.totalBytes(), 1450u);
    const LevelStats& level2 = stats.levels.at(2);
    EXPECT_EQ(level2.leafPoints, 1000u);
    EXPECT_EQ(level2.clsBytes, 250u);
}

TEST(EncodingStats, IntensityAndEmptyLevels) {
    EncodingStats stats;
    // A level with 10 bytes and no points prints 0.00 rather than dividing by zero. The total of
    // 22 bytes over the 8 leaf points of level 1 gives 2.75.
    stats.addTile(0, tileWith(0, false, 10));
    stats.addTile(1, tileWith(8, true, 8, 0, 4, 0));
    EXPECT_EQ(reportOf(stats),
              "Level 0: XYZ 0.00, total 0.00 Bpp (0 points, 10 bytes, leafs 0/1)\n"
              "Level 1: XYZ 1.00, INT 0.50, total 1.50 Bpp (8 points, 12 bytes, leafs 1/1)\n"
              "Total: 2.75 Bpp (8 leaf points, 22 total bytes)");
    EXPECT_EQ(EncodingStats().totalBytes(), 0u);
    EXPECT_EQ(reportOf(EncodingStats()), "Total: 0.00 Bpp (0 leaf points, 0 total bytes)");
}

}  // namespace
