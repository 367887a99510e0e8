// Spatial maps: per input file, a sparse grid of coarse cubic cells anchored
// at the coordinate origin that counts points per cell. They estimate the
// points in any box for block planning, give the grid the root box snaps to,
// and the density estimate (mean point distance) of the tile encoder.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "octree/geometry.h"
#include "octree/root_box.h"

// One cell: its index and its point count. A count of 0 marks a free slot.
struct SMapCell {
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    uint32_t count = 0;
};

// Open-addressing hash table of cells with linear probing, kept at most half
// full. Remembers the slot of the last cell it counted, because consecutive
// points of a file mostly fall into the same cell.
class CellTable {
public:
    // Adds one point to the cell (creating it); counts saturate at 2^32 - 1.
    void increment(int32_t x, int32_t y, int32_t z) {
        if (last_ < slots_.size()) {
            SMapCell& c = slots_[last_];
            if (c.x == x && c.y == y && c.z == z) {
                if (c.count != UINT32_MAX) ++c.count;
                return;
            }
        }
        incrementSlow(x, y, z);
    }

    // Count of a cell, 0 when it does not exist.
    uint32_t count(int32_t x, int32_t y, int32_t z) const;

    // Number of cells.
    size_t size() const { return size_; }

    // All slots, free ones (count 0) included; for walks over the cells.
    const std::vector<SMapCell>& slots() const { return slots_; }

private:
    void incrementSlow(int32_t x, int32_t y, int32_t z);
    void grow();

    std::vector<SMapCell> slots_;
    size_t size_ = 0;
    size_t last_ = SIZE_MAX;
};

struct SMap {
    // An empty map whose cells have side 2^exponent (exponent at least 1).
    explicit SMap(int32_t exponent = 1);

    // Adds a point with finite coordinates. Returns false, changing nothing,
    // when its cell index does not fit in 32 bits.
    bool addPoint(double x, double y, double z) {
        double fx = std::floor(x * invCellSize);
        double fy = std::floor(y * invCellSize);
        double fz = std::floor(z * invCellSize);
        if (!(fx >= -2147483648.0 && fx <= 2147483647.0 && fy >= -2147483648.0 && fy <= 2147483647.0 &&
              fz >= -2147483648.0 && fz <= 2147483647.0))
            return false;
        int32_t ix = static_cast<int32_t>(fx);
        int32_t iy = static_cast<int32_t>(fy);
        int32_t iz = static_cast<int32_t>(fz);
        cells.increment(ix, iy, iz);
        ++pointCount;
        if (ix < minCell[0]) minCell[0] = ix;
        if (iy < minCell[1]) minCell[1] = iy;
        if (iz < minCell[2]) minCell[2] = iz;
        if (ix > maxCell[0]) maxCell[0] = ix;
        if (iy > maxCell[1]) maxCell[1] = iy;
        if (iz > maxCell[2]) maxCell[2] = iz;
        return true;
    }

    CellTable cells;
    int32_t cellExponent = 1;
    double cellSize = 2.0;
    double invCellSize = 0.5;
    uint64_t pointCount = 0;
    int32_t minCell[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
    int32_t maxCell[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
};

// Cell exponent for a file: 1 without header bounds; otherwise the smallest
// exponent (at least 1) that puts the largest header extent into at most 2048
// cells. Header bounds that are not finite or span more than the octree can
// hold (2^27 units) are not plausible: the file is then treated as one
// without bounds, and `plausible` (when given) is set to false.
int32_t chooseCellExponent(bool hasBounds, const double min[3], const double max[3], bool* plausible = nullptr);

// Cell-aligned bounds: minCell * cellSize and (maxCell + 1) * cellSize.
Box alignedBounds(const SMap& map);

// The root box inputs of the maps that received points (empty maps carry no
// bounds and must not widen the cell size the root box snaps to).
std::vector<RootBoxInput> rootBoxInputs(const std::vector<SMap>& maps);

// Estimated points of the map inside the box (min and max corner): the sum of
// the counts of the cells the box touches, whole cells counted in full. A box
// face on a cell boundary does not take in the cell beyond it. Walks the
// whole cell table unless the box misses or contains the map entirely.
uint64_t estimatePoints(const SMap& map, const Vec3& min, const Vec3& max);

// Mean over the maps of cellSize / sqrt(points per occupied cell), in single
// precision. Maps without cells (all their points skipped) stay out of the
// mean; without any occupied map the result is 0.
float meanPointDistance(const std::vector<SMap>& maps);
