// Helpers of the end-to-end tests: a small LAS writer for synthetic clouds,
// a bounded runner for the vistrel-tile program, and a reader that loads a
// dataset directory back (meta.json, every index and block file, every
// tile) and checks it for the properties a viewer relies on.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/tile.h"
#include "codec/tile_stream.h"
#include "octree/geometry.h"
#include "octree/tile_index.h"
#include "octree/tile_key.h"

namespace testing_dataset {

// One synthetic input point: position in world units, then color, intensity and class as LAS
// stores them.
struct TestPoint {
    double x = 0, y = 0, z = 0;
    uint16_t r = 0, g = 0, b = 0;
    uint16_t intensity = 0;
    uint8_t cls = 0;
};

// Appends the value's in-memory bytes as they are, with no byte-order conversion.
inline void putBytes(std::string& out, const void* data, size_t n) {
    out.append(static_cast<const char*>(data), n);
}
template <typename T>
void put(std::string& out, T value) {
    putBytes(out, &value, sizeof(value));
}

// Turns a coordinate into a LAS integer, rounding to nearest: with offset 0 and scale 0.001,
// 2.0004 gives 2000, which reads back as 2.000.
inline int32_t quantize(double v, double offset, double scale) {
    return static_cast<int32_t>(std::llround((v - offset) / scale));
}

// A LAS 1.2 file of point format 3 (color, intensity, classification).
// Positions are quantized with `scale` around `offset`; returns the
// positions as a reader sees them (record * scale + offset).
inline std::vector<Vec3> writeLas(const std::string& path, const std::vector<TestPoint>& points, double scale = 0.001,
                                  Vec3 offset = {0, 0, 0}) {
    // Positions rebuilt from the quantized integers, so tests compare against what a reader gets
    // rather than the unrounded input.
    std::vector<Vec3> seen;
    // Bounds start beyond any coordinate so the first point sets both ends.
    Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    std::string records;
    for (const TestPoint& p : points) {
        const int32_t X = quantize(p.x, offset.x, scale), Y = quantize(p.y, offset.y, scale),
                      Z = quantize(p.z, offset.z, scale);
        const Vec3 v{X * scale + offset.x, Y * scale + offset.y, Z * scale + offset.z};
        seen.push_back(v);
        lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
        hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
        // Each record is 34 bytes: 12 for X, Y and Z, 2 intensity, 1 return bits, 1 class, 1 scan
        // angle, 1 user data, 2 point source id, 8 GPS time and 6 for RGB.
        put<int32_t>(records, X);
        put<int32_t>(records, Y);
        put<int32_t>(records, Z);
        put<uint16_t>(records, p.intensity);
        // Return number 1 in bits 0 to 2 plus return count 1 in bits 3 to 5: 1 + (1 << 3) = 9.
        put<uint8_t>(records, 0x09);  // return 1 of 1
        put<uint8_t>(records, p.cls);
        put<int8_t>(records, 0);
        put<uint8_t>(records, 0);
        put<uint16_t>(records, 0);
        put<double>(records, 0.0);
        put<uint16_t>(records, p.r);
        put<uint16_t>(records, p.g);
        put<uint16_t>(records, p.b);
    }
    // The header is built after the records because its bounds come from them.
    std::string h;
    putBytes(h, "LASF", 4);
    // File source id and global encoding, then a zeroed 16-byte project id.
    put<uint16_t>(h, 0);
    put<uint16_t>(h, 0);
    h.append(16, '\0');
    // Version major 1, minor 2, followed by a zeroed 32-byte system identifier.
    put<uint8_t>(h, 1);
    put<uint8_t>(h, 2);
    h.append(32, '\0');
    std::string software = "vistrel tests";
    software.resize(32, '\0');
    h += software;
    // Creation day and year, then header size and point-data offset, both 227 since no
    // variable-length records follow.
    put<uint16_t>(h, 1);
    put<uint16_t>(h, 2024);
    put<uint16_t>(h, 227);
    put<uint32_t>(h, 227);
    put<uint32_t>(h, 0);
    // Point format 3 with its 34-byte record length.
    put<uint8_t>(h, 3);
    put<uint16_t>(h, 34);
    // Point count, then the count per return number: every point is return 1, so returns 2 to 5
    // count zero.
    put<uint32_t>(h, static_cast<uint32_t>(points.size()));
    put<uint32_t>(h, static_cast<uint32_t>(points.size()));
    for (int i = 0; i < 4; ++i) put<uint32_t>(h, 0);
    for (int i = 0; i < 3; ++i) put<double>(h, scale);
    put<double>(h, offset.x);
    put<double>(h, offset.y);
    put<double>(h, offset.z);
    // LAS stores each axis as max then min; an empty cloud writes zeros instead of the ±1e300
    // starting values.
    put<double>(h, points.empty() ? 0 : hi.x);
    put<double>(h, points.empty() ? 0 : lo.x);
    put<double>(h, points.empty() ? 0 : hi.y);
    put<double>(h, points.empty() ? 0 : lo.y);
    put<double>(h, points.empty() ? 0 : hi.z);
    put<double>(h, points.empty() ? 0 : lo.z);
    // Confirms the header is exactly the 227 bytes it declares.
    EXPECT_EQ(h.size(), 227u);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << h << records;
    return seen;
}

// A fresh, empty directory under the system's temporary directory.
inline std::string freshDir(const std::string& name) {
    // The name is fixed, so a rerun of the same test empties and reuses the directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vistrel-test-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

struct RunResult {
    // Stays -1 when the shell did not exit normally.
    int status = -1;
    std::string output;  // standard output and error together
};

// Wraps text in single quotes for sh; each ' becomes '\'' (close, escaped quote, reopen), so it's
// becomes 'it'\''s'.
inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Runs vistrel-tile with the arguments, killed after `seconds`.
inline RunResult runTile(const std::vector<std::string>& args, const std::string& outputFile, int seconds = 240) {
    // Built by appending only: GCC 12 warns falsely about "x" + std::string&&.
    std::string command = "timeout -k 5 ";
    // timeout sends its signal after the limit and, with -k 5, a kill 5 seconds later if the
    // program is still running.
    command += std::to_string(seconds);
    command += ' ';
    command += shellQuote(VISTREL_BIN_DIR "/bin/vistrel-tile");
    for (const std::string& arg : args) {
        command += ' ';
        command += shellQuote(arg);
    }
    // Both streams go to one file that is read back afterwards, so the output keeps their
    // interleaving.
    command += " > ";
    command += shellQuote(outputFile);
    command += " 2>&1";
    RunResult result;
    const int raw = std::system(command.c_str());
    // This is the shell's exit status, which comes from timeout when the run hits the limit.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(outputFile, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "%d-%x-%x-%x" over level, z, y, x.
inline bool parseKeyText(const std::string& text, TileKey& key) {
    int level = 0;
    unsigned z = 0, y = 0, x = 0;
    char rest = 0;
    // The trailing %c matches only when text remains after x, which makes the count 5 and refuses
    // the key.
    if (std::sscanf(text.c_str(), "%d-%x-%x-%x%c", &level, &z, &y, &x, &rest) != 4) return false;
    // The text lists z, y, x, but TileKey is built as level, x, y, z.
    key = {level, static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)};
    // Formatting the key back and comparing refuses any spelling that keyText would not produce
    // exactly.
    return keyText(key) == text;
}

// One block of a dataset: its key from the file name, its depth and .bin length, and the tiles
// decoded from the .bin together with their index entries.
struct BlockFile {
    TileKey key;
    uint32_t depth = 0;        // from the index header
    uint64_t binSize = 0;
    std::vector<TileKey> order;  // tiles in file order
    std::map<TileKey, Tile> tiles;
    std::map<TileKey, TileIndexEntry> entries;
};

// levels is read from meta.json's tileSize; checkCoverage divides each tile side into 2^levels
// cells.
struct Dataset {
    nlohmann::json meta;
    Vec3 rootMin;
    int32_t rootLevel = 0;
    int32_t levels = 9;
    std::map<TileKey, BlockFile> blocks;
};

// Reads a three-element JSON array; at() throws when an element is missing.
inline Vec3 jsonVec(const nlohmann::json& v) { return {v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>()}; }

// Reads meta.json and every block: each index parses, its tile sizes add up
// to the block file's length, and every tile reads back from its offset,
// taking exactly its size.
inline Dataset readDataset(const std::string& dir) {
    Dataset d;
    std::ifstream metaFile(dir + "/meta.json");
    EXPECT_TRUE(metaFile.good()) << "no meta.json in " << dir;
    // Without meta.json the dataset stays empty, and the failure is already recorded.
    if (!metaFile) return d;
    d.meta = nlohmann::json::parse(metaFile);
    d.rootMin = jsonVec(d.meta.at("rootMin"));
    d.rootLevel = d.meta.at("rootLevel").get<int32_t>();
    d.levels = d.meta.at("tileSize").get<int32_t>();
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        // Each block is found through its .idx file, and the .bin with the same stem holds its
        // tiles.
        if (item.path().extension() != ".idx") continue;
        const std::string base = item.path().stem().string();
        BlockFile block;
        EXPECT_TRUE(parseKeyText(base, block.key)) << base;
        const std::vector<uint8_t> idx = readBytes(item.path().string());
        const std::vector<uint8_t> bin = readBytes(dir + "/" + base + ".bin");
        TileIndex index(block.key, 0);
        index.read(idx.data(), idx.size());
        // Depth is the little-endian 16-bit field at bytes 2 and 3 of the index header.
        block.depth = (idx[2] | idx[3] << 8);
        block.binSize = bin.size();
        EXPECT_EQ(index.tileCount(), index.entries.size()) << base << ": index entries not all reached";
        uint64_t sum = 0;
        std::vector<std::pair<uint64_t, TileKey>> byOffset;
        for (const auto& [key, entry] : index.entries) {
            sum += entry.size;
            byOffset.push_back({entry.offset, key});
            block.entries[key] = entry;
        }
        // The tiles' sizes must add up to the .bin length.
        EXPECT_EQ(sum, bin.size()) << base << ": tile sizes do not add up to the block file";
        // Sorting by offset makes order follow the file's layout.
        std::sort(byOffset.begin(), byOffset.end());
        for (const auto& [offset, key] : byOffset) {
            const TileIndexEntry& entry = block.entries[key];
            // A tile reaching past the file's end stops this block's reading before any
            // out-of-range read, leaving its later tiles undecoded.
            if (offset + entry.size > bin.size()) break;
            ByteReader reader(bin.data() + offset, entry.size);
            Tile tile;
            readTile(tile, reader);
            // atEnd after readTile shows that the tile used exactly its indexed size.
            EXPECT_TRUE(reader.atEnd()) << base << ": tile " << keyText(key) << " is not " << entry.size << " bytes";
            EXPECT_EQ(tile.childMask, entry.childMask) << base << " " << keyText(key);
            block.order.push_back(key);
            block.tiles.emplace(key, std::move(tile));
        }
        d.blocks.emplace(block.key, std::move(block));
    }
    return d;
}

// The tile's points in world coordinates.
inline std::vector<Vec3> worldPoints(const Dataset& d, const TileKey& key, const Tile& tile, PointBuffer* buffer = nullptr) {
    // decodeTile gets a box from the origin to the tile side, so positions come out relative to
    // the tile's corner, and box.min moves them into world space.
    const Box box = keyBox(key, d.rootMin);
    const float s = static_cast<float>(levelSide(key.level));
    PointBuffer points;
    decodeTile(tile, {0, 0, 0}, {s, s, s}, points);
    std::vector<Vec3> out;
    for (size_t i = 0; i < points.size(); ++i)
        out.push_back({box.min.x + points.positions[3 * i], box.min.y + points.positions[3 * i + 1],
                       box.min.z + points.positions[3 * i + 2]});
    // The caller may keep the decoded buffer to inspect attributes other than position.
    if (buffer) *buffer = std::move(points);
    return out;
}

// Structure: the root block exists; block levels are those of meta.json;
// coarse blocks' lowest tiles carry child bits exactly for the finer block
// roots below them; every decoded point lies inside its tile's box.
inline void checkStructure(const Dataset& d) {
    std::set<int32_t> levels;
    for (const auto& level : d.meta.at("blockLevels")) levels.insert(level.get<int32_t>());
    // The highest block level must be the root level; rbegin gives the largest entry of the
    // ordered set.
    EXPECT_EQ(*levels.rbegin(), d.rootLevel);
    EXPECT_TRUE(d.blocks.count({d.rootLevel, 0, 0, 0})) << "no root block";

    std::set<std::pair<TileKey, int>> childBits;  // (tile key, bit) set in coarse lowest tiles
    std::set<TileKey> blockRoots;
    for (const auto& [key, block] : d.blocks) {
        EXPECT_TRUE(levels.count(key.level)) << "block " << keyText(key) << " on a level not in blockLevels";
        if (key.level != d.rootLevel) blockRoots.insert(key);
        // A block not at leaf depth covers tiles from its key's level down to that level minus
        // depth; level 5 at depth 2 gives lowest level 3, and those tiles' child bits are
        // collected.
        if (block.depth != kLeafDepth) {
            const int32_t minLevel = key.level - static_cast<int32_t>(block.depth);
            for (const auto& [tileKey, tile] : block.tiles) {
                EXPECT_GE(tileKey.level, minLevel);
                if (tileKey.level == minLevel)
                    for (int i = 0; i < 8; ++i)
                        if (tile.childMask & (1u << i)) childBits.insert({tileKey, i});
            }
        }
        for (const auto& [tileKey, tile] : block.tiles) {
            const double s = levelSide(tileKey.level);
            const Box box = keyBox(tileKey, d.rootMin);
            size_t outside = 0;
            for (const Vec3& p : worldPoints(d, tileKey, tile)) {
                // A tolerance of one millionth of the tile side absorbs rounding in the decoded
                // positions.
                const double eps = s * 1e-6;
                if (p.x < box.min.x - eps || p.x > box.max.x + eps || p.y < box.min.y - eps || p.y > box.max.y + eps ||
                    p.z < box.min.z - eps || p.z > box.max.z + eps)
                    ++outside;
            }
            EXPECT_EQ(outside, 0u) << "points outside tile " << keyText(tileKey);
        }
    }
    std::set<std::pair<TileKey, int>> expected;
    // Each non-root block root must show up as one child bit of its parent; set equality also
    // refuses child bits with no finer block behind them.
    for (const TileKey& root : blockRoots) expected.insert({parentKey(root), childNumber(root)});
    EXPECT_EQ(childBits, expected) << "coarse child bits differ from the finer block roots";
}

// The leaf tiles of fine blocks, with their decoded world points.
struct Leaf {
    TileKey key;
    std::vector<Vec3> points;
};

inline std::map<TileKey, Leaf> leafTiles(const Dataset& d) {
    std::map<TileKey, Leaf> leaves;
    for (const auto& [key, block] : d.blocks) {
        if (block.depth != kLeafDepth) continue;
        // Only tiles of leaf-depth blocks with no child bits count as leaves.
        for (const auto& [tileKey, tile] : block.tiles)
            if (tile.childMask == 0) leaves[tileKey] = {tileKey, worldPoints(d, tileKey, tile)};
    }
    return leaves;
}

// Every input point has a decoded point of the leaf tile that holds it
// within one grid cell of that tile on every axis.
inline void checkCoverage(const Dataset& d, const std::vector<Vec3>& input) {
    const std::map<TileKey, Leaf> leaves = leafTiles(d);
    size_t uncovered = 0;
    for (const Vec3& p : input) {
        const Leaf* leaf = nullptr;
        // Goes from the root level down to kLowestTileLevel, flooring the point's offset from
        // rootMin by each level's side, and stops at the first key that is a leaf.
        for (int32_t level = d.rootLevel; level >= kLowestTileLevel && !leaf; --level) {
            const double s = levelSide(level);
            const TileKey key{level, static_cast<int32_t>(std::floor((p.x - d.rootMin.x) / s)),
                              static_cast<int32_t>(std::floor((p.y - d.rootMin.y) / s)),
                              static_cast<int32_t>(std::floor((p.z - d.rootMin.z) / s))};
            auto it = leaves.find(key);
            if (it != leaves.end()) leaf = &it->second;
        }
        // A point held by no leaf counts as uncovered.
        if (!leaf) {
            ++uncovered;
            continue;
        }
        // One cell is the tile side over 2^levels, widened by a millionth: a side of 64 with
        // levels 9 gives 64 / 512 = 0.125.
        const double cell = levelSide(leaf->key.level) / std::ldexp(1.0, d.levels) * (1 + 1e-6);
        bool near = false;
        for (const Vec3& q : leaf->points)
            if (std::fabs(q.x - p.x) <= cell && std::fabs(q.y - p.y) <= cell && std::fabs(q.z - p.z) <= cell) {
                near = true;
                break;
            }
        if (!near) ++uncovered;
    }
    EXPECT_EQ(uncovered, 0u) << "input points without a decoded leaf point within one cell";
}

}  // namespace testing_dataset
