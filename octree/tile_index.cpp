/*
 * Writes and parses a block's tile index. append collects two words per tile, and write emits the
 * header, the count and those words, all little-endian. read rebuilds the words and walks them
 * depth-first from rootKey, giving each reached tile its offset, size, mask and content box. The
 * walk must visit tiles in the order they were appended, since each offset is the running sum of
 * the sizes before it.
 */
#include "octree/tile_index.h"

#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>

#include "support/logger.h"

namespace {

constexpr uint32_t kMagic = 0x49;
constexpr uint32_t kVersion = 1;

// Least significant byte first, so the file's byte order does not depend on the host.
void putWord(char* out, uint32_t word) {
    out[0] = static_cast<char>(word & 0xFF);
    out[1] = static_cast<char>((word >> 8) & 0xFF);
    out[2] = static_cast<char>((word >> 16) & 0xFF);
    out[3] = static_cast<char>((word >> 24) & 0xFF);
}

uint32_t getWord(const uint8_t* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

[[noreturn]] void invalidIndex() { logger.fatal("Invalid TileIndex data"); }

}  // namespace

uint32_t TileIndex::depth() const {
    // A fine block's minLevel is kFineBlockMinLevel, above any key level, so it gets kLeafDepth;
    // for root level 9 and minLevel 6 the depth is 3.
    if (rootKey.level < minLevel) return kLeafDepth;
    return static_cast<uint32_t>(rootKey.level - minLevel) & 0xFFFF;
}

uint32_t TileIndex::headerWord() const { return kMagic | kVersion << 8 | depth() << 16; }

void TileIndex::append(uint32_t size, uint8_t childMask, uint32_t contentBox) {
    // The size takes the upper 24 bits: size 1000 with mask 0x05 gives 0x0003E805.
    words.push_back(size << 8 | childMask);
    words.push_back(contentBox);
}

void TileIndex::write(std::ostream& out) const {
    std::vector<char> bytes(8 + 4 * words.size());
    putWord(bytes.data(), headerWord());
    putWord(bytes.data() + 4, static_cast<uint32_t>(tileCount()));
    for (size_t i = 0; i < words.size(); ++i) putWord(bytes.data() + 8 + 4 * i, words[i]);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void TileIndex::read(const uint8_t* data, size_t size) {
    if (size < 8) invalidIndex();
    const uint32_t header = getWord(data);
    if ((header & 0xFF) != kMagic) invalidIndex();  // the version byte is not checked
    const uint32_t maxDepth = (header >> 16) & 0xFFFF;
    const uint64_t n = getWord(data + 4);
    // n is held in 64 bits, so n * 8 cannot wrap; size - 8 is the number of bytes left after the
    // two header words.
    if (n * 8 > size - 8) invalidIndex();

    words.resize(2 * n);
    for (size_t i = 0; i < words.size(); ++i) words[i] = getWord(data + 8 + 4 * i);
    entries.clear();
    cursor = 0;
    offset = 0;

    // Depth-first pre-order with an explicit stack, so that a hostile file
    // cannot drive a deep recursion. Children are pushed in decreasing child
    // number so that they are taken in increasing order.
    struct Item {
        TileKey key;
        uint32_t depth;
    };
    std::vector<Item> stack{{rootKey, 0}};
    while (!stack.empty() && cursor + 2 <= words.size()) {
        const Item item = stack.back();
        stack.pop_back();
        TileIndexEntry entry;
        entry.offset = offset;
        entry.size = words[cursor] >> 8;
        entry.childMask = static_cast<uint8_t>(words[cursor] & 0xFF);
        entry.contentBox = words[cursor + 1];
        cursor += 2;
        offset += entry.size;
        entries[item.key] = entry;
        // At maxDepth a coarse block's lowest tiles carry bits for the roots of finer blocks,
        // whose tiles are stored in other blocks, so the walk stops there.
        if (entry.childMask == 0 || (maxDepth != kLeafDepth && item.depth >= maxDepth)) continue;
        // No tile lies below the lowest level; a mask there is corrupt data
        // (and following it would overflow the key indices).
        if (item.key.level <= kLowestTileLevel) invalidIndex();
        for (int i = 7; i >= 0; --i)
            if (entry.childMask & (1u << i)) stack.push_back({childKey(item.key, i), item.depth + 1});
    }
}

void TileIndex::read(std::istream& in) {
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    read(bytes.data(), bytes.size());
}
