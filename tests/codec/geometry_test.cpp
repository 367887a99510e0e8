/*
 * Tests the octree geometry codec for one tile. encodeGeometry reorders a PointBuffer range over
 * the tile box and fills a Tile with one occupancy-mask stream per level, a cell stream, a point
 * stream and averaged attributes. writeGeometry serializes only the streams and sub-position
 * table, and readGeometry reads them back. decodeGeometry then rebuilds positions and attaches the
 * tile's attribute arrays, so roundTrip copies isLeaf and those arrays across before reading.
 * Tests cover sub-position lookup, leaf decisions, cell dropping and pruning, averages, the size
 * hint, the content box, round trips in many modes, and fatal messages for truncated or
 * inconsistent data.
 */
#include "codec/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Tile box [0, 512]^3 with 9 levels: every cell is a unit cube, so cell
// (i, j, k) spans [i, i + 1) x [j, j + 1) x [k, k + 1).
const Float3 kMin = {0.0f, 0.0f, 0.0f};
// With 9 levels the 512-unit box splits into 2^9 = 512 cells per axis, so each cell is one unit
// wide.
const Float3 kMax = {512.0f, 512.0f, 512.0f};

// distance sets meanPointDistance, the d of the drop tests. levels defaults to 9 to give unit
// cells in the kMin..kMax box.
TileCodecParams makeParams(int inner, int leaf, bool leafAllowed, float distance = 0.0f, int levels = 9) {
    TileCodecParams p;
    p.levels = levels;
    p.innerCellType = inner;
    p.leafCellType = leaf;
    p.leafAllowed = leafAllowed ? 1 : 0;
    p.meanPointDistance = distance;
    return p;
}

struct TestPoint {
    float x, y, z;
    // Attributes default to zero, so tests set only the ones they check.
    uint8_t r = 0, g = 0, b = 0, intensity = 0, cls = 0;
};

// mask selects the attribute arrays to fill with PointBuffer's kColors, kIntensities and kClasses
// bits; 7 selects all three, and unselected arrays stay empty.
PointBuffer makeBuffer(const std::vector<TestPoint>& points, int mask) {
    PointBuffer buffer;
    for (const TestPoint& p : points) {
        buffer.appendPosition(p.x, p.y, p.z);
        if (mask & PointBuffer::kColors) buffer.appendColor(p.r, p.g, p.b);
        if (mask & PointBuffer::kIntensities) buffer.appendIntensity(p.intensity);
        if (mask & PointBuffer::kClasses) buffer.appendClass(p.cls);
    }
    return buffer;
}

// The buffer is non-const because encodeGeometry reorders its points together with their
// attributes, as the partition test checks.
Tile encode(PointBuffer& buffer, const TileCodecParams& params, const Float3& lo = kMin, const Float3& hi = kMax) {
    Tile tile;
    encodeGeometry(tile, buffer, 0, buffer.size(), lo, hi, params);
    return tile;
}

// One point at the centre of each listed unit cell.
std::vector<TestPoint> cellCentres(const std::vector<std::array<int, 3>>& cells) {
    std::vector<TestPoint> points;
    // Centres avoid any question about which cell a point falls in.
    for (const auto& c : cells) points.push_back({c[0] + 0.5f, c[1] + 0.5f, c[2] + 0.5f});
    return points;
}

// The payload carries neither isLeaf nor attributes, so they are copied into the Tile before
// reading. The reader must consume the whole payload.
PointBuffer roundTrip(const Tile& tile, const Float3& lo = kMin, const Float3& hi = kMax) {
    const Bytes payload = writeGeometry(tile);
    ByteReader reader(payload);
    Tile read;
    read.isLeaf = tile.isLeaf;
    read.colors = tile.colors;
    read.intensities = tile.intensities;
    read.classes = tile.classes;
    readGeometry(reader, read);
    EXPECT_TRUE(reader.atEnd());
    PointBuffer out;
    decodeGeometry(read, lo, hi, out);
    return out;
}

TEST(SubPositionIndex, TablesFacesAndTies) {
    struct Case {
        int type;
        float u, v, w;
        int index;
    };
    const float sixth = 1.0f / 6.0f;
    // Type 0 has one position, so any input gives 0. Type 1 picks the nearest of the centre (0)
    // and six face positions at 1/6 or 5/6 along one axis, with ties going to the lower index. In
    // the cases, 1 is low x, 3 low y, 4 high y and 6 high z. Type 2 halves each axis (u + 2v + 4w)
    // and type 3 thirds it (u + 3v + 9w). Values outside 0..1 fall into border columns, and NaN
    // falls into column 0.
    const Case cases[] = {
        {0, 0.9f, 0.1f, 0.5f, 0},
        {1, 0.5f, 0.5f, 0.5f, 0},          // the centre
        {1, 0.1f, 0.5f, 0.5f, 1},
        {1, 0.5f, 0.5f, 0.95f, 6},
        {1, sixth, sixth, 0.5f, 1},        // equally near 1 and 3: the lower index
        {1, 0.5f, 5.0f / 6.0f, 5.0f / 6.0f, 4},  // equally near 4 and 6
        {2, 0.0f, 0.0f, 0.0f, 0},
        {2, 0.5f, 0.49f, 0.99f, 5},
        {2, -1e-6f, 0.75f, 0.25f, 2},      // slightly negative: column 0
        {3, -1e-6f, -1e-6f, -1e-6f, 0},
        {3, 0.34f, 0.0f, 0.0f, 1},
        {3, 0.999f, 0.999f, 0.999f, 26},
        {3, 0.5f, 0.7f, 0.1f, 1 + 3 * 2},
        {3, 1.5f, -3.0f, 7.0f, 2 + 0 + 18},  // outside: the border columns
        {3, NAN, 0.5f, 0.5f, 0 + 3 + 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.u) + " " + std::to_string(c.v) + " " +
                     std::to_string(c.w));
        EXPECT_EQ(subPositionIndex(c.type, c.u, c.v, c.w), c.index);
    }
}

TEST(SubPositionIndex, TablesMatchTheirOwnPositions) {
    for (int type = 0; type <= 3; ++type) {
        Tile tile;
        // loadSubPositions fills the tile's table for a type. Looking up each stored position must
        // return its own index, which keeps the tables and subPositionIndex in agreement.
        loadSubPositions(tile, type);
        const int expectedCount[] = {1, 7, 8, 27};
        ASSERT_EQ(tile.subPositionCount, expectedCount[type]);
        for (int j = 0; j < tile.subPositionCount; ++j) {
            const Float3& p = tile.subPositions[static_cast<size_t>(j)];
            EXPECT_EQ(subPositionIndex(type, p[0], p[1], p[2]), type == 0 ? 0 : j) << "type " << type;
        }
    }
}

TEST(GeometryDeathTest, BadCellTypes) {
    // Types 5, 4 and -1 are rejected outright, and type 1 is rejected as the leaf type when leaves
    // are allowed.
    EXPECT_DEATH(subPositionIndex(5, 0.5f, 0.5f, 0.5f), "Unsupported cell type: 5");
    PointBuffer buffer = makeBuffer(cellCentres({{1, 2, 3}}), 0);
    EXPECT_DEATH(encode(buffer, makeParams(4, 3, false)), "Unknown cell type: 4");
    EXPECT_DEATH(encode(buffer, makeParams(1, -1, true)), "Unknown cell type: -1");
    EXPECT_DEATH(encode(buffer, makeParams(1, 1, true)), "Cell type 1 not supported in leaf mode\\.");
}

TEST(EncodeGeometry, PointsInOneCellGiveOneMaskPerLevel) {
    // Three points share one unit cell, so each level holds a single one-bit mask and the tile has
    // one output point; cellCoords and cellStarts stay empty here.
    PointBuffer buffer = makeBuffer({{300.2f, 17.3f, 511.4f}, {300.7f, 17.6f, 511.5f}, {300.4f, 17.9f, 511.1f}}, 0);
    const Tile tile = encode(buffer, makeParams(1, 3, false, 0.0f));
    ASSERT_EQ(tile.levelStreams.size(), 9u);
    for (const Bytes& level : tile.levelStreams) {
        ASSERT_EQ(level.size(), 1u);
        EXPECT_EQ(std::popcount(level[0]), 1);
    }
    // The cell (300, 17, 511): the path bits from the root down are the
    // binary digits of the three coordinates.
    for (int a = 0; a < 9; ++a) {
        const int dx = (300 >> a) & 1, dy = (17 >> a) & 1, dz = (511 >> a) & 1;
        EXPECT_EQ(tile.levelStreams[static_cast<size_t>(a)][0], 1 << (dx + 2 * dy + 4 * dz)) << "level " << a;
    }
    EXPECT_EQ(tile.cellStream.size(), 1u);
    EXPECT_EQ(tilePointCount(tile), 1u);
    EXPECT_TRUE(tile.cellCoords.empty());
    EXPECT_TRUE(tile.cellStarts.empty());
}

TEST(EncodeGeometry, PartitionKeepsAttributesWithTheirPoints) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(0.0f, 64.0f);
    std::vector<TestPoint> points;
    for (int i = 0; i < 2000; ++i) {
        TestPoint p{coordinate(random), coordinate(random), coordinate(random)};
        // Attributes derived from the position, so they can be checked after reordering.
        p.r = static_cast<uint8_t>(p.x * 3);
        p.g = static_cast<uint8_t>(p.y * 3);
        p.b = static_cast<uint8_t>(p.z * 3);
        p.intensity = static_cast<uint8_t>(p.x + p.y);
        p.cls = static_cast<uint8_t>(p.z);
        points.push_back(p);
    }
    PointBuffer buffer = makeBuffer(points, 7);
    // The box is 64 units here, so with 9 levels each cell is 1/8 unit wide.
    encode(buffer, makeParams(1, 3, true), {0, 0, 0}, {64, 64, 64});
    for (size_t i = 0; i < buffer.size(); ++i) {
        const float* p = &buffer.positions[3 * i];
        ASSERT_EQ(buffer.colors[3 * i], static_cast<uint8_t>(p[0] * 3));
        ASSERT_EQ(buffer.colors[3 * i + 1], static_cast<uint8_t>(p[1] * 3));
        ASSERT_EQ(buffer.colors[3 * i + 2], static_cast<uint8_t>(p[2] * 3));
        ASSERT_EQ(buffer.intensities[i], static_cast<uint8_t>(p[0] + p[1]));
        ASSERT_EQ(buffer.classes[i], static_cast<uint8_t>(p[2]));
    }
}

TEST(EncodeGeometry, LeafCellOfType3WithAll27SubPositions) {
    // Cell (0, 0, 0) holds one point in each of its 27 sub-grid cells; 34
    // further cells hold one point each, so that the leaf test passes
    // (8 + 34 occupied octants <= floor(6 * 35 / 5) = 42).
    std::vector<TestPoint> points;
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                TestPoint p{(i + 0.5f) / 3.0f, (j + 0.5f) / 3.0f, (k + 0.5f) / 3.0f};
                p.intensity = static_cast<uint8_t>(i + 3 * j + 9 * k);
                points.push_back(p);
            }
    for (int c = 0; c < 34; ++c) {
        TestPoint p{100.5f + 2 * c, 300.5f, 300.5f};
        p.intensity = 200;
        points.push_back(p);
    }
    std::shuffle(points.begin(), points.end(), std::mt19937(3));
    PointBuffer buffer = makeBuffer(points, PointBuffer::kIntensities);
    // For a leaf tile of type 3, cellStream gives each cell's point count in depth-first order,
    // starting with 27 for the origin cell. pointStream gives one sub-position index per point.
    const Tile tile = encode(buffer, makeParams(1, 3, true));

    ASSERT_EQ(tile.isLeaf, 1);
    ASSERT_EQ(tile.cellStream.size(), 35u);
    EXPECT_EQ(tile.cellStream[0], 27);
    for (size_t c = 1; c < 35; ++c) EXPECT_EQ(tile.cellStream[c], 1);
    ASSERT_EQ(tile.pointStream.size(), 27u + 34u);
    // The shuffled points come out sorted by sub-position within their cell. Intensity i + 3j + 9k
    // was chosen to equal the index, so the intensities follow the same order.
    for (int j = 0; j < 27; ++j) EXPECT_EQ(tile.pointStream[static_cast<size_t>(j)], j);
    // The other cells' points sit at their centres: sub-position 13.
    for (size_t j = 27; j < tile.pointStream.size(); ++j) EXPECT_EQ(tile.pointStream[j], 13);
    ASSERT_EQ(tile.intensities.size(), 61u);
    for (int j = 0; j < 27; ++j) EXPECT_EQ(tile.intensities[static_cast<size_t>(j)], j);

    const PointBuffer out = roundTrip(tile);
    ASSERT_EQ(out.size(), 61u);
    // Sub-positions are stored in 1/256 steps: 43, 128 and 213 are the steps nearest 1/6, 1/2 and
    // 5/6. In unit cells at the origin the decoded coordinate is exactly that fraction.
    const float grid[3] = {43.0f / 256.0f, 0.5f, 213.0f / 256.0f};
    for (int j = 0; j < 27; ++j) {
        EXPECT_EQ(out.positions[3 * j + 0], grid[j % 3]);
        EXPECT_EQ(out.positions[3 * j + 1], grid[(j / 3) % 3]);
        EXPECT_EQ(out.positions[3 * j + 2], grid[j / 9]);
        EXPECT_EQ(out.intensities[static_cast<size_t>(j)], j);
    }
}

TEST(EncodeGeometry, LeafCellOfType0YieldsOnePointPerCellAtItsCentre) {
    std::vector<TestPoint> points = {{3.1f, 4.1f, 5.1f}, {3.2f, 4.2f, 5.3f}, {9.9f, 9.9f, 9.9f}};
    PointBuffer buffer = makeBuffer(points, 0);
    // The first two points share cell (3, 4, 5) and collapse into one point. Each occupied cell
    // decodes to its centre, and no cell or point stream is written.
    const Tile tile = encode(buffer, makeParams(1, 0, true));
    ASSERT_EQ(tile.isLeaf, 1);
    EXPECT_TRUE(tile.cellStream.empty());
    EXPECT_TRUE(tile.pointStream.empty());
    EXPECT_EQ(tilePointCount(tile), 2u);
    const PointBuffer out = roundTrip(tile);
    EXPECT_EQ(out.positions, (std::vector<float>{3.5f, 4.5f, 5.5f, 9.5f, 9.5f, 9.5f}));
}

TEST(EncodeGeometry, LeafTestBoundaryAtSixFifthsOfTheCells) {
    // Five cells; four hold one point, the fifth holds points in two (leaf:
    // 6 <= floor(30 / 5)) or three (inner: 7) octants around its centre.
    std::vector<TestPoint> base = cellCentres({{1, 1, 1}, {3, 1, 1}, {5, 1, 1}, {7, 1, 1}});
    std::vector<TestPoint> two = base;
    two.push_back({20.2f, 20.2f, 20.2f});
    // Coordinates 0.2 and 0.8 within cell (20, 20, 20) fall in different halves along x, so the
    // cell occupies two of its eight octants.
    two.push_back({20.8f, 20.2f, 20.2f});
    std::vector<TestPoint> three = two;
    three.push_back({20.2f, 20.8f, 20.2f});

    PointBuffer leafBuffer = makeBuffer(two, 0);
    EXPECT_EQ(encode(leafBuffer, makeParams(1, 2, true)).isLeaf, 1);
    PointBuffer innerBuffer = makeBuffer(three, 0);
    EXPECT_EQ(encode(innerBuffer, makeParams(1, 2, true)).isLeaf, 0);
    // The same points never make a leaf when leaves are not allowed.
    PointBuffer notAllowed = makeBuffer(two, 0);
    EXPECT_EQ(encode(notAllowed, makeParams(1, 2, false)).isLeaf, 0);
}

TEST(EncodeGeometry, AveragesRoundHalfUpAndClassTiesGoHigh) {
    // Inner tile of cell type 0 with d = 1: every cell is kept, one output
    // point per cell with the averages of its points.
    std::vector<TestPoint> points = {
        // Cell (2, 2, 2)
        {2.1f, 2.1f, 2.1f, 1, 0, 255, 10, 3},
        {2.9f, 2.9f, 2.9f, 2, 1, 254, 11, 5},
        // Cell (6, 2, 2)
        {6.1f, 2.5f, 2.5f, 0, 7, 100, 0, 7},
        {6.5f, 2.5f, 2.5f, 0, 8, 101, 0, 1},
        {6.9f, 2.5f, 2.5f, 2, 8, 101, 1, 1},
        // Cell (2, 6, 2): a four-way tie between 9, 4, 200 and 0.
        {2.5f, 6.1f, 2.5f, 0, 0, 0, 0, 9},
        {2.5f, 6.2f, 2.5f, 0, 0, 0, 0, 4},
        {2.5f, 6.3f, 2.5f, 0, 0, 0, 0, 200},
        {2.5f, 6.4f, 2.5f, 0, 0, 0, 0, 0},
    };
    PointBuffer buffer = makeBuffer(points, 7);
    const Tile tile = encode(buffer, makeParams(0, 2, false, 1.0f));
    ASSERT_EQ(tile.isLeaf, 0);
    // Depth-first order: (2,2,2), (6,2,2), (2,6,2).
    EXPECT_EQ(tile.colors, (Bytes{2, 1, 255, 1, 8, 101, 0, 0, 0}));
    EXPECT_EQ(tile.intensities, (Bytes{11, 0, 0}));
    EXPECT_EQ(tile.classes, (Bytes{5, 1, 200}));
}

TEST(EncodeGeometry, InnerCellDropTests) {
    // One point per tile; M = 1. Columns: point, d, kept.
    struct Case {
        float x, y, z, d;
        bool kept;
    };
    // A cell is dropped when the extent of its points plus d falls below M/4, or when it lies more
    // than M/2 + d/2 from the cell centre. (10.01, 10.01, 10.01) is 0.49 * sqrt(3) = 0.849 from
    // the centre (10.5, 10.5, 10.5). It passes with d = 1 (0.849 - 0.5 <= 0.5) but fails with d =
    // 0.25.
    const Case cases[] = {
        {10.5f, 10.5f, 10.5f, 0.0f, false},   // extent 0: 0.25 > 0 + 0
        {10.5f, 10.5f, 10.5f, 0.25f, true},   // d >= M/4 passes; at the centre
        {10.01f, 10.01f, 10.01f, 0.25f, false},  // 0.849 - 0.125 > 0.5
        {10.01f, 10.01f, 10.01f, 1.0f, true},    // 0.849 - 0.5 <= 0.5
        {10.2f, 10.5f, 10.5f, 0.25f, true},   // 0.3 - 0.125 <= 0.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " d=" + std::to_string(c.d));
        PointBuffer buffer = makeBuffer({{c.x, c.y, c.z}}, 0);
        const Tile tile = encode(buffer, makeParams(1, 3, false, c.d));
        EXPECT_EQ(tile.cellStream.size(), c.kept ? 1u : 0u);
        // A dropped cell leaves the root level as a single zero mask, the empty form.
        EXPECT_EQ(tile.levelStreams[8], (Bytes{static_cast<uint8_t>(c.kept ? 1 : 0)}));
    }
}

TEST(EncodeGeometry, CellTypeOneIndexOfTheCentroid) {
    // Two points whose centroid is (0.5, 0.5, 0.2) of cell (4, 4, 4): nearest
    // the face position (1/2, 1/2, 1/6), index 5.
    PointBuffer buffer = makeBuffer({{4.2f, 4.5f, 4.1f}, {4.8f, 4.5f, 4.3f}}, 0);
    const Tile tile = encode(buffer, makeParams(1, 3, false, 0.0f));
    EXPECT_EQ(tile.cellStream, (Bytes{5}));
}

TEST(EncodeGeometry, PruningRemovesDroppedCellsAndEmptyNodes) {
    // Cell A holds an isolated point (dropped: extent 0, d = 0); cell B a
    // spread pair (kept). The pruned tile equals the tile of B alone.
    const std::vector<TestPoint> cellB = {{1.25f, 1.5f, 1.5f, 10, 20, 30, 40, 2}, {1.75f, 1.5f, 1.5f, 10, 20, 30, 40, 2}};
    std::vector<TestPoint> both = cellB;
    // Both extra points sit alone in far cells and are dropped. Pruning must then remove the nodes
    // above them, so that no trace remains in the streams, attributes, content box or size hint.
    both.push_back({400.5f, 401.5f, 402.5f, 99, 99, 99, 99, 9});
    both.push_back({1.5f, 130.5f, 1.5f, 99, 99, 99, 99, 9});

    PointBuffer withA = makeBuffer(both, 7);
    PointBuffer onlyB = makeBuffer(cellB, 7);
    const Tile pruned = encode(withA, makeParams(1, 3, false));
    const Tile reference = encode(onlyB, makeParams(1, 3, false));
    EXPECT_EQ(pruned.levelStreams, reference.levelStreams);
    EXPECT_EQ(pruned.cellStream, reference.cellStream);
    EXPECT_EQ(pruned.colors, (Bytes{10, 20, 30}));
    EXPECT_EQ(pruned.intensities, (Bytes{40}));
    EXPECT_EQ(pruned.classes, (Bytes{2}));
    EXPECT_EQ(pruned.contentBox, reference.contentBox);
    EXPECT_EQ(pruned.pointSizeHint, reference.pointSizeHint);
    EXPECT_EQ(roundTrip(pruned).size(), 1u);
}

TEST(EncodeGeometry, AllCellsDroppedLeavesTheEmptyForm) {
    PointBuffer buffer = makeBuffer(cellCentres({{1, 1, 1}, {100, 200, 300}}), 7);
    const Tile tile = encode(buffer, makeParams(1, 3, false));
    for (size_t a = 0; a < 8; ++a) EXPECT_TRUE(tile.levelStreams[a].empty());
    EXPECT_EQ(tile.levelStreams[8], (Bytes{0}));
    EXPECT_TRUE(tile.cellStream.empty());
    EXPECT_TRUE(tile.colors.empty());
    EXPECT_EQ(tile.pointSizeHint, 0.0f);
    // With nothing kept, contentBox keeps its empty value: INT32_MAX as each minimum and INT32_MIN
    // as each maximum.
    EXPECT_EQ(tile.contentBox, (std::array<int32_t, 6>{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN}));
    EXPECT_EQ(tilePointCount(tile), 0u);
    EXPECT_EQ(roundTrip(tile).size(), 0u);

    // The payload: the level count, eight empty streams, the root stream
    // {0} stored raw, empty cell and point streams, the type-1 table.
    const Bytes expected = {9,   0,   0,   0,   0,   0,   0,   0,   0,   2,   0x75, 0,   0,   0,   7,
                            128, 128, 128, 43,  128, 128, 213, 128, 128, 128, 43,   128, 128, 213, 128,
                            128, 128, 43,  128, 128, 213};
    EXPECT_EQ(writeGeometry(tile), expected);
}

TEST(EncodeGeometry, EmptyRangeGivesTheEmptyTile) {
    PointBuffer buffer;
    // Even with leaves allowed, an empty range with 8 levels gives the empty form, with the root's
    // zero mask at index 7.
    const Tile tile = encode(buffer, makeParams(1, 3, true, 0.0f, 8));
    ASSERT_EQ(tile.levelStreams.size(), 8u);
    EXPECT_EQ(tile.levelStreams[7], (Bytes{0}));
    EXPECT_EQ(tile.pointSizeHint, 0.0f);
    EXPECT_EQ(roundTrip(tile).size(), 0u);
}

TEST(EncodeGeometry, PointSizeHintFromPointsPerBlock) {
    // Leaf tiles of cell type 0 with n cells inside one block of 8x8x8
    // cells: P / K = n, hint = 8 / sqrt(n) clamped to 1..2.
    struct Case {
        int cells;
        float hint;
    };
    // 36 points give 8 / 6 = 1.33. Sixteen or fewer reach the upper clamp of 2, and 64 or more the
    // lower clamp of 1.
    const Case cases[] = {{1, 2.0f}, {16, 2.0f}, {36, static_cast<float>(8.0 / 6.0)}, {64, 1.0f}, {100, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cells);
        std::vector<std::array<int, 3>> cells;
        // The cells start at (8, 16, 24), a multiple of 8 on each axis, so all n cells (z reaching
        // 25 for n = 100) share one 8x8x8 block.
        for (int n = 0; n < c.cells; ++n) cells.push_back({8 + n % 8, 16 + (n / 8) % 8, 24 + n / 64});
        PointBuffer buffer = makeBuffer(cellCentres(cells), 0);
        const Tile tile = encode(buffer, makeParams(1, 0, true));
        ASSERT_EQ(tile.isLeaf, 1);
        EXPECT_EQ(tile.pointSizeHint, c.hint);
    }
    // Two blocks with 16 and 48 points: P / K = 32.
    std::vector<std::array<int, 3>> cells;
    for (int n = 0; n < 16; ++n) cells.push_back({n % 8, n / 8, 0});
    for (int n = 0; n < 48; ++n) cells.push_back({96 + n % 8, 96 + (n / 8) % 8, 96});
    PointBuffer buffer = makeBuffer(cellCentres(cells), 0);
    // 64 points over 2 occupied blocks give P / K = 32, so the hint is 8 / sqrt(32) = 1.41.
    EXPECT_EQ(encode(buffer, makeParams(1, 0, true)).pointSizeHint, static_cast<float>(8.0 / std::sqrt(32.0)));
}

TEST(EncodeGeometry, ContentBoxCoversOccupiedCoarseNodes) {
    // 9 levels: the box is in units of 16 cells; 8 levels: of 8 cells.
    PointBuffer buffer = makeBuffer(cellCentres({{0, 40, 200}, {511, 47, 33}}), 0);
    // The box is min x, y, z then max x, y, z in 32 units per axis. With 512 cells each unit is 16
    // cells: x 0/16 = 0 and 511/16 = 31, y 40/16 = 47/16 = 2, z 33/16 = 2 and 200/16 = 12.
    EXPECT_EQ(encode(buffer, makeParams(1, 0, true)).contentBox, (std::array<int32_t, 6>{0, 2, 2, 31, 2, 12}));
    PointBuffer small = makeBuffer(cellCentres({{17, 40, 200}, {255, 47, 33}}), 0);
    EXPECT_EQ(encode(small, makeParams(1, 0, true, 0.0f, 8), kMin, {256, 256, 256}).contentBox,
              (std::array<int32_t, 6>{2, 5, 4, 31, 5, 25}));
}

TEST(EncodeGeometry, PointsOutsideTheBoxStayInTheBorderCells) {
    // Points below, on and beyond the box faces must decode inside the box.
    PointBuffer buffer = makeBuffer({{-3.0f, 5.5f, 5.5f}, {515.0f, 512.0f, 5.5f}, {512.0f, 5.2f, 5.8f}}, 0);
    const Tile tile = encode(buffer, makeParams(1, 3, true));
    const PointBuffer out = roundTrip(tile);
    ASSERT_EQ(out.size(), tilePointCount(tile));
    for (float v : out.positions) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 512.0f);
    }
}

// Clustered random points: surfaces of a few spheres plus noise, so that
// cells hold anything from one point to dozens.
std::vector<TestPoint> randomCloud(size_t n, float side, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<TestPoint> points;
    points.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        TestPoint p;
        if (i % 10 == 0) {
            p.x = unit(random) * side;
            p.y = unit(random) * side;
            p.z = unit(random) * side;
        } else {
            const float cx = side * (0.3f + 0.2f * static_cast<float>(i % 3));
            float dx = normal(random), dy = normal(random), dz = normal(random);
            // The epsilon keeps the division defined if all three samples are zero.
            const float length = std::sqrt(dx * dx + dy * dy + dz * dz) + 1e-9f;
            const float radius = side * 0.2f;
            p.x = std::clamp(cx + dx / length * radius, 0.0f, side * 0.999f);
            p.y = std::clamp(side * 0.5f + dy / length * radius, 0.0f, side * 0.999f);
            p.z = std::clamp(side * 0.5f + dz / length * radius, 0.0f, side * 0.999f);
        }
        p.r = static_cast<uint8_t>(random());
        p.g = static_cast<uint8_t>(random());
        p.b = static_cast<uint8_t>(random());
        p.intensity = static_cast<uint8_t>(random());
        p.cls = static_cast<uint8_t>(random() % 4);
        points.push_back(p);
    }
    return points;
}

TEST(GeometryRoundTrip, EveryModeDecodesToTheEncodedPoints) {
    struct Mode {
        int inner, leaf;
        bool leafAllowed;
        int levels;
        int mask;
        size_t points;
        float distance;
    };
    // Each row gives inner type, leaf type, leaves allowed, levels, attribute mask, point count
    // and d. Together the rows use inner types 0 and 1, leaf types 0, 2 and 3, both level counts,
    // and masks from none to all three attributes.
    const Mode modes[] = {
        {1, 3, false, 9, 7, 20000, 0.05f},  {1, 3, true, 9, 7, 3000, 0.05f},  {1, 2, true, 8, 1, 3000, 0.05f},
        {0, 2, false, 8, 2, 20000, 0.0f},   {0, 2, true, 9, 4, 2000, 0.2f},   {1, 0, true, 9, 0, 2000, 0.2f},
        {0, 0, false, 9, 3, 20000, 1.0f},   {1, 3, false, 8, 5, 50000, 0.0f},
    };
    // An off-origin box, 40 units a side.
    const Float3 lo = {-100.0f, 20.0f, 3.5f};
    // 40 units per side, so with 9 levels a cell is 40 / 512 wide.
    const Float3 hi = {-60.0f, 60.0f, 43.5f};
    uint32_t seed = 1;
    for (const Mode& m : modes) {
        SCOPED_TRACE("inner " + std::to_string(m.inner) + " leaf " + std::to_string(m.leaf) + " allowed " +
                     std::to_string(m.leafAllowed) + " levels " + std::to_string(m.levels));
        std::vector<TestPoint> points = randomCloud(m.points, 40.0f, seed++);
        for (TestPoint& p : points) {
            p.x += lo[0];
            p.y += lo[1];
            p.z += lo[2];
        }
        PointBuffer buffer = makeBuffer(points, m.mask);
        const Tile tile = encode(buffer, makeParams(m.inner, m.leaf, m.leafAllowed, m.distance, m.levels), lo, hi);
        const size_t count = tilePointCount(tile);
        // Each attribute array must hold count times its components only when the mask selects it.
        // The hint must stay within its 1..2 clamp and the content box within 0..31.
        ASSERT_GT(count, 0u);
        EXPECT_EQ(tile.colors.size(), (m.mask & PointBuffer::kColors) ? 3 * count : 0u);
        EXPECT_EQ(tile.intensities.size(), (m.mask & PointBuffer::kIntensities) ? count : 0u);
        EXPECT_EQ(tile.classes.size(), (m.mask & PointBuffer::kClasses) ? count : 0u);
        EXPECT_GE(tile.pointSizeHint, 1.0f);
        EXPECT_LE(tile.pointSizeHint, 2.0f);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_LE(0, tile.contentBox[static_cast<size_t>(axis)]);
            EXPECT_LE(tile.contentBox[static_cast<size_t>(axis)], tile.contentBox[static_cast<size_t>(axis) + 3]);
            EXPECT_LE(tile.contentBox[static_cast<size_t>(axis) + 3], 31);
        }

        // The streams survive writing and reading unchanged.
        const Bytes payload = writeGeometry(tile);
        ByteReader reader(payload);
        Tile read;
        read.isLeaf = tile.isLeaf;
        read.colors = tile.colors;
        read.intensities = tile.intensities;
        read.classes = tile.classes;
        readGeometry(reader, read);
        EXPECT_TRUE(reader.atEnd());
        EXPECT_EQ(read.levelStreams, tile.levelStreams);
        EXPECT_EQ(read.cellStream, tile.cellStream);
        EXPECT_EQ(read.pointStream, tile.pointStream);
        ASSERT_EQ(read.subPositionCount, tile.subPositionCount);
        for (int j = 0; j < tile.subPositionCount; ++j) {
            for (size_t axis = 0; axis < 3; ++axis) {
                // Stored sub-positions are accurate to half a 1/256 step, so the table is compared
                // with that tolerance.
                EXPECT_NEAR(read.subPositions[static_cast<size_t>(j)][axis],
                            tile.subPositions[static_cast<size_t>(j)][axis], 0.5 / 256.0);
            }
        }

        PointBuffer out;
        out.appendPosition(1e9f, 1e9f, 1e9f);  // decoding appends
        out.clear();
        decodeGeometry(read, lo, hi, out);
        // Attributes pass through decoding unchanged, and every position must lie inside the
        // off-origin box.
        ASSERT_EQ(out.size(), count);
        EXPECT_EQ(out.colors, tile.colors);
        EXPECT_EQ(out.intensities, tile.intensities);
        EXPECT_EQ(out.classes, tile.classes);
        for (size_t i = 0; i < out.size(); ++i) {
            for (int axis = 0; axis < 3; ++axis) {
                const float v = out.positions[3 * i + static_cast<size_t>(axis)];
                ASSERT_GE(v, lo[static_cast<size_t>(axis)]);
                ASSERT_LE(v, hi[static_cast<size_t>(axis)]);
            }
        }
        // Decoding twice gives the same points: no state is left behind.
        PointBuffer again;
        decodeGeometry(read, lo, hi, again);
        EXPECT_EQ(again.positions, out.positions);
    }
}

TEST(GeometryRoundTrip, DecodedPointsLieInTheirSourceCells) {
    // Every decoded point of a tile lies in a unit cell that held input points.
    std::vector<TestPoint> points = randomCloud(4000, 512.0f, 99);
    PointBuffer buffer = makeBuffer(points, 0);
    const Tile tile = encode(buffer, makeParams(1, 3, true, 0.0f));
    std::vector<std::array<int, 3>> occupied;
    for (size_t i = 0; i < buffer.size(); ++i) {
        // With unit cells starting at the origin, truncating a coordinate gives its cell index.
        occupied.push_back({static_cast<int>(buffer.positions[3 * i]), static_cast<int>(buffer.positions[3 * i + 1]),
                            static_cast<int>(buffer.positions[3 * i + 2])});
    }
    std::sort(occupied.begin(), occupied.end());
    const PointBuffer out = roundTrip(tile);
    ASSERT_EQ(out.size(), tilePointCount(tile));
    for (size_t i = 0; i < out.size(); ++i) {
        const std::array<int, 3> cell = {static_cast<int>(out.positions[3 * i]), static_cast<int>(out.positions[3 * i + 1]),
                                         static_cast<int>(out.positions[3 * i + 2])};
        ASSERT_TRUE(std::binary_search(occupied.begin(), occupied.end(), cell)) << "point " << i;
    }
}

// A small valid payload for the corruption tests: an inner tile of type 1.
Tile smallTile() {
    // Each of the two cells holds a spread pair, so both survive the d = 0 drop test and the cell
    // stream gets two entries.
    PointBuffer buffer = makeBuffer({{1.25f, 1.5f, 1.5f, 1, 2, 3, 4, 5},
                                     {1.75f, 1.5f, 1.5f, 1, 2, 3, 4, 5},
                                     {100.25f, 7.5f, 9.5f, 1, 2, 3, 4, 5},
                                     {100.75f, 7.5f, 9.5f, 1, 2, 3, 4, 5}},
                                    7);
    return encode(buffer, makeParams(1, 3, false));
}

// Only colors are copied across. The other attribute arrays stay empty and isLeaf keeps its
// default, giving a payload-only failure path.
void readAndDecode(const Bytes& payload, const Tile& attributes) {
    ByteReader reader(payload);
    Tile tile;
    tile.colors = attributes.colors;
    readGeometry(reader, tile);
    PointBuffer out;
    decodeGeometry(tile, kMin, kMax, out);
}

TEST(GeometryDeathTest, EveryTruncatedPayloadIsInvalid) {
    const Tile tile = smallTile();
    const Bytes payload = writeGeometry(tile);
    ASSERT_LT(payload.size(), 100u);
    // Every proper prefix, including the empty one, must die with the invalid-data message.
    for (size_t n = 0; n < payload.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes prefix(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_DEATH(readAndDecode(prefix, tile), "Invalid tile data");
    }
}

TEST(GeometryDeathTest, BadFieldsInThePayload) {
    // Two levels, empty streams, then 33 sub-positions.
    Bytes tooMany = {2, 0, 0, 0, 0, 33};
    tooMany.resize(tooMany.size() + 99, 128);
    EXPECT_DEATH(readAndDecode(tooMany, Tile{}), "Invalid tile data");
    // A stream length far beyond the payload.
    EXPECT_DEATH(readAndDecode({1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x75}, Tile{}), "Invalid tile data");
    // A compressed stream that is no stream.
    EXPECT_DEATH(readAndDecode({1, 2, 0x99, 0x00, 0, 0, 1, 128, 128, 128}, Tile{}), "compressed stream");
    // An empty root stream.
    EXPECT_DEATH(readAndDecode({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 128, 128, 128}, Tile{}),
                 "Error decoding tile: premature end of stream");
    // No level streams at all.
    EXPECT_DEATH(readAndDecode({0, 0, 0, 1, 128, 128, 128}, Tile{}), "Error decoding tile: premature end of stream");
}

TEST(GeometryDeathTest, StreamsShorterThanTheMasksNeed) {
    const Tile good = smallTile();
    ASSERT_EQ(good.cellStream.size(), 2u);
    // Decodes Tiles built directly, without a payload, to reach decodeGeometry's own length and
    // range checks.
    auto decode = [](const Tile& tile) {
        PointBuffer out;
        decodeGeometry(tile, kMin, kMax, out);
    };
    decode(good);

    Tile shortLevel = good;
    shortLevel.levelStreams[0].pop_back();
    EXPECT_DEATH(decode(shortLevel), "Error decoding tile: premature end of stream");

    Tile shortCells = good;
    shortCells.cellStream.pop_back();
    EXPECT_DEATH(decode(shortCells), "Error decoding tile: premature end of stream");

    Tile shortColors = good;
    // Four color bytes cannot cover two points at three bytes each.
    shortColors.colors.resize(4);
    EXPECT_DEATH(decode(shortColors), "Error decoding tile: fewer attribute values than points");
    Tile shortClasses = good;
    shortClasses.classes.pop_back();
    EXPECT_DEATH(decode(shortClasses), "Error decoding tile: fewer attribute values than points");

    Tile badIndex = good;
    badIndex.cellStream[1] = 7;  // type 1 has indices 0..6
    EXPECT_DEATH(decode(badIndex), "Error decoding tile: sub-position index out of range");

    Tile leaf = good;
    leaf.isLeaf = 1;
    leaf.colors.clear();
    leaf.intensities.clear();
    leaf.classes.clear();
    // Attributes are emptied so that only the leaf streams are checked. Cells holding 2 and 1
    // points need three point-stream entries, so {0, 3} is one short and {0, 3, 6} decodes.
    leaf.cellStream = {2, 1};
    leaf.pointStream = {0, 3};  // one short
    EXPECT_DEATH(decode(leaf), "Error decoding tile: premature end of stream");
    leaf.pointStream = {0, 3, 6};
    decode(leaf);
    leaf.cellStream = {200, 1};  // more points than the cell has sub-positions
    EXPECT_DEATH(decode(leaf), "Error decoding tile: invalid cell point count");
}

}  // namespace
