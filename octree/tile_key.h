// Names of the octree's tiles and tile blocks.
//
// A tile at level L is a cube of side 2^L world units; (x, y, z) count such
// cubes from the root box's min corner. The root tile is (rootLevel, 0, 0, 0)
// and every tile has 0 <= x, y, z < 2^(rootLevel - L). Levels go down to
// kLowestTileLevel; the root level is at most kMaxRootLevel, so indices fit
// in 31 bits at every level.
//
// Keys are 16-byte values, compared, hashed and copied by value. The ordering
// and hash below are the only ones used, so all key tables agree.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "octree/geometry.h"

inline constexpr int32_t kLowestTileLevel = -3;
inline constexpr int32_t kMaxRootLevel = 27;

struct TileKey {
    int32_t level = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
};

inline bool operator==(const TileKey& a, const TileKey& b) {
    return a.level == b.level && a.x == b.x && a.y == b.y && a.z == b.z;
}
inline bool operator!=(const TileKey& a, const TileKey& b) { return !(a == b); }

// Ordering: by level, then z, then y, then x, each ascending.
inline bool operator<(const TileKey& a, const TileKey& b) {
    if (a.level != b.level) return a.level < b.level;
    if (a.z != b.z) return a.z < b.z;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
}

// (((level + 17) * 31 + z) * 31 + y) * 31 + x in wrapping 64-bit arithmetic;
// tables reduce it modulo their bucket count.
struct TileKeyHash {
    size_t operator()(const TileKey& k) const {
        uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(k.level) + 17) * 29791u +
                     static_cast<uint64_t>(static_cast<int64_t>(k.z)) * 961u +
                     static_cast<uint64_t>(static_cast<int64_t>(k.y)) * 31u +
                     static_cast<uint64_t>(static_cast<int64_t>(k.x));
        return static_cast<size_t>(h);
    }
};

// Side of a tile at this level: 2^level world units (exact for every level).
inline double levelSide(int32_t level) { return std::ldexp(1.0, level); }

// The key's box: min = rootMin + (x, y, z) * side, max = min + side.
inline Box keyBox(const TileKey& k, const Vec3& rootMin) {
    double s = levelSide(k.level);
    Vec3 min{rootMin.x + static_cast<double>(k.x) * s, rootMin.y + static_cast<double>(k.y) * s,
             rootMin.z + static_cast<double>(k.z) * s};
    return {min, {min.x + s, min.y + s, min.z + s}};
}

inline TileKey parentKey(const TileKey& k) { return {k.level + 1, k.x >> 1, k.y >> 1, k.z >> 1}; }

// Child i (0..7): bit 0 selects the upper x half, bit 1 y, bit 2 z.
inline TileKey childKey(const TileKey& k, int i) {
    return {k.level - 1, 2 * k.x + (i & 1), 2 * k.y + ((i >> 1) & 1), 2 * k.z + (i >> 2)};
}

// The number of this key among its parent's children.
inline int childNumber(const TileKey& k) { return (k.x & 1) | (k.y & 1) << 1 | (k.z & 1) << 2; }

// True when `inner` is `outer` or lies below it in the tree.
inline bool keyInside(const TileKey& inner, const TileKey& outer) {
    if (inner.level > outer.level) return false;
    int shift = outer.level - inner.level;  // at most kMaxRootLevel - kLowestTileLevel = 30
    return (inner.x >> shift) == outer.x && (inner.y >> shift) == outer.y && (inner.z >> shift) == outer.z;
}

// "%d-%x-%x-%x" over level, z, y, x: 9-0-3-5 for (level 9, x 5, y 3, z 0).
// The base name of a tile block's files.
std::string keyText(const TileKey& k);
