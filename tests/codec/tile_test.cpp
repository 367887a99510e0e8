/*
 * Checks the building blocks under the tile codec: makeTileCodecParams turning a Config into
 * levels, cell types and JPEG quality; the varint writers and readers; ByteReader's bounds checks;
 * the point size hint byte; how tilePointCount picks its source; and PointBuffer storage and frame
 * changes.
 */
#include "codec/tile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/config/config.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only the tile size and quality are set; every other Config field keeps its default.
TileCodecParams paramsFor(int32_t tileSize, const std::string& quality) {
    Config config;
    config.tileSize = tileSize;
    config.quality = quality;
    return makeTileCodecParams(config);
}

TEST(MakeTileCodecParams, TableOfSizesAndQualities) {
    struct Case {
        int32_t tileSize;
        const char* quality;
        int32_t levels, inner, leaf;
        float jpeg;
    };
    // Tile size alone sets the levels, with 512 giving 9 and 256 giving 8. Quality alone sets the
    // cell types and the JPEG quality, and "med" is accepted as medium.
    const Case cases[] = {
        {512, "high", 9, 1, 3, 95.0f},  {256, "high", 8, 1, 3, 95.0f}, {512, "medium", 9, 1, 2, 90.0f},
        {256, "medium", 8, 1, 2, 90.0f}, {512, "med", 9, 1, 2, 90.0f},  {512, "low", 9, 0, 2, 85.0f},
        {256, "low", 8, 0, 2, 85.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tileSize) + " " + c.quality);
        const TileCodecParams p = paramsFor(c.tileSize, c.quality);
        EXPECT_EQ(p.levels, c.levels);
        EXPECT_EQ(p.innerCellType, c.inner);
        EXPECT_EQ(p.leafCellType, c.leaf);
        EXPECT_EQ(p.jpegQuality, c.jpeg);
        // No quality sets a mean point distance or disallows leaf tiles.
        EXPECT_EQ(p.meanPointDistance, 0.0f);
        EXPECT_EQ(p.leafAllowed, 1);
    }
}

TEST(MakeTileCodecParams, DefaultConfigWithTileSize256) {
    Config config;
    config.tileSize = 256;
    const TileCodecParams p = makeTileCodecParams(config);
    // With no quality set, the default Config yields the medium row of the table.
    EXPECT_EQ(p.levels, 8);
    EXPECT_EQ(p.innerCellType, 1);
    EXPECT_EQ(p.leafCellType, 2);
    EXPECT_EQ(p.jpegQuality, 90.0f);
}

TEST(MakeTileCodecParamsDeathTest, RejectsBadSizeBeforeBadQuality) {
    // The size is checked first, so 300 fails on size even when the quality is also bad.
    EXPECT_DEATH(paramsFor(300, "high"), "Tile size must be 256 or 512\\.");
    EXPECT_DEATH(paramsFor(300, "High"), "Tile size must be 256 or 512\\.");
    // Quality names are case sensitive: "High" is refused, and so is an empty string.
    EXPECT_DEATH(paramsFor(512, "High"), "Quality must be one of: low, medium, high");
    EXPECT_DEATH(paramsFor(256, ""), "Quality must be one of: low, medium, high");
}

TEST(Varint, KnownEncodingsAndRoundTrip) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    };
    // Each byte holds seven bits, least significant first, and its top bit marks that more bytes
    // follow. For example, 300 is 0b100101100, which gives 0x2C with the top bit set (0xAC) and
    // then 0x02. UINT64_MAX needs ten bytes: nine carry 63 bits and the last carries the one bit
    // left.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16384, {0x80, 0x80, 0x01}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out;
        writeVarint(out, c.value);
        EXPECT_EQ(out, c.bytes);

        // The stream writer must produce the same bytes as the vector writer.
        std::ostringstream stream;
        writeVarint(stream, c.value);
        const std::string text = stream.str();
        EXPECT_EQ(Bytes(text.begin(), text.end()), c.bytes);

        ByteReader reader(out);
        EXPECT_EQ(reader.readVarint(), c.value);
        EXPECT_TRUE(reader.atEnd());
    }
}

TEST(Varint, TruncatedOrOverlongIsRejectedWithoutMoving) {
    const Bytes cases[] = {
        {},
        {0x80},
        {0xAC},
        {0xFF, 0xFF},
        // Eleven bytes: no 64-bit varint is that long.
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
        // Ten bytes whose last holds more than the top bit of 64.
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
    };
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        const uint8_t* pos = bytes.data();
        uint64_t value = 12345;
        // On failure, tryReadVarint leaves both pos and value as they were. Failure covers input
        // that ends while a top bit still asks for more, and values beyond 64 bits: nine bytes
        // already carry 63 bits, so a tenth byte may only be 0 or 1.
        EXPECT_FALSE(tryReadVarint(pos, bytes.data() + bytes.size(), value));
        EXPECT_EQ(pos, bytes.data());
        EXPECT_EQ(value, 12345u);
    }
}

TEST(ByteReaderDeathTest, EveryReadPastTheEndIsInvalidTileData) {
    const Bytes truncated = {0xAC};
    // Every way of running off the end ends the process with the same message: in a varint, in a
    // single byte, in a length or in a raw block.
    EXPECT_DEATH(
        {
            ByteReader r(truncated);
            r.readVarint();
        },
        "Invalid tile data");
    EXPECT_DEATH(
        {
            ByteReader r(truncated);
            r.readByte();
            r.readByte();
        },
        "Invalid tile data");
    // A length of 3 with two bytes behind it.
    const Bytes shortBody = {0x03, 0x41, 0x42};
    // readLength itself checks that the announced bytes are present, not just the varint.
    EXPECT_DEATH(
        {
            ByteReader r(shortBody);
            r.readLength();
        },
        "Invalid tile data");
    EXPECT_DEATH(
        {
            ByteReader r(shortBody);
            r.readBytes(4);
        },
        "Invalid tile data");
}

TEST(ByteReader, ReadsLengthsAndBytesInOrder) {
    const Bytes bytes = {0x02, 0x41, 0x42, 0x07};
    ByteReader r(bytes);
    const size_t n = r.readLength();
    ASSERT_EQ(n, 2u);
    // readBytes returns a pointer to the n bytes just read and advances past them.
    const uint8_t* body = r.readBytes(n);
    EXPECT_EQ(body[0], 0x41);
    EXPECT_EQ(body[1], 0x42);
    EXPECT_EQ(r.readByte(), 0x07);
    EXPECT_TRUE(r.atEnd());
}

TEST(PointSizeHint, HeaderByteRoundsHalvesAwayFromZero) {
    struct Case {
        float hint;
        uint8_t byte;
    };
    // The byte is the hint times 16, rounded half away from zero: 1.03125 gives exactly 16.5 and
    // so 17, while 1.03 gives 16.48 and so 16.
    const Case cases[] = {{1.5f, 24}, {1.03f, 16}, {1.0f, 16}, {2.0f, 32}, {1.03125f, 17}, {0.0f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        EXPECT_EQ(pointSizeHintByte(c.hint), c.byte);
    }
    EXPECT_EQ(pointSizeHintFromByte(24), 1.5f);
    EXPECT_EQ(pointSizeHintFromByte(16), 1.0f);
}

TEST(TilePointCount, PicksTheFirstSourceThatKnows) {
    Tile leaf;
    leaf.isLeaf = 1;
    leaf.levelStreams = {{0x01}};
    leaf.cellStream = {3};
    leaf.pointStream = {0, 4, 7};
    leaf.colors.assign(3 * 3, 0);
    // The leaf's point stream holds three entries, matching the three colors, while its single
    // level stream byte marks just one cell.
    EXPECT_EQ(tilePointCount(leaf), 3u);

    Tile inner;
    inner.levelStreams = {{0xFF, 0x01}};
    inner.cellStream = {1, 2, 3, 4};
    // For an inner tile the cell stream wins: it has four entries against nine set bits in the
    // masks.
    EXPECT_EQ(tilePointCount(inner), 4u);

    // Inner tile of cell type 0: no cellStream, the attribute arrays count.
    Tile type0;
    type0.levelStreams = {{0xFF}};
    type0.colors.assign(3 * 500, 0);
    type0.intensities.assign(7, 0);
    // Without a cell stream, the count falls back to colors / 3, then to intensities, then to
    // classes, in that order.
    EXPECT_EQ(tilePointCount(type0), 500u);
    type0.colors.clear();
    EXPECT_EQ(tilePointCount(type0), 7u);
    type0.intensities.clear();
    type0.classes.assign(9, 0);
    EXPECT_EQ(tilePointCount(type0), 9u);

    // Nothing but masks: one point per occupied cell.
    Tile bare;
    bare.levelStreams = {{0xFF, 0x11, 0x80}, {0x07}};
    // The 11 is the set bits of the first stream, 8 + 2 + 1; the three set bits of the second
    // stream do not count.
    EXPECT_EQ(tilePointCount(bare), 11u);

    // A leaf tile of cell type 0 keeps no streams either.
    Tile leaf0;
    leaf0.isLeaf = 1;
    leaf0.levelStreams = {{0x03}};
    leaf0.cellStream = {};
    // The mask 0x03 has two bits set, so this leaf counts two points with no streams at all.
    EXPECT_EQ(tilePointCount(leaf0), 2u);

    EXPECT_EQ(tilePointCount(Tile{}), 0u);
}

TEST(PointBuffer, ReserveClearAndRelease) {
    PointBuffer buffer;
    buffer.origin = {1.0, 2.0, 3.0};
    buffer.reserve(100, PointBuffer::kColors | PointBuffer::kClasses);
    EXPECT_GE(buffer.positions.capacity(), 300u);
    EXPECT_GE(buffer.colors.capacity(), 300u);
    // reserve only grows the arrays whose flags are given, while positions get room for three
    // floats per point.
    EXPECT_EQ(buffer.intensities.capacity(), 0u);
    EXPECT_GE(buffer.classes.capacity(), 100u);

    buffer.appendPosition(1, 2, 3);
    buffer.appendColor(4, 5, 6);
    buffer.appendClass(7);
    EXPECT_EQ(buffer.size(), 1u);
    EXPECT_EQ(buffer.attributeMask(), PointBuffer::kColors | PointBuffer::kClasses);

    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(buffer.colors.empty());
    EXPECT_TRUE(buffer.classes.empty());
    // clear drops the points and attributes but keeps the origin.
    EXPECT_EQ(buffer.origin[2], 3.0);

    buffer.releaseSpare();
    EXPECT_EQ(buffer.positions.capacity(), 0u);
    EXPECT_EQ(buffer.colors.capacity(), 0u);
}

TEST(PointBuffer, AppendMovesPositionsIntoTheTargetFrame) {
    PointBuffer target;
    target.origin = {100.0, 200.0, 300.0};
    target.appendPosition(0.5f, 0.5f, 0.5f);
    target.appendIntensity(9);

    PointBuffer source;
    source.origin = {110.0, 190.0, 300.25};
    source.appendPosition(1.0f, 2.0f, 3.0f);
    source.appendPosition(-1.0f, 0.0f, 0.0f);
    source.appendIntensity(1);
    source.appendIntensity(2);

    // append shifts each source position by the source origin minus the target origin, here (10,
    // -10, 0.25), so (1, 2, 3) becomes (11, -8, 3.25).
    target.append(source);
    ASSERT_EQ(target.size(), 3u);
    const std::vector<float> expected = {0.5f, 0.5f, 0.5f, 11.0f, -8.0f, 3.25f, 9.0f, -10.0f, 0.25f};
    EXPECT_EQ(target.positions, expected);
    EXPECT_EQ(target.intensities, (Bytes{9, 1, 2}));
    // Colors stay empty because neither buffer has any.
    EXPECT_TRUE(target.colors.empty());
}

}  // namespace
