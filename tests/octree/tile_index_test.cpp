#include "octree/tile_index.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const TileIndex& index) {
    std::ostringstream out;
    index.write(out);
    const std::string text = out.str();
    return std::vector<uint8_t>(text.begin(), text.end());
}

void putWord(std::vector<uint8_t>& out, uint32_t word) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

TEST(TileIndex, HeaderWordByBlockKind) {
    struct Case {
        TileKey key;
        int32_t minLevel;
        uint32_t header;
    };
    const Case cases[] = {
        {{9, 5, 3, 0}, kFineBlockMinLevel, 0x00FF0149u},  // fine block: down to the leaves
        {{10, 0, 0, 0}, 8, 0x00020149u},                  // coarse block two levels deep
        {{8, 1, 0, 0}, 8, 0x00000149u},                   // coarse block of its lowest level only
        {{-2, 0, 0, 0}, kFineBlockMinLevel, 0x00FF0149u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(keyText(c.key));
        EXPECT_EQ(TileIndex(c.key, c.minLevel).headerWord(), c.header);
    }
}

// A single leaf tile: the 16-byte index of a block made of one tile.
TEST(TileIndex, SingleTileIsSixteenBytes) {
    TileIndex index({9, 5, 3, 0}, kFineBlockMinLevel);
    index.append(1234, 0, 0x0A0B0C0Du);
    const std::vector<uint8_t> expected = {0x49, 0x01, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00,
                                           0x00, 0xD2, 0x04, 0x00, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(bytesOf(index), expected);
}

// Written in tile order (pre-order, children ascending) and read back, the
// entries carry offsets that are the running sum of the sizes before them.
TEST(TileIndex, RoundTripsATreeWithOffsets) {
    const TileKey root{5, 0, 0, 0};
    const TileKey c0 = childKey(root, 0), c7 = childKey(root, 7);
    const TileKey c0c3 = childKey(c0, 3);
    TileIndex written(root, kFineBlockMinLevel);
    written.append(100, 0x81, 1);  // root: children 0 and 7
    written.append(40, 0x08, 2);   // child 0: its child 3
    written.append(7, 0, 3);       // child 0's child 3
    written.append(60, 0, 4);      // child 7
    const std::vector<uint8_t> bytes = bytesOf(written);
    ASSERT_EQ(bytes.size(), 8u + 8u * 4u);

    TileIndex read(root, kFineBlockMinLevel);
    read.read(bytes.data(), bytes.size());
    ASSERT_EQ(read.entries.size(), 4u);
    struct Expect {
        TileKey key;
        uint64_t offset;
        uint32_t size;
        uint8_t mask;
        uint32_t box;
    };
    const Expect expected[] = {{root, 0, 100, 0x81, 1}, {c0, 100, 40, 0x08, 2}, {c0c3, 140, 7, 0, 3}, {c7, 147, 60, 0, 4}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(keyText(e.key));
        ASSERT_TRUE(read.entries.count(e.key));
        const TileIndexEntry& entry = read.entries.at(e.key);
        EXPECT_EQ(entry.offset, e.offset);
        EXPECT_EQ(entry.size, e.size);
        EXPECT_EQ(entry.childMask, e.mask);
        EXPECT_EQ(entry.contentBox, e.box);
    }
    EXPECT_EQ(read.offset, 207u);
}

// A coarse block of depth 2: its lowest tiles have child bits for the roots
// of finer blocks, whose entries live in other indices.
TEST(TileIndex, CoarseDepthStopsTheWalk) {
    const TileKey root{10, 0, 0, 0};
    TileIndex written(root, 8);
    written.append(10, 0x01, 0);  // level 10
    written.append(20, 0x03, 0);  // level 9, children 0 and 1 at level 8
    written.append(30, 0xFF, 0);  // level 8: all bits for finer roots
    written.append(40, 0x10, 0);  // level 8
    const std::vector<uint8_t> bytes = bytesOf(written);
    EXPECT_EQ(bytes[2], 2);
    TileIndex read(root, 8);
    read.read(bytes.data(), bytes.size());
    EXPECT_EQ(read.entries.size(), 4u);
    EXPECT_EQ(read.entries.at(childKey(childKey(root, 0), 1)).childMask, 0x10);
    for (const auto& entry : read.entries) EXPECT_GE(entry.first.level, 8);
}

// A mask that promises more tiles than the count holds ends the walk at the
// last entry.
TEST(TileIndex, NeverReadsPastTheCount) {
    std::vector<uint8_t> bytes;
    putWord(bytes, 0x00FF0149);
    putWord(bytes, 2);
    putWord(bytes, 5u << 8 | 0xFF);
    putWord(bytes, 0);
    putWord(bytes, 6u << 8);
    putWord(bytes, 0);
    TileIndex read({3, 0, 0, 0}, kFineBlockMinLevel);
    read.read(bytes.data(), bytes.size());
    EXPECT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries.at(childKey({3, 0, 0, 0}, 0)).offset, 5u);
}

TEST(TileIndexDeathTest, RefusesCorruptFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        size_t cut;  // bytes removed from the end
        TileKey root;
    };
    const Case cases[] = {
        {"wrong magic", {0x00FF0148, 1, 5u << 8, 0}, 0, {3, 0, 0, 0}},
        {"count beyond the file", {0x00FF0149, 0x10000000, 5u << 8, 0}, 0, {3, 0, 0, 0}},
        {"truncated entry", {0x00FF0149, 1, 5u << 8, 0}, 3, {3, 0, 0, 0}},
        {"header only", {0x00FF0149}, 0, {3, 0, 0, 0}},
        {"children below the lowest level", {0x00FF0149, 2, 5u << 8 | 1, 0, 5u << 8, 0}, 0, {-3, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        for (uint32_t w : c.words) putWord(bytes, w);
        bytes.resize(bytes.size() - c.cut);
        TileIndex read(c.root, kFineBlockMinLevel);
        EXPECT_DEATH(read.read(bytes.data(), bytes.size()), "Invalid TileIndex data");
    }
}

}  // namespace
