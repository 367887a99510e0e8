/*
 * Exercises the tile codec end to end: encodeTile builds a Tile from a slice of a PointBuffer,
 * writeTile serializes it into tagged sections, readTile parses it back through a ByteReader and
 * decodeTile turns it into points again. Golden tests pin the exact bytes of an empty tile, the
 * header's child mask and hint byte, and the packing of the content box. Other tests walk the
 * section layout, check lossy round trips of synthetic surfaces and read back-to-back tiles around
 * an unknown section. Death tests check that malformed or truncated input ends the process.
 */
#include "codec/tile_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The box spans 64 units on each axis, which surfacePoints relies on to place every point inside
// it.
const Float3 kMin{-10.0f, 20.0f, 0.0f};
const Float3 kMax{54.0f, 84.0f, 64.0f};

TileCodecParams params(bool leafAllowed, int levels = 9) {
    TileCodecParams p;
    p.levels = levels;
    p.leafAllowed = leafAllowed ? 1 : 0;
    p.meanPointDistance = 0.25f;  // about the spacing of the test surfaces
    return p;
}

// A rolling ground surface with a block standing on it, colored by height,
// with intensities and classes (2 ground, 6 building).
PointBuffer surfacePoints(size_t n, int attributes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    PointBuffer buffer;
    buffer.reserve(n, attributes);
    for (size_t i = 0; i < n; ++i) {
        const float u = unit(rng);
        const float v = unit(rng);
        // The ground lies 14 to 26 above kMin z, and a building point adds up to 15 more, so z is
        // at most 41 and shade = z * 5 is at most 205, which fits in a byte.
        float z = 20.0f + 6.0f * std::sin(u * 5.0f) * std::cos(v * 4.0f);
        const bool building = u > 0.6f && u < 0.8f && v > 0.2f && v < 0.5f;
        if (building) z += 15.0f * unit(rng);
        buffer.appendPosition(kMin[0] + 64.0f * u, kMin[1] + 64.0f * v, kMin[2] + z);
        if (attributes & PointBuffer::kColors) {
            const auto shade = static_cast<uint8_t>(z * 5.0f);
            buffer.appendColor(shade, static_cast<uint8_t>(255 - shade), building ? 200 : 60);
        }
        // With z between 14 and 41, the intensity stays within 94 to 121.
        if (attributes & PointBuffer::kIntensities) buffer.appendIntensity(static_cast<uint8_t>(80 + z));
        if (attributes & PointBuffer::kClasses) buffer.appendClass(building ? 6 : 2);
    }
    return buffer;
}

Tile readBack(const Bytes& bytes) {
    ByteReader in(bytes);
    Tile tile;
    readTile(tile, in);
    // Ending exactly at the buffer's end shows that readTile consumed one whole tile and nothing
    // more.
    EXPECT_TRUE(in.atEnd());
    return tile;
}

Bytes writeOf(Tile& tile, const TileCodecParams& p) {
    Bytes bytes;
    writeTile(tile, bytes, p);
    return bytes;
}

// A tile without points: header with hint byte 0, the geometry section with a
// root level stream holding the single byte 0 (stored raw: 0x75 0x00), the
// 27 sub-positions of the leaf cell type 3 (no cells is a leaf), the end tag.
TEST(TileStreamGolden, EmptyTile) {
    PointBuffer none;
    Tile tile;
    encodeTile(tile, none, 0, 0, kMin, kMax, params(true));
    // A tile without points reports the all-ones content box, the same value a default Tile gives
    // in PackContentBox.
    EXPECT_EQ(packContentBox(tile), 0xFFFFFFFFu);
    const Bytes bytes = writeOf(tile, params(true));

    Bytes payload{9, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x75, 0x00, 0, 0, 27};
    // The 27 sub-positions are written with x changing fastest, then y, then z, and each
    // coordinate takes one of the three values.
    const uint8_t thirds[3] = {43, 128, 213};
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) payload.insert(payload.end(), {thirds[x], thirds[y], thirds[z]});
    // Five header bytes come first, then tag 1 of the geometry section, whose varint length is the
    // payload size; 0xFF closes the tile.
    Bytes expected{0x54, 0x01, 0x01, 0x00, 0x00, 0x01};
    writeVarint(expected, payload.size());
    expected.insert(expected.end(), payload.begin(), payload.end());
    expected.push_back(0xFF);
    EXPECT_EQ(bytes, expected);
    // The geometry counter holds only the section body, not its tag or its length, and the three
    // attribute counters stay zero.
    EXPECT_EQ(tile.sectionBytes, (std::array<uint64_t, 4>{payload.size(), 0, 0, 0}));

    const Tile read = readBack(bytes);
    PointBuffer out;
    decodeTile(read, kMin, kMax, out);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(tilePointCount(read), 0u);
}

TEST(TileStreamGolden, PointSizeHintByte) {
    struct Case {
        float hint;
        uint8_t byte;
        float readBack;
    };
    // The hint byte is the hint times 16, rounded: 1.5 gives 24, while 1.03 gives 16.48 and so 16,
    // which reads back as 1.0. The hint is therefore kept in sixteenths.
    for (const Case& c : {Case{1.5f, 24, 1.5f}, Case{1.03f, 16, 1.0f}, Case{2.0f, 32, 2.0f}, Case{0.0f, 0, 0.0f}}) {
        PointBuffer none;
        Tile tile;
        encodeTile(tile, none, 0, 0, kMin, kMax, params(false));
        tile.pointSizeHint = c.hint;
        tile.childMask = 0xA5;
        const Bytes bytes = writeOf(tile, params(false));
        // Header byte 4 holds the hint and byte 3 holds the child mask.
        EXPECT_EQ(bytes[4], c.byte) << c.hint;
        EXPECT_EQ(bytes[3], 0xA5);
        const Tile read = readBack(bytes);
        EXPECT_EQ(read.pointSizeHint, c.readBack);
        EXPECT_EQ(read.childMask, 0xA5);
    }
}

TEST(TileStreamGolden, PackContentBox) {
    Tile tile;
    EXPECT_EQ(packContentBox(tile), 0xFFFFFFFFu);
    tile.contentBox = {1, 2, 3, 4, 5, 31};
    // Six 5-bit fields sit at shifts 0, 5, 10, 15, 20 and 25, in contentBox order.
    EXPECT_EQ(packContentBox(tile), 1u | 2u << 5 | 3u << 10 | 4u << 15 | 5u << 20 | 31u << 25);
    tile.contentBox = {0, 0, 0, 31, 31, 31};
    // 31 shifted by 15, 20 and 25 gives 0xF8000, 0x1F00000 and 0x3E000000, which sum to
    // 0x3FFF8000.
    EXPECT_EQ(packContentBox(tile), 0x3FFF8000u);
}

// Section tags follow the attributes the tile carries, in the order 1, 2, 3,
// 4, 255, and the counters name the bytes of each.
TEST(TileStream, SectionsPresentAndCounted) {
    struct Case {
        int attributes;
        Bytes tags;
    };
    const int all = PointBuffer::kColors | PointBuffer::kIntensities | PointBuffer::kClasses;
    for (const Case& c : {Case{0, {1, 255}}, Case{PointBuffer::kIntensities, {1, 3, 255}},
                          Case{PointBuffer::kClasses, {1, 4, 255}}, Case{all, {1, 2, 3, 4, 255}}}) {
        SCOPED_TRACE(c.attributes);
        PointBuffer buffer = surfacePoints(3000, c.attributes, 9);
        Tile tile;
        encodeTile(tile, buffer, 0, buffer.size(), kMin, kMax, params(false));
        const Bytes bytes = writeOf(tile, params(false));

        // Walk the sections by their recorded sizes to find the tags.
        Bytes tags;
        ByteReader in(bytes);
        // Skip the five header bytes.
        in.readBytes(5);
        for (;;) {
            const uint8_t tag = in.readByte();
            tags.push_back(tag);
            if (tag == 255) break;
            // The geometry section is a varint length followed by its body; the class section has
            // one byte before its length.
            if (tag == 1) {
                EXPECT_EQ(in.readLength(), tile.sectionBytes[0]);
                in.readBytes(tile.sectionBytes[0]);
            } else if (tag == 4) {
                in.readByte();
                EXPECT_EQ(in.readLength(), tile.sectionBytes[3]);
                in.readBytes(tile.sectionBytes[3]);
            } else {
                // Tags 2 and 3 carry one byte, the point count and a length. The bytes read after
                // the length are one more than the counter, so the counter leaves out one byte of
                // these sections.
                in.readByte();
                EXPECT_EQ(in.readVarint(), tilePointCount(tile));
                EXPECT_EQ(in.readLength(), tile.sectionBytes[tag - 1]);
                in.readBytes(1 + tile.sectionBytes[tag - 1]);
            }
        }
        EXPECT_TRUE(in.atEnd());
        EXPECT_EQ(tags, c.tags);
        // Counter s is nonzero exactly when bit s - 1 of the attribute mask is set, which pairs
        // counters 1 to 3 with the mask bits in order.
        for (int s = 1; s < 4; ++s) EXPECT_EQ(tile.sectionBytes[s] != 0, (c.attributes >> (s - 1) & 1) != 0);

        const Tile read = readBack(bytes);
        // readTile fills the counters from the bytes it reads, and they must match what writeTile
        // recorded.
        EXPECT_EQ(read.sectionBytes, tile.sectionBytes);
    }
}

struct TileCase {
    const char* name;
    bool leafAllowed;
    size_t points;
    int levels;
};

// Encode, write, read and decode tiles of every kind: every decoded point lies
// in the tile box, the count equals tilePointCount and the attribute arrays,
// classes survive exactly and colors and intensities within JPEG tolerance.
TEST(TileStream, EncodeWriteReadDecode) {
    const int all = PointBuffer::kColors | PointBuffer::kIntensities | PointBuffer::kClasses;
    const std::vector<TileCase> cases = {
        {"dense inner tile", false, 60000, 9},
        {"sparse leaf tile", true, 2000, 9},
        {"inner tile of 256", false, 20000, 8},
        {"single point", true, 1, 9},
    };
    for (const TileCase& c : cases) {
        SCOPED_TRACE(c.name);
        PointBuffer buffer = surfacePoints(c.points, all, 17);
        Tile tile;
        const TileCodecParams p = params(c.leafAllowed, c.levels);
        encodeTile(tile, buffer, 0, buffer.size(), kMin, kMax, p);
        const size_t count = tilePointCount(tile);
        // Encoding may keep fewer points than it is given, so the test only demands that more than
        // a third remain.
        ASSERT_GT(count, c.points / 3);
        EXPECT_EQ(tile.isLeaf, c.leafAllowed ? 1 : 0);
        // Colors are stored as three bytes per encoded point, not per input point.
        EXPECT_EQ(tile.colors.size(), 3 * count);
        const Bytes bytes = writeOf(tile, p);
        const Tile read = readBack(bytes);
        EXPECT_EQ(read.isLeaf, tile.isLeaf);
        EXPECT_EQ(tilePointCount(read), count);
        EXPECT_EQ(read.classes, tile.classes);
        ASSERT_EQ(read.colors.size(), tile.colors.size());
        ASSERT_EQ(read.intensities.size(), tile.intensities.size());
        double colorError = 0;
        for (size_t i = 0; i < tile.colors.size(); ++i) colorError += std::abs(read.colors[i] - tile.colors[i]);
        // Colors and intensities are lossy, so only the mean absolute error per byte is bounded.
        EXPECT_LT(colorError / double(tile.colors.size()), 6.0);
        double intensityError = 0;
        for (size_t i = 0; i < tile.intensities.size(); ++i)
            intensityError += std::abs(read.intensities[i] - tile.intensities[i]);
        EXPECT_LT(intensityError / double(tile.intensities.size()), 6.0);

        PointBuffer out;
        // The preset origin and the stale point let the checks below show that decodeTile replaces
        // the points, so the size equals count rather than count + 1, while leaving the origin
        // untouched.
        out.origin = {1.0, 2.0, 3.0};
        out.appendPosition(9, 9, 9);
        decodeTile(read, kMin, kMax, out);
        EXPECT_EQ(out.origin, (std::array<double, 3>{1.0, 2.0, 3.0}));
        ASSERT_EQ(out.size(), count);
        EXPECT_EQ(out.colors, read.colors);
        EXPECT_EQ(out.intensities, read.intensities);
        EXPECT_EQ(out.classes, read.classes);
        // Every decoded coordinate must fall inside the box passed to decodeTile.
        for (size_t i = 0; i < out.size(); ++i) {
            for (int a = 0; a < 3; ++a) {
                const float v = out.positions[3 * i + a];
                ASSERT_GE(v, kMin[a]);
                ASSERT_LE(v, kMax[a]);
            }
        }
    }
}

TEST(TileStream, TilesBackToBackAndUnknownSections) {
    PointBuffer a = surfacePoints(500, PointBuffer::kClasses, 1);
    PointBuffer b = surfacePoints(800, 0, 2);
    Tile first;
    Tile second;
    encodeTile(first, a, 0, a.size(), kMin, kMax, params(false));
    encodeTile(second, b, 0, b.size(), kMin, kMax, params(false));
    Bytes bytes = writeOf(first, params(false));
    const size_t firstSize = bytes.size();
    // writeTile appends, so the second tile follows the first in the same buffer.
    writeTile(second, bytes, params(false));
    // A section of unknown tag 7 with three bytes, before the first end tag.
    bytes.insert(bytes.begin() + firstSize - 1, {7, 3, 0xAA, 0xBB, 0xCC});

    ByteReader in(bytes);
    Tile readFirst;
    Tile readSecond;
    readTile(readFirst, in);
    readTile(readSecond, in);
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(readFirst.classes, first.classes);
    EXPECT_EQ(readFirst.levelStreams, first.levelStreams);
    EXPECT_EQ(readSecond.levelStreams, second.levelStreams);
    EXPECT_EQ(tilePointCount(readSecond), tilePointCount(second));
    // The second tile has no attributes, so no classes may carry over from the first.
    EXPECT_TRUE(readSecond.classes.empty());
}

// A tile read into a Tile that held another one keeps nothing of the old.
TEST(TileStream, ReadingReplacesEverything) {
    PointBuffer a = surfacePoints(500, PointBuffer::kColors | PointBuffer::kClasses, 1);
    Tile full;
    encodeTile(full, a, 0, a.size(), kMin, kMax, params(false));
    PointBuffer none;
    Tile empty;
    encodeTile(empty, none, 0, 0, kMin, kMax, params(false));
    Tile target = readBack(writeOf(full, params(false)));
    const Bytes emptyBytes = writeOf(empty, params(false));
    ByteReader emptyReader(emptyBytes);
    // The empty tile's bytes hold no attribute sections, so readTile itself must clear everything
    // the full tile had set.
    readTile(target, emptyReader);
    EXPECT_TRUE(target.colors.empty());
    EXPECT_TRUE(target.classes.empty());
    EXPECT_EQ(target.sectionBytes[1], 0u);
    EXPECT_EQ(tilePointCount(target), 0u);
}

// Runs readTile on its own for the death tests, whose child process exits on bad input.
void readBytes(const Bytes& bytes) {
    ByteReader in(bytes);
    Tile tile;
    readTile(tile, in);
}

TEST(TileStreamDeathTest, HeaderErrors) {
    // The first byte must be 0x54. With it in place, a second byte of 2 is reported as an
    // unsupported version rather than as invalid data.
    EXPECT_EXIT(readBytes({0x55, 0x01}), testing::ExitedWithCode(1), "Invalid tile data");
    EXPECT_EXIT(readBytes({0x54, 0x02, 0, 0, 0, 255}), testing::ExitedWithCode(1), "Unsupported file version");
    // A header followed directly by the end tag, with no geometry section, is rejected.
    EXPECT_EXIT(readBytes({0x54, 0x01, 0, 0, 0, 255}), testing::ExitedWithCode(1), "Invalid tile data");
    // An unknown section with tag 7 that claims 5 bytes but has only 1 behind it is rejected
    // rather than skipped.
    EXPECT_EXIT(readBytes({0x54, 0x01, 0, 0, 0, 7, 5, 1}), testing::ExitedWithCode(1), "Invalid tile data");
}

// Cutting a tile anywhere stops the reader with "Invalid tile data" rather
// than reading past the end or waiting for an end tag.
TEST(TileStreamDeathTest, TruncatedTiles) {
    PointBuffer buffer = surfacePoints(300, PointBuffer::kColors | PointBuffer::kClasses, 4);
    TileCodecParams p = params(false);
    p.meanPointDistance = 1.0f;  // keeps the sparse cells
    Tile tile;
    encodeTile(tile, buffer, 0, buffer.size(), kMin, kMax, p);
    ASSERT_GT(tilePointCount(tile), 100u);
    const Bytes bytes = writeOf(tile, p);
    Bytes length;
    writeVarint(length, tile.sectionBytes[0]);
    // The geometry section ends after the five header bytes, its tag, its varint length and its
    // body. The cuts around geometryEnd therefore probe the boundary between sections.
    const size_t geometryEnd = 5 + 1 + length.size() + tile.sectionBytes[0];
    std::vector<size_t> cuts = {1, 4, 5, 6, 7, geometryEnd - 1, geometryEnd, geometryEnd + 3, bytes.size() - 2,
                                bytes.size() - 1};
    // Evenly spaced cuts from byte 9 cover the rest of the tile. Each cut must stay below the full
    // size, because a whole tile would read without error.
    for (size_t cut = 9; cut < bytes.size(); cut += bytes.size() / 12) cuts.push_back(cut);
    for (size_t cut : cuts) {
        ASSERT_LT(cut, bytes.size());
        const Bytes prefix(bytes.begin(), bytes.begin() + cut);
        EXPECT_EXIT(readBytes(prefix), testing::ExitedWithCode(1), "Invalid tile data") << "cut at " << cut;
    }
}

}  // namespace
