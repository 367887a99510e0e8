#include "upload/thumbnail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "octree/tile_construction.h"

#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace {

std::string freshDir(const std::string& name) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vistrel-thumbnail-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return (dir / "data").string();
}

Octree octreeWithContent(const Vec3& lo, const Vec3& hi, int32_t rootLevel = 10) {
    const double side = levelSide(rootLevel);
    return Octree(rootLevel, 9, 1, lo, {lo.x + side, lo.y + side, lo.z + side}, lo, hi, freshDir("octree"), "ds");
}

PointBuffer onePoint(double x, double y, double z) {
    PointBuffer b;
    b.origin = {x, y, z};
    b.appendPosition(0, 0, 0);
    return b;
}

const uint8_t* pixel(const Thumbnail& t, int column, int row) { return &t.pixels()[3 * (column + t.width() * row)]; }

// The projection: the tighter axis fits 95 % of the image, the content's
// centre lands on the image centre.
TEST(Thumbnail, ScaleAndCentre) {
    struct Case {
        Vec3 lo, hi;
        double scale;
    };
    const Case cases[] = {
        {{0, 0, 0}, {1000, 1000, 10}, 0.7125},                 // height is the tighter axis
        {{500, -20, 5}, {2500, 80, 7}, 0.95 * 1200 / 2000.0},  // a wide strip: width is
        {{3, 4, 0}, {3, 4, 0}, 0.95 * 750},                    // no extent: one unit on both axes
        {{0, 0, 0}, {0, 300, 1}, 0.95 * 750 / 300.0},          // a vertical line of points in y
    };
    for (const Case& c : cases) {
        const Octree octree = octreeWithContent(c.lo, c.hi);
        const Thumbnail t(1200, 750, octree);
        EXPECT_DOUBLE_EQ(t.scale(), c.scale);
        const double cx = (c.lo.x + c.hi.x) / 2, cy = (c.lo.y + c.hi.y) / 2;
        EXPECT_NEAR(cx * t.scale() + t.offsetX(), 599.5, 1e-9);
        EXPECT_NEAR(t.offsetY() - t.scale() * cy, 374.5, 1e-9);
        EXPECT_DOUBLE_EQ(t.offsetZ(), -(c.lo.z + c.hi.z) / 2);
    }
}

TEST(Thumbnail, StartsGrayWithHeightsBelowTheRootCube) {
    const Octree octree = octreeWithContent({0, 0, 0}, {100, 100, 100}, 7);
    const Thumbnail t(1200, 750, octree);
    EXPECT_EQ(t.pixels().size(), 1200u * 750u * 3u);
    EXPECT_EQ(t.pixels()[0], 128);
    EXPECT_EQ(t.heights()[1234], -128.0f);
}

// The highest point of a pixel wins in any drawing order; an equally high
// point does not replace the first. Without colors, intensities are gray;
// without both, points are white.
TEST(Thumbnail, HighestPointWins) {
    const Octree octree = octreeWithContent({0, 0, 0}, {1000, 1000, 10});
    Thumbnail t(1200, 750, octree);
    PointBuffer low = onePoint(500, 500, 1), high = onePoint(500, 500, 2), same = onePoint(500, 500, 2);
    low.appendColor(10, 20, 30);
    high.appendColor(200, 100, 50);
    same.appendColor(1, 1, 1);
    t.drawPoints(high);
    t.drawPoints(low);
    t.drawPoints(same);
    const int column = static_cast<int>(500 * t.scale() + t.offsetX() + 0.5);
    const int row = static_cast<int>(t.offsetY() - t.scale() * 500 + 0.5);
    EXPECT_EQ(pixel(t, column, row)[0], 200);
    EXPECT_EQ(pixel(t, column, row)[2], 50);

    PointBuffer gray = onePoint(0, 0, 9);
    gray.appendIntensity(77);
    t.drawPoints(gray);
    PointBuffer white = onePoint(1000, 1000, 9);
    t.drawPoints(white);
    const int c0 = static_cast<int>(t.offsetX() + 0.5), r0 = static_cast<int>(t.offsetY() + 0.5);
    EXPECT_EQ(pixel(t, c0, r0)[1], 77);
    const int c1 = static_cast<int>(1000 * t.scale() + t.offsetX() + 0.5);
    const int r1 = static_cast<int>(t.offsetY() - t.scale() * 1000 + 0.5);
    EXPECT_EQ(pixel(t, c1, r1)[0], 255);
    EXPECT_EQ(pixel(t, c1, r1)[2], 255);
}

// u = -0.5 is outside the image, u = -0.4 lands in column 0; nothing is
// drawn outside the buffers, however far the point.
TEST(Thumbnail, EdgesOfTheImage) {
    const Octree octree = octreeWithContent({0, 0, 0}, {1000, 1000, 10});
    Thumbnail t(1200, 750, octree);
    const double yCentre = 500;
    auto xForU = [&](double u) { return (u - t.offsetX()) / t.scale(); };
    PointBuffer out = onePoint(xForU(-0.5), yCentre, 5), in = onePoint(xForU(-0.4), yCentre, 5);
    out.appendIntensity(11);
    in.appendIntensity(22);
    t.drawPoints(out);
    t.drawPoints(in);
    const int row = static_cast<int>(t.offsetY() - t.scale() * yCentre + 0.5);
    EXPECT_EQ(pixel(t, 0, row)[0], 22);
    const std::vector<uint8_t> before = t.pixels();
    PointBuffer far = onePoint(-1e30, 1e30, 1e30);
    far.appendPosition(1e38f, -1e38f, 0);
    far.appendIntensity(1);
    far.appendIntensity(1);
    t.drawPoints(far);
    EXPECT_EQ(t.pixels(), before);
}

// A block whose cells are finer than half a pixel is left to the coarser
// block that covers it; at the root level it is always drawn.
TEST(Thumbnail, SkipsBlocksFinerThanTheImageBelowTheRoot) {
    const Octree octree = octreeWithContent({0, 0, 0}, {1000, 1000, 10}, 10);
    Thumbnail t(1200, 750, octree);
    // Cell of a level-7 tile: 128 * 0.7125 / 512 = 0.18 pixels.
    EXPECT_LT(t.cellPixels(7), 0.5);
    TileCodecParams params;
    params.leafCellType = 2;
    for (const TileKey& key : {TileKey{7, 3, 3, 0}, TileKey{10, 0, 0, 0}}) {
        TileBlock block = makeTileBlock(key, keyBox(key, octree.rootMin), kFineBlockMinLevel);
        block.points.origin = {block.boxMin.x, block.boxMin.y, block.boxMin.z};
        for (int i = 0; i < 100; ++i) {
            block.points.appendPosition(static_cast<float>(i), 50.0f, 1.0f);
            block.points.appendColor(250, 0, 0);
        }
        buildTiles(block, params);
        const std::vector<uint8_t> before = t.pixels();
        t.addTileBlock(block);
        size_t red = 0;
        for (size_t p = 0; p < t.pixels().size(); p += 3) red += t.pixels()[p] == 250 ? 1 : 0;
        if (key.level == 7)
            EXPECT_EQ(t.pixels(), before);
        else
            EXPECT_GT(red, 30u);
    }
}

TEST(Thumbnail, EncodesAJpegOfTheImageSize) {
    const Octree octree = octreeWithContent({0, 0, 0}, {10, 10, 1});
    Thumbnail t(1200, 750, octree);
    const std::string jpeg = t.encodeJpeg();
    ASSERT_GT(jpeg.size(), 4u);
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg.data()),
                                                  static_cast<int>(jpeg.size()), &w, &h, &channels, 3);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 1200);
    EXPECT_EQ(h, 750);
    EXPECT_NEAR(pixels[3 * (600 + 1200 * 400)], 128, 2);
    stbi_image_free(pixels);
}

}  // namespace
