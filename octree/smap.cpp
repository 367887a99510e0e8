/*
 * Implements the spatial maps: a growable open-addressing table that counts points per cell index,
 * the choice of cell size from a file's header extent, and queries on finished maps. These queries
 * are cell-aligned bounds, root box inputs, box point estimates and the mean point distance. Maps
 * are filled by addPoint during the scan and read afterwards. The estimate walks the table's slots
 * directly and relies on free slots having count 0.
 */
#include "octree/smap.h"

#include <algorithm>

#include "octree/tile_key.h"

namespace {

// Mixes the three 32-bit cell indices into one 64-bit value; callers keep only its low bits,
// masked by the power-of-two table size.
size_t cellHash(int32_t x, int32_t y, int32_t z) {
    uint64_t h = static_cast<uint32_t>(x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint32_t>(y) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<uint32_t>(z) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h);
}

// Table sizes start here and only double, so size - 1 is always a valid probe mask.
constexpr size_t kInitialSlots = 1024;

}  // namespace

uint32_t CellTable::count(int32_t x, int32_t y, int32_t z) const {
    if (slots_.empty()) return 0;
    size_t mask = slots_.size() - 1;
    // The probe ends at the first free slot. Cells are never removed and the table stays at most
    // half full, so a free slot always exists and a missing cell is reported as 0.
    for (size_t i = cellHash(x, y, z) & mask;; i = (i + 1) & mask) {
        const SMapCell& c = slots_[i];
        if (c.count == 0) return 0;
        if (c.x == x && c.y == y && c.z == z) return c.count;
    }
}

void CellTable::incrementSlow(int32_t x, int32_t y, int32_t z) {
    // Grows before probing whenever one more cell would pass half the slots. With 1024 slots and
    // 512 cells, the next call doubles the table to 2048, even when the cell already exists.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = cellHash(x, y, z) & mask;; i = (i + 1) & mask) {
        SMapCell& c = slots_[i];
        if (c.count == 0) {
            c = {x, y, z, 1};
            ++size_;
            last_ = i;
            return;
        }
        if (c.x == x && c.y == y && c.z == z) {
            if (c.count != UINT32_MAX) ++c.count;
            last_ = i;
            return;
        }
    }
}

void CellTable::grow() {
    std::vector<SMapCell> old = std::move(slots_);
    slots_.assign(old.empty() ? kInitialSlots : old.size() * 2, SMapCell{});
    size_t mask = slots_.size() - 1;
    for (const SMapCell& c : old) {
        if (c.count == 0) continue;
        size_t i = cellHash(c.x, c.y, c.z) & mask;
        while (slots_[i].count != 0) i = (i + 1) & mask;
        slots_[i] = c;
    }
    // Rehashing moves cells to new slots, so the remembered slot is dropped.
    last_ = SIZE_MAX;
}

// Side and inverse are exact powers of two, so multiplying by invCellSize divides exactly.
SMap::SMap(int32_t exponent)
    : cellExponent(exponent), cellSize(std::ldexp(1.0, exponent)), invCellSize(1.0 / std::ldexp(1.0, exponent)) {}

int32_t chooseCellExponent(bool hasBounds, const double min[3], const double max[3], bool* plausible) {
    if (plausible) *plausible = true;
    if (!hasBounds) return 1;
    double e = std::max({max[0] - min[0], max[1] - min[1], max[2] - min[2]});
    bool finite = true;
    for (int a = 0; a < 3; ++a) finite = finite && std::isfinite(min[a]) && std::isfinite(max[a]);
    // The negated comparison also rejects a NaN extent.
    if (!finite || !(e <= std::ldexp(1.0, kMaxRootLevel))) {
        // NaN, infinite or absurd header values: the points may still be
        // fine, and if they really span that much the scan refuses them.
        if (plausible) *plausible = false;
        return 1;
    }
    // Example: an extent of 10000 units fails at exponents 1 and 2 (5000 and 2500 cells) and gets
    // exponent 3, which gives 1250 cells of side 8.
    if (e / 2 <= 2048) return 1;
    int32_t k = 2;
    while (e / std::ldexp(1.0, k) > 2048) ++k;  // e <= 2^27, so k <= 16
    return k;
}

Box alignedBounds(const SMap& map) {
    double c = map.cellSize;
    // The maximum cell is widened to double before adding 1, so INT32_MAX stays exact. An empty
    // map would give sentinel bounds; both callers here check pointCount first.
    return {{map.minCell[0] * c, map.minCell[1] * c, map.minCell[2] * c},
            {(static_cast<double>(map.maxCell[0]) + 1) * c, (static_cast<double>(map.maxCell[1]) + 1) * c,
             (static_cast<double>(map.maxCell[2]) + 1) * c}};
}

std::vector<RootBoxInput> rootBoxInputs(const std::vector<SMap>& maps) {
    std::vector<RootBoxInput> inputs;
    for (const SMap& map : maps) {
        if (map.pointCount == 0) continue;
        Box b = alignedBounds(map);
        inputs.push_back({map.cellSize, b.min, b.max});
    }
    return inputs;
}

uint64_t estimatePoints(const SMap& map, const Vec3& b, const Vec3& B) {
    if (map.pointCount == 0) return 0;
    Box aligned = alignedBounds(map);
    // A box that misses the aligned bounds estimates 0, and one that holds them entirely gets the
    // total without walking the table.
    if (B.x < aligned.min.x || b.x > aligned.max.x || B.y < aligned.min.y || b.y > aligned.max.y ||
        B.z < aligned.min.z || b.z > aligned.max.z)
        return 0;
    if (b.x <= aligned.min.x && b.y <= aligned.min.y && b.z <= aligned.min.z && B.x >= aligned.max.x &&
        B.y >= aligned.max.y && B.z >= aligned.max.z)
        return map.pointCount;

    // Covered cell range. The bias keeps a face that lies exactly on a cell
    // boundary from taking in the neighbouring cell. The range is clamped to
    // the map's own cells (no cell lies outside them) before the conversion
    // to 32 bits, which stays defined for boxes much larger than the map.
    double inv = map.invCellSize;
    // Example with cell size 2: a box from 4 to 8 gives floor(2.00001) = 2 and floor(3.99999) = 3,
    // so it covers cells 2 and 3 but not cell 4.
    double lo[3] = {std::floor(b.x * inv + 0.00001), std::floor(b.y * inv + 0.00001), std::floor(b.z * inv + 0.00001)};
    double hi[3] = {std::floor(B.x * inv - 0.00001), std::floor(B.y * inv - 0.00001), std::floor(B.z * inv - 0.00001)};
    int32_t cellLo[3];
    int32_t cellHi[3];
    for (int a = 0; a < 3; ++a) {
        double first = map.minCell[a];
        double last = map.maxCell[a];
        if (lo[a] > hi[a] || hi[a] < first || lo[a] > last) return 0;
        cellLo[a] = static_cast<int32_t>(std::max(lo[a], first));
        cellHi[a] = static_cast<int32_t>(std::min(hi[a], last));
    }

    uint64_t sum = 0;
    for (const SMapCell& c : map.cells.slots()) {
        if (c.count != 0 && c.x >= cellLo[0] && c.x <= cellHi[0] && c.y >= cellLo[1] && c.y <= cellHi[1] &&
            c.z >= cellLo[2] && c.z <= cellHi[2])
            sum += c.count;
    }
    return sum;
}

float meanPointDistance(const std::vector<SMap>& maps) {
    float sum = 0.0f;
    int used = 0;
    for (const SMap& map : maps) {
        uint64_t cells = map.cells.size();
        if (cells == 0) continue;
        // Every occupied cell came from at least one counted point, so the integer quotient is at
        // least 1. Example: cell side 8 with 64 points per cell gives a distance of 1.
        double perCell = static_cast<double>(map.pointCount / cells);
        sum += static_cast<float>(map.cellSize / std::sqrt(perCell));
        ++used;
    }
    return used == 0 ? 0.0f : sum / static_cast<float>(used);
}
