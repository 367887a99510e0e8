/*
 * Encodes a tile's points as an octree and decodes it back into a point buffer. The encoder
 * partitions the points in place into cells and appends one occupancy-mask byte per node to a
 * per-level stream. It then codes each cell: leaf mode groups points by sub-position, inner mode
 * runs drop tests and places one point per cell. Attributes are averaged per output point, dropped
 * cells are pruned from the masks, and a content box and point-size hint are computed. The decoder
 * walks the level streams depth-first in the same child order, halves boxes down to cells and
 * places points at sub-positions. The usual order is encodeGeometry then writeGeometry, and
 * readGeometry then decodeGeometry.
 */
#include "codec/geometry.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <string>

#include "codec/rans.h"
#include "support/logger.h"

namespace {

// Centres of the lower and upper thirds of a cell along one axis, used by cell types 1 and 3.
constexpr float kSixth = 1.0f / 6.0f;
constexpr float kFiveSixths = 5.0f / 6.0f;

// Offset subtracted from a point's distance to the cell's min corner before
// it is turned into a sub-position, so that points on a lower face fall
// clearly into the first column.
constexpr float kFaceOffset = 1e-6f;

// Column 0..columns-1 of a scaled relative coordinate t = columns * u:
// trunc(t) for t in [0, columns), the border column otherwise (NaN gives 0).
inline int column2(float t) { return t >= 1.0f ? 1 : 0; }
// Examples: t = 2.5 gives 2, t = 3.0 (a point on the upper face) stays in border column 2, and a
// negative t gives 0.
inline int column3(float t) { return t >= 2.0f ? 2 : (t >= 1.0f ? 1 : 0); }

// Returns the index of the nearest of seven sub-positions: the centre plus the six face-adjacent
// third points, in the same order as case 1 of loadSubPositions. The comparison is strict, so ties
// keep the lower index. If the distance is NaN, the result stays at 0. Example: (0.1, 0.5, 0.5) is
// about 0.0044 from entry 1 and 0.16 from the centre, so the result is 1.
int typeOneIndex(float u, float v, float w) {
    static const float kTable[7][3] = {{0.5f, 0.5f, 0.5f},  {kSixth, 0.5f, 0.5f}, {kFiveSixths, 0.5f, 0.5f},
                                       {0.5f, kSixth, 0.5f}, {0.5f, kFiveSixths, 0.5f},
                                       {0.5f, 0.5f, kSixth}, {0.5f, 0.5f, kFiveSixths}};
    int best = 0;
    float bestDistance = 0.0f;
    for (int j = 0; j < 7; ++j) {
        const float du = u - kTable[j][0];
        const float dv = v - kTable[j][1];
        const float dw = w - kTable[j][2];
        const float distance = du * du + dv * dv + dw * dw;
        // Entry 0 always seeds the best value, so a NaN distance there can never be beaten.
        if (j == 0 || distance < bestDistance) {
            best = j;
            bestDistance = distance;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Encoder
//
// Read me first. The points of the tile are sorted into cells by recursive
// in-place partitioning, so that every octree node's points form one
// contiguous sub-range and no point is copied. Each split is a two-cursor
// partition on one axis; a node's range is split by z, each half by y, each
// quarter by x, which leaves child c = dx + 2dy + 4dz in the c-th sub-range.
// The exact split procedure matters: the order of points inside a cell feeds
// the single-precision centroid sums of inner cells.
//
// Then every cell is coded in depth-first order (drop test or sub-position
// grouping, attribute averages), dropped cells are pruned from the masks,
// and one more walk over the masks gives the content box and the hint.
// ---------------------------------------------------------------------------

// Raw pointers to the arrays of the buffer; Mask says which attributes exist.
struct Arrays {
    // pos holds x, y, z per point and col holds R, G, B per point. The attribute pointers are only
    // dereferenced when Mask includes that attribute.
    float* pos = nullptr;
    uint8_t* col = nullptr;
    uint8_t* inten = nullptr;
    uint8_t* cls = nullptr;
};

// Swaps a point together with all its present attributes, so attributes stay with their position
// as points move. Absent attributes compile to nothing.
template <int Mask>
inline void swapPoints(const Arrays& a, size_t i, size_t j) {
    std::swap(a.pos[3 * i + 0], a.pos[3 * j + 0]);
    std::swap(a.pos[3 * i + 1], a.pos[3 * j + 1]);
    std::swap(a.pos[3 * i + 2], a.pos[3 * j + 2]);
    if constexpr ((Mask & PointBuffer::kColors) != 0) {
        std::swap(a.col[3 * i + 0], a.col[3 * j + 0]);
        std::swap(a.col[3 * i + 1], a.col[3 * j + 1]);
        std::swap(a.col[3 * i + 2], a.col[3 * j + 2]);
    }
    if constexpr ((Mask & PointBuffer::kIntensities) != 0) std::swap(a.inten[i], a.inten[j]);
    if constexpr ((Mask & PointBuffer::kClasses) != 0) std::swap(a.cls[i], a.cls[j]);
}

// Splits [b, e) so that points with coordinate `axis` below t come first;
// returns the split point. The front cursor skips points below t; at the
// first point at or above t the back cursor moves down to the last point
// below t, the two are swapped and the back end shrinks past the swapped
// point. NaN coordinates count as "at or above".
template <int Mask>
size_t partition(const Arrays& a, size_t b, size_t e, int axis, float t) {
    // An empty range splits at its start.
    if (b == e) return b;
    const float* p = a.pos + axis;
    size_t i = b;
    size_t j = e;
    // Trace for coordinates [3, 1, 4, 0] and t = 2: i stops at 0 and j stays at 4. Swapping 0 and
    // 3 gives [0, 1, 4, 3] with i = 1 and j = 3. Then i reaches 2, j drops to 2, and the function
    // returns 2.
    for (;;) {
        while (i < j && p[3 * i] < t) ++i;
        while (i < j && !(p[3 * (j - 1)] < t)) --j;
        // When the cursors meet, everything before i is below t and everything from i on is not.
        if (i == j) return i;
        // Here p[i] >= t, p[j - 1] < t and i < j - 1.
        swapPoints<Mask>(a, i, j - 1);
        // Both swapped points are now on their correct sides, so both cursors move past them.
        ++i;
        --j;
    }
}

// Splits [b, e) into the eight octants around `mid`; bounds[c]..bounds[c+1]
// is the sub-range of child c.
template <int Mask>
void splitOctants(const Arrays& a, size_t b, size_t e, const float mid[3], size_t bounds[9]) {
    // The order is z first, then y within each z half, then x within each quarter. This makes
    // bounds[c] the start of the octant with c = dx + 2dy + 4dz, the same bit order the decoder
    // uses.
    bounds[0] = b;
    bounds[8] = e;
    bounds[4] = partition<Mask>(a, b, e, 2, mid[2]);
    bounds[2] = partition<Mask>(a, b, bounds[4], 1, mid[1]);
    bounds[6] = partition<Mask>(a, bounds[4], e, 1, mid[1]);
    bounds[1] = partition<Mask>(a, b, bounds[2], 0, mid[0]);
    bounds[3] = partition<Mask>(a, bounds[2], bounds[4], 0, mid[0]);
    bounds[5] = partition<Mask>(a, bounds[4], bounds[6], 0, mid[0]);
    bounds[7] = partition<Mask>(a, bounds[6], e, 0, mid[0]);
}

// Per-thread scratch that only grows: the class histogram (kept all zero
// between uses) and the per-cell grouping of leaf points by sub-position.
struct Scratch {
    // Only entries touched by emitAverage are incremented, and emitAverage resets them afterwards.
    uint32_t classCounts[256] = {};
    // Sub-position index of each point of the current cell, indexed by the point's offset in the
    // cell.
    std::vector<uint8_t> subIndex;
    // Buffer indices of the cell's points, grouped by sub-position through a counting sort.
    std::vector<uint32_t> order;
};

// Reused for every tile encoded on a thread and grown to the largest cell seen, so it is never
// shared between threads.
thread_local Scratch scratch;

template <int Mask>
class GeometryEncoder {
public:
    // Cell size is the box extent divided by 2^levels. Example: 8 levels and a 256-unit box give
    // cells of 1.0.
    GeometryEncoder(Tile& tile, PointBuffer& buffer, const Float3& boxMin, const Float3& boxMax,
                    const TileCodecParams& params)
        : tile_(tile), params_(params), levels_(params.levels), boxMin_(boxMin), boxMax_(boxMax) {
        arrays_.pos = buffer.positions.data();
        arrays_.col = buffer.colors.data();
        arrays_.inten = buffer.intensities.data();
        arrays_.cls = buffer.classes.data();
        const float inverseCells = 1.0f / static_cast<float>(1u << levels_);
        for (int axis = 0; axis < 3; ++axis) {
            cellSize_[axis] = (boxMax[axis] - boxMin[axis]) * inverseCells;
            inverseCellSize_[axis] = 1.0f / cellSize_[axis];
        }
    }

    // The steps run in a fixed order: build the tree and cells, then the leaf test (which reorders
    // points inside cells), then coding, pruning and the box and hint. The cell bookkeeping
    // vectors are released at the end because only encoding uses them.
    void encode(size_t first, size_t last) {
        Tile& t = tile_;
        // Level index 0 holds the masks of nodes whose children are cells, and the root is at
        // index levels_ - 1.
        t.levelStreams.assign(static_cast<size_t>(levels_), {});
        t.cellStream.clear();
        t.pointStream.clear();
        t.colors.clear();
        t.intensities.clear();
        t.classes.clear();
        t.cellCoords.clear();
        t.cellStarts.clear();
        // This is only a capacity hint; push_back grows the vectors if more cells appear.
        const size_t cellBound = std::min<size_t>(last - first, size_t{1} << (2 * levels_));
        t.cellCoords.reserve(3 * cellBound);
        t.cellStarts.reserve(cellBound + 1);

        const float lo[3] = {boxMin_[0], boxMin_[1], boxMin_[2]};
        const float hi[3] = {boxMax_[0], boxMax_[1], boxMax_[2]};
        // With an empty range, the root gets mask 0 and no cells are created.
        buildNode(levels_ - 1, 0, 0, 0, first, last, lo, hi);
        // A sentinel entry, so cell i always spans cellStarts[i] up to cellStarts[i + 1]. These
        // are absolute buffer indices.
        t.cellStarts.push_back(static_cast<uint32_t>(last));
        const size_t cells = t.cellStarts.size() - 1;

        // Because of short-circuiting, the leaf test and its reordering run only when leaf mode is
        // allowed.
        t.isLeaf = (params_.leafAllowed && leafTestPasses(cells)) ? 1 : 0;
        const int cellType = t.isLeaf ? params_.leafCellType : params_.innerCellType;
        // Fills the sub-position table that writeGeometry stores for the decoder.
        loadSubPositions(t, cellType);

        // One drop bit per cell, rounded up to whole 64-bit words. Example: 130 cells need 3
        // words.
        t.dropBits.assign((cells + 63) / 64, 0);
        if (t.isLeaf) {
            codeLeafCells(cells, cellType);
        } else {
            codeInnerCells(cells, cellType);
        }
        prune(cells);
        computeBoxAndHint();

        std::vector<int32_t>().swap(t.cellCoords);
        std::vector<uint32_t>().swap(t.cellStarts);
        std::vector<uint64_t>().swap(t.dropBits);
    }

private:
    // Octree build over [b, e), node at level index a with coordinates
    // (x, y, z) and box [lo, hi].
    void buildNode(int a, int32_t x, int32_t y, int32_t z, size_t b, size_t e, const float lo[3],
                   const float hi[3]) {
        // A single point takes the comparison-only path, which produces the same masks as
        // partitioning would.
        if (e - b == 1) {
            buildSinglePoint(a, x, y, z, b, lo, hi);
            return;
        }
        const float mid[3] = {(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
        size_t bounds[9];
        splitOctants<Mask>(arrays_, b, e, mid, bounds);
        uint8_t mask = 0;
        for (int c = 0; c < 8; ++c) {
            // Bit c is set for each non-empty octant. Example: points only in octants 0 and 5 give
            // mask 0x21.
            if (bounds[c + 1] > bounds[c]) mask |= static_cast<uint8_t>(1u << c);
        }
        // Appending before descending gives each level's stream its masks in depth-first preorder,
        // which is the order visit and pruneNode read them in.
        tile_.levelStreams[static_cast<size_t>(a)].push_back(mask);
        for (int c = 0; c < 8; ++c) {
            if (bounds[c + 1] == bounds[c]) continue;
            const int dx = c & 1, dy = (c >> 1) & 1, dz = (c >> 2) & 1;
            // At level index 0, the children are cells whose integer coordinates double the
            // parent's and add the octant bit.
            if (a == 0) {
                addCell(2 * x + dx, 2 * y + dy, 2 * z + dz, bounds[c]);
                continue;
            }
            float childLo[3], childHi[3];
            const int d[3] = {dx, dy, dz};
            for (int axis = 0; axis < 3; ++axis) {
                childLo[axis] = d[axis] ? mid[axis] : lo[axis];
                childHi[axis] = d[axis] ? hi[axis] : mid[axis];
            }
            buildNode(a - 1, 2 * x + dx, 2 * y + dy, 2 * z + dz, bounds[c], bounds[c + 1], childLo, childHi);
        }
    }

    // A node holding one point: no partition can move it, so its path down
    // to the cell follows from comparisons alone.
    void buildSinglePoint(int a, int32_t x, int32_t y, int32_t z, size_t b, const float lo[3],
                          const float hi[3]) {
        const float* p = arrays_.pos + 3 * b;
        float l[3] = {lo[0], lo[1], lo[2]};
        float h[3] = {hi[0], hi[1], hi[2]};
        int32_t coords[3] = {x, y, z};
        for (; a >= 0; --a) {
            int c = 0;
            for (int axis = 0; axis < 3; ++axis) {
                const float mid = (l[axis] + h[axis]) * 0.5f;
                // Uses the same "< mid" rule as partition, so the point ends in the same octant at
                // every level. A NaN coordinate goes to the upper side.
                const int upper = (p[axis] < mid) ? 0 : 1;
                c |= upper << axis;
                if (upper) {
                    l[axis] = mid;
                } else {
                    h[axis] = mid;
                }
                coords[axis] = 2 * coords[axis] + upper;
            }
            // Exactly one bit is set per level, since the node holds only this point.
            tile_.levelStreams[static_cast<size_t>(a)].push_back(static_cast<uint8_t>(1u << c));
        }
        // Cells are appended in depth-first order, which is the order pruneNode and the decoder
        // count them in.
        addCell(coords[0], coords[1], coords[2], b);
    }

    // Only the start is stored; the end is the next cell's start or the sentinel.
    void addCell(int32_t i, int32_t j, int32_t k, size_t start) {
        tile_.cellCoords.push_back(i);
        tile_.cellCoords.push_back(j);
        tile_.cellCoords.push_back(k);
        tile_.cellStarts.push_back(static_cast<uint32_t>(start));
    }

    // Derived from the integer cell coordinates and cellSize_, not from the halved boxes of the
    // build.
    void cellMin(size_t cell, float m[3]) const {
        const int32_t* c = &tile_.cellCoords[3 * cell];
        for (int axis = 0; axis < 3; ++axis) {
            m[axis] = boxMin_[axis] + static_cast<float>(c[axis]) * cellSize_[axis];
        }
    }

    // Splits every cell's points around the cell centre and counts the
    // occupied octants; a leaf keeps at most 1.2 occupied octants per cell
    // on average. Leaves the points of each cell in octant order.
    bool leafTestPasses(size_t cells) {
        uint64_t occupied = 0;
        for (size_t cell = 0; cell < cells; ++cell) {
            const size_t b = tile_.cellStarts[cell];
            const size_t e = tile_.cellStarts[cell + 1];
            // A single point occupies exactly one octant, so no split is needed.
            if (e - b == 1) {
                occupied += 1;
                continue;
            }
            float m[3];
            cellMin(cell, m);
            const float centre[3] = {m[0] + cellSize_[0] * 0.5f, m[1] + cellSize_[1] * 0.5f,
                                     m[2] + cellSize_[2] * 0.5f};
            size_t bounds[9];
            splitOctants<Mask>(arrays_, b, e, centre, bounds);
            // Example: 10 cells with 12 occupied octants give 60 <= 60 and pass; 13 octants give
            // 65 > 60 and fail.
            for (int c = 0; c < 8; ++c) occupied += bounds[c + 1] > bounds[c] ? 1 : 0;
        }
        // occupied <= floor(6 * cells / 5)  <=>  5 * occupied <= 6 * cells
        return 5 * occupied <= 6 * static_cast<uint64_t>(cells);
    }

    // Appends one output point whose attributes average the n points
    // pointAt(0) .. pointAt(n - 1): channels and intensity rounded half up,
    // the class the most frequent value (the highest among equals).
    template <class PointAt>
    void emitAverage(size_t n, PointAt pointAt) {
        // Adding n / 2 before dividing rounds half up. Example: values 1 and 2 give (3 + 1) / 2 =
        // 2.
        const uint64_t half = n / 2;
        if constexpr ((Mask & PointBuffer::kColors) != 0) {
            uint64_t sum[3] = {0, 0, 0};
            for (size_t k = 0; k < n; ++k) {
                const uint8_t* c = arrays_.col + 3 * pointAt(k);
                sum[0] += c[0];
                sum[1] += c[1];
                sum[2] += c[2];
            }
            tile_.colors.push_back(static_cast<uint8_t>((sum[0] + half) / n));
            tile_.colors.push_back(static_cast<uint8_t>((sum[1] + half) / n));
            tile_.colors.push_back(static_cast<uint8_t>((sum[2] + half) / n));
        }
        if constexpr ((Mask & PointBuffer::kIntensities) != 0) {
            uint64_t sum = 0;
            for (size_t k = 0; k < n; ++k) sum += arrays_.inten[pointAt(k)];
            tile_.intensities.push_back(static_cast<uint8_t>((sum + half) / n));
        }
        if constexpr ((Mask & PointBuffer::kClasses) != 0) {
            if (n == 1) {
                tile_.classes.push_back(arrays_.cls[pointAt(0)]);
            } else {
                // The leader after each increment is the largest (count,
                // value) pair so far: only the incremented entry can overtake.
                uint32_t* counts = scratch.classCounts;
                uint32_t bestCount = 0;
                uint8_t best = 0;
                for (size_t k = 0; k < n; ++k) {
                    const uint8_t value = arrays_.cls[pointAt(k)];
                    // counts is the shared per-thread histogram. Each value is tallied once per
                    // point.
                    const uint32_t count = ++counts[value];
                    if (count > bestCount || (count == bestCount && value > best)) {
                        bestCount = count;
                        best = value;
                    }
                }
                // Resets only the touched entries, which keeps the 256-entry histogram all zero
                // for the next call without clearing all of it.
                for (size_t k = 0; k < n; ++k) counts[arrays_.cls[pointAt(k)]] = 0;
                tile_.classes.push_back(best);
            }
        }
    }

    // Reserves space only for the attributes the template mask includes.
    void reserveOutput(size_t points) {
        if constexpr ((Mask & PointBuffer::kColors) != 0) tile_.colors.reserve(3 * points);
        if constexpr ((Mask & PointBuffer::kIntensities) != 0) tile_.intensities.reserve(points);
        if constexpr ((Mask & PointBuffer::kClasses) != 0) tile_.classes.reserve(points);
    }

    void codeLeafCells(size_t cells, int cellType) {
        if (cells == 0) return;
        // Leaf mode accepts the single-centre type 0 and the grid types 2 and 3; any other type is
        // fatal.
        if (cellType != 0 && cellType != 2 && cellType != 3) {
            logger.fatal("Cell type " + std::to_string(cellType) + " not supported in leaf mode.");
        }
        const size_t points = tile_.cellStarts[cells] - tile_.cellStarts[0];
        // Type 0 emits one averaged point per cell and leaves cellStream and pointStream empty.
        // Both the decoder and countNode read that as one point per cell.
        if (cellType == 0) {
            reserveOutput(cells);
            for (size_t cell = 0; cell < cells; ++cell) {
                const size_t b = tile_.cellStarts[cell];
                emitAverage(tile_.cellStarts[cell + 1] - b, [b](size_t k) { return b + k; });
            }
            return;
        }
        const int slots = cellType == 2 ? 8 : 27;
        // Each cell emits at most one point per sub-position, so output never exceeds slots *
        // cells or the input point count.
        const size_t bound = std::min(points, static_cast<size_t>(slots) * cells);
        reserveOutput(bound);
        tile_.pointStream.reserve(bound);
        tile_.cellStream.reserve(cells);

        size_t largest = 0;
        for (size_t cell = 0; cell < cells; ++cell) {
            largest = std::max<size_t>(largest, tile_.cellStarts[cell + 1] - tile_.cellStarts[cell]);
        }
        // Sized to the largest cell, so the per-cell loops below never index past the scratch
        // buffers.
        if (scratch.subIndex.size() < largest) scratch.subIndex.resize(largest);
        if (scratch.order.size() < largest) scratch.order.resize(largest);
        uint8_t* subIndex = scratch.subIndex.data();
        uint32_t* order = scratch.order.data();

        for (size_t cell = 0; cell < cells; ++cell) {
            const size_t b = tile_.cellStarts[cell];
            const size_t n = tile_.cellStarts[cell + 1] - b;
            float m[3];
            cellMin(cell, m);
            uint32_t counts[27] = {};
            for (size_t k = 0; k < n; ++k) {
                const float* p = arrays_.pos + 3 * (b + k);
                // The small offset moves a point on a lower face just below the column boundary
                // toward the cell's inside. Example for type 3: u = 0.5, v = 0.1, w = 0.9 give
                // columns 1, 0, 2, so j = 1 + 0 + 18 = 19.
                const float u = (p[0] - m[0] - kFaceOffset) * inverseCellSize_[0];
                const float v = (p[1] - m[1] - kFaceOffset) * inverseCellSize_[1];
                const float w = (p[2] - m[2] - kFaceOffset) * inverseCellSize_[2];
                const int j = cellType == 2 ? column2(2.0f * u) + 2 * column2(2.0f * v) + 4 * column2(2.0f * w)
                                            : column3(3.0f * u) + 3 * column3(3.0f * v) + 9 * column3(3.0f * w);
                subIndex[k] = static_cast<uint8_t>(j);
                ++counts[j];
            }
            // Group the points by sub-position, keeping range order in a group.
            uint32_t offsets[28];
            // Prefix sums of the counts give each group's start. Example: counts 2, 0, 3 give
            // offsets 0, 2, 2, 5.
            offsets[0] = 0;
            for (int j = 0; j < slots; ++j) offsets[j + 1] = offsets[j] + counts[j];
            uint32_t fill[27];
            std::copy(offsets, offsets + slots, fill);
            // A stable placement, so points within a group keep the cell's current order.
            for (size_t k = 0; k < n; ++k) order[fill[subIndex[k]]++] = static_cast<uint32_t>(b + k);

            uint8_t used = 0;
            for (int j = 0; j < slots; ++j) {
                if (counts[j] == 0) continue;
                // pointStream gets one sub-position index per output point, and cellStream gets
                // each cell's point count, which is at most 27 and fits a byte.
                tile_.pointStream.push_back(static_cast<uint8_t>(j));
                const uint32_t* group = order + offsets[j];
                emitAverage(counts[j], [group](size_t k) { return static_cast<size_t>(group[k]); });
                ++used;
            }
            tile_.cellStream.push_back(used);
        }
    }

    void codeInnerCells(size_t cells, int cellType) {
        reserveOutput(cells);
        if (cellType != 0) tile_.cellStream.reserve(cells);
        // meanPointDistance widens both drop tests, so sparser data drops fewer cells.
        const float d = params_.meanPointDistance;
        const float meanCell = (cellSize_[0] + cellSize_[1] + cellSize_[2]) / 3.0f;
        for (size_t cell = 0; cell < cells; ++cell) {
            const size_t b = tile_.cellStarts[cell];
            const size_t e = tile_.cellStarts[cell + 1];
            const float* p = arrays_.pos + 3 * b;
            float low[3] = {p[0], p[1], p[2]};
            float high[3] = {p[0], p[1], p[2]};
            float sum[3] = {0.0f, 0.0f, 0.0f};
            for (size_t k = b; k < e; ++k) {
                const float* q = arrays_.pos + 3 * k;
                for (int axis = 0; axis < 3; ++axis) {
                    low[axis] = std::min(low[axis], q[axis]);
                    high[axis] = std::max(high[axis], q[axis]);
                    sum[axis] += q[axis];
                }
            }
            const float extent = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
            // Drops a cell whose points span too little. Example: meanCell 1, d 0.05 and extent
            // 0.1 give 0.25 > 0.15, so the cell is dropped.
            if (0.25f * meanCell > extent + d) {
                drop(cell);
                // A dropped cell emits no attributes and no cell-stream entry, so those arrays
                // already match the pruned tree.
                continue;
            }
            // The centroid sums are single precision, so they depend on the order of points within
            // the cell.
            const float inverseCount = 1.0f / static_cast<float>(e - b);
            const float c[3] = {sum[0] * inverseCount, sum[1] * inverseCount, sum[2] * inverseCount};
            float m[3];
            cellMin(cell, m);
            float squared = 0.0f;
            for (int axis = 0; axis < 3; ++axis) {
                const float delta = c[axis] - (m[axis] + cellSize_[axis] * 0.5f);
                squared += delta * delta;
            }
            // Drops a cell whose centroid lies far from its centre. Example: meanCell 1, d 0.1 and
            // a 0.6 offset give 0.55 > 0.5, so the cell is dropped.
            if (std::sqrt(squared) - d / 2.0f > meanCell / 2.0f) {
                drop(cell);
                continue;
            }
            // Inner cells of type 0 store no index; the decoder reads index 0, the cell centre.
            if (cellType > 0) {
                const float u = (c[0] - m[0] - kFaceOffset) * inverseCellSize_[0];
                const float v = (c[1] - m[1] - kFaceOffset) * inverseCellSize_[1];
                const float w = (c[2] - m[2] - kFaceOffset) * inverseCellSize_[2];
                tile_.cellStream.push_back(static_cast<uint8_t>(subPositionIndex(cellType, u, v, w)));
            }
            emitAverage(e - b, [b](size_t k) { return b + k; });
        }
    }

    // Sets the cell's bit in its 64-bit word. Example: cell 70 sets bit 6 of word 1.
    void drop(size_t cell) {
        tile_.dropBits[cell >> 6] |= uint64_t{1} << (cell & 63);
        anyDropped_ = true;
    }

    // Rewrites the masks without the dropped cells and without nodes left
    // empty. Each level has its own stream, so appending a node's mask after
    // its children keeps every stream in depth-first order.
    void prune(size_t cells) {
        // When nothing was dropped, the original streams are already final.
        if (!anyDropped_) return;
        std::vector<std::vector<uint8_t>> pruned(static_cast<size_t>(levels_));
        std::vector<size_t> cursor(static_cast<size_t>(levels_), 0);
        size_t cell = 0;
        // Rebuilds the masks bottom-up from the original streams, consuming cells in the order
        // they were added.
        const uint8_t rootMask = pruneNode(levels_ - 1, pruned, cursor, cell);
        assert(cell == cells);
        (void)cells;
        // If every cell was dropped, the root stream keeps a single zero mask so the decoder still
        // finds a root.
        if (rootMask == 0) pruned[static_cast<size_t>(levels_ - 1)].assign(1, 0);
        tile_.levelStreams.swap(pruned);
    }

    uint8_t pruneNode(int a, std::vector<std::vector<uint8_t>>& pruned, std::vector<size_t>& cursor,
                      size_t& cell) {
        const std::vector<uint8_t>& stream = tile_.levelStreams[static_cast<size_t>(a)];
        // The per-level cursors read the original masks in the same depth-first order they were
        // written in.
        uint8_t mask = stream[cursor[static_cast<size_t>(a)]++];
        for (int c = 0; c < 8; ++c) {
            if (!(mask & (1u << c))) continue;
            bool keep;
            if (a == 0) {
                keep = !((tile_.dropBits[cell >> 6] >> (cell & 63)) & 1);
                ++cell;
            } else {
                keep = pruneNode(a - 1, pruned, cursor, cell) != 0;
            }
            if (!keep) mask = static_cast<uint8_t>(mask & ~(1u << c));
        }
        // A node left empty is not written, and its parent clears its bit because the returned
        // mask is 0.
        if (mask != 0) pruned[static_cast<size_t>(a)].push_back(mask);
        return mask;
    }

    // Content box over the nodes at level index L-6 and the point-size hint
    // from the mean point count of the nodes at level index 2 (blocks of
    // 8x8x8 cells).
    void computeBoxAndHint() {
        cursor_.assign(static_cast<size_t>(levels_), 0);
        cellCursor_ = 0;
        blockPoints_ = 0;
        blockCount_ = 0;
        // Starting at the extremes makes the first visited node set both corners.
        tile_.contentBox = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN};
        countNode(levels_ - 1, 0, 0, 0);
        if (blockCount_ == 0 || blockPoints_ == 0) {
            tile_.pointSizeHint = 0.0f;
            return;
        }
        // Example: 16 points per block give 8 / 4 = 2.0, 36 give about 1.33, and 64 or more give
        // 1.0.
        const double average = static_cast<double>(blockPoints_) / static_cast<double>(blockCount_);
        const double hint = std::clamp(8.0 / std::sqrt(average), 1.0, 2.0);
        tile_.pointSizeHint = static_cast<float>(hint);
    }

    uint64_t countNode(int a, int32_t x, int32_t y, int32_t z) {
        const std::vector<uint8_t>& stream = tile_.levelStreams[static_cast<size_t>(a)];
        size_t& at = cursor_[static_cast<size_t>(a)];
        // A read past the end of a stream yields mask 0, so that node counts as empty.
        const uint8_t mask = at < stream.size() ? stream[at] : 0;
        ++at;
        // With 6 to 10 levels, this is level index 0 to 4; the box is in that level's node
        // coordinates.
        if (a == levels_ - 6) {
            int32_t* box = tile_.contentBox.data();
            box[0] = std::min(box[0], x);
            box[1] = std::min(box[1], y);
            box[2] = std::min(box[2], z);
            box[3] = std::max(box[3], x);
            box[4] = std::max(box[4], y);
            box[5] = std::max(box[5], z);
        }
        uint64_t points = 0;
        for (int c = 0; c < 8; ++c) {
            if (!(mask & (1u << c))) continue;
            if (a == 0) {
                // Only leaf tiles with per-cell counts have more than one point per cell.
                if (tile_.isLeaf && !tile_.cellStream.empty()) {
                    points += tile_.cellStream[cellCursor_++];
                } else {
                    points += 1;
                }
            } else {
                points += countNode(a - 1, 2 * x + (c & 1), 2 * y + ((c >> 1) & 1), 2 * z + ((c >> 2) & 1));
            }
        }
        // Level index 2 nodes span 8 cells per axis. Each one counts as a block, even if its
        // points were all pruned away.
        if (a == 2) {
            blockPoints_ += points;
            blockCount_ += 1;
        }
        return points;
    }

    Tile& tile_;
    const TileCodecParams& params_;
    const int levels_;
    const Float3 boxMin_;
    const Float3 boxMax_;
    float cellSize_[3] = {0.0f, 0.0f, 0.0f};
    float inverseCellSize_[3] = {0.0f, 0.0f, 0.0f};
    Arrays arrays_;
    bool anyDropped_ = false;
    // Per-level read positions for countNode, separate from the build's streams.
    std::vector<size_t> cursor_;
    size_t cellCursor_ = 0;
    uint64_t blockPoints_ = 0;
    uint64_t blockCount_ = 0;
};

// Instantiates the encoder for one attribute mask, so the swap and average branches are fixed at
// compile time.
template <int Mask>
void encodeWith(Tile& tile, PointBuffer& buffer, size_t first, size_t last, const Float3& boxMin,
                const Float3& boxMax, const TileCodecParams& params) {
    GeometryEncoder<Mask> encoder(tile, buffer, boxMin, boxMax, params);
    encoder.encode(first, last);
}

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------

[[noreturn]] void prematureEnd() { logger.fatal("Error decoding tile: premature end of stream"); }

// Replays the encoder's depth-first traversal and appends one output point per decoded
// sub-position. It shares one running index into the attribute arrays across all cells.
class GeometryDecoder {
public:
    GeometryDecoder(const Tile& tile, PointBuffer& out) : tile_(tile), out_(out) {
        cursor_.assign(tile.levelStreams.size(), 0);
        // Per-cell counts exist only in leaf tiles with a non-empty cell stream. Leaf tiles take
        // indices from pointStream, one per point; inner tiles take them from cellStream, one per
        // cell.
        leafCounts_ = tile.isLeaf && !tile.cellStream.empty();
        indexStream_ = tile.isLeaf ? &tile.pointStream : &tile.cellStream;
    }

    void decode(const Float3& boxMin, const Float3& boxMax) {
        if (tile_.levelStreams.empty()) prematureEnd();
        const size_t expected = tilePointCount(tile_);
        // Only attributes with stored values are reserved and appended.
        const int mask = (tile_.colors.empty() ? 0 : PointBuffer::kColors) |
                         (tile_.intensities.empty() ? 0 : PointBuffer::kIntensities) |
                         (tile_.classes.empty() ? 0 : PointBuffer::kClasses);
        out_.reserve(out_.size() + expected, mask);
        const float lo[3] = {boxMin[0], boxMin[1], boxMin[2]};
        const float hi[3] = {boxMax[0], boxMax[1], boxMax[2]};
        // Decoding starts at the root, which is stored in the last level stream.
        visit(static_cast<int>(tile_.levelStreams.size()) - 1, lo, hi);
    }

private:
    void visit(int a, const float lo[3], const float hi[3]) {
        const std::vector<uint8_t>& stream = tile_.levelStreams[static_cast<size_t>(a)];
        size_t& at = cursor_[static_cast<size_t>(a)];
        if (at >= stream.size()) prematureEnd();
        const uint8_t mask = stream[at++];
        const float mid[3] = {(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
        for (int c = 0; c < 8; ++c) {
            if (!(mask & (1u << c))) continue;
            float childLo[3], childHi[3];
            for (int axis = 0; axis < 3; ++axis) {
                // Reads the child bits in the same order as c = dx + 2dy + 4dz in the encoder.
                const bool upper = (c >> axis) & 1;
                childLo[axis] = upper ? mid[axis] : lo[axis];
                childHi[axis] = upper ? hi[axis] : mid[axis];
            }
            if (a > 0) {
                visit(a - 1, childLo, childHi);
            } else {
                decodeCell(childLo, childHi);
            }
        }
    }

    // m and n are the cell's min and max corners, produced by halving from the tile box.
    void decodeCell(const float m[3], const float n[3]) {
        unsigned count = 1;
        if (leafCounts_) {
            if (cellAt_ >= tile_.cellStream.size()) prematureEnd();
            count = tile_.cellStream[cellAt_++];
            // A cell holds each of its sub-positions at most once; a larger
            // count is corrupt data (and would let a few bytes of a stream
            // stand for hundreds of points).
            if (count > static_cast<unsigned>(tile_.subPositionCount)) {
                logger.fatal("Error decoding tile: invalid cell point count");
            }
        }
        const std::vector<uint8_t>& indices = *indexStream_;
        const float size[3] = {n[0] - m[0], n[1] - m[1], n[2] - m[2]};
        for (unsigned k = 0; k < count; ++k) {
            unsigned j = 0;
            // An empty index stream means type 0, so every point goes to sub-position 0.
            if (!indices.empty()) {
                if (indexAt_ >= indices.size()) prematureEnd();
                j = indices[indexAt_++];
            }
            if (j >= static_cast<unsigned>(tile_.subPositionCount)) {
                logger.fatal("Error decoding tile: sub-position index out of range");
            }
            const Float3& f = tile_.subPositions[j];
            // Example: fraction 0.25 in a cell spanning [2, 4) on an axis gives 2.5.
            out_.appendPosition(m[0] + f[0] * size[0], m[1] + f[1] * size[1], m[2] + f[2] * size[2]);
            appendAttributes();
            ++pointIndex_;
        }
    }

    // The attribute index is the running point count across the whole tile, matching the order in
    // which emitAverage appended values.
    void appendAttributes() {
        const size_t i = pointIndex_;
        if (!tile_.colors.empty()) {
            if (tile_.colors.size() / 3 <= i) missingAttributes();
            const uint8_t* c = tile_.colors.data() + 3 * i;
            out_.appendColor(c[0], c[1], c[2]);
        }
        if (!tile_.intensities.empty()) {
            if (tile_.intensities.size() <= i) missingAttributes();
            out_.appendIntensity(tile_.intensities[i]);
        }
        if (!tile_.classes.empty()) {
            if (tile_.classes.size() <= i) missingAttributes();
            out_.appendClass(tile_.classes[i]);
        }
    }

    [[noreturn]] static void missingAttributes() {
        logger.fatal("Error decoding tile: fewer attribute values than points");
    }

    const Tile& tile_;
    PointBuffer& out_;
    std::vector<size_t> cursor_;
    size_t cellAt_ = 0;
    size_t indexAt_ = 0;
    size_t pointIndex_ = 0;
    bool leafCounts_ = false;
    const std::vector<uint8_t>* indexStream_ = nullptr;
};

// Writes a varint length followed by the compressed bytes. packed is scratch reused across
// streams.
void writeStream(std::vector<uint8_t>& out, const std::vector<uint8_t>& stream, std::vector<uint8_t>& packed) {
    ransCompress(stream, packed);
    writeVarint(out, packed.size());
    out.insert(out.end(), packed.begin(), packed.end());
}

void readStream(ByteReader& in, std::vector<uint8_t>& stream) {
    // The length bytes are consumed even when zero; a zero length yields an empty stream without
    // calling the decompressor.
    const size_t n = in.readLength();
    const uint8_t* data = in.readBytes(n);
    if (n == 0) {
        stream.clear();
        return;
    }
    std::string error;
    if (!ransDecompressChecked(data, n, stream, error)) logger.fatal(error);
}

}  // namespace

// Fills the sub-position table for a cell type. Case 1 follows the same order as typeOneIndex.
// Cases 2 and 3 vary x fastest, so index = x + 2y + 4z (or x + 3y + 9z), as in subPositionIndex.
void loadSubPositions(Tile& tile, int cellType) {
    int count = 0;
    auto add = [&](float x, float y, float z) { tile.subPositions[static_cast<size_t>(count++)] = {x, y, z}; };
    switch (cellType) {
        case 0:
            add(0.5f, 0.5f, 0.5f);
            break;
        case 1:
            add(0.5f, 0.5f, 0.5f);
            add(kSixth, 0.5f, 0.5f);
            add(kFiveSixths, 0.5f, 0.5f);
            add(0.5f, kSixth, 0.5f);
            add(0.5f, kFiveSixths, 0.5f);
            add(0.5f, 0.5f, kSixth);
            add(0.5f, 0.5f, kFiveSixths);
            break;
        case 2: {
            const float grid[2] = {0.25f, 0.75f};
            for (float z : grid)
                for (float y : grid)
                    for (float x : grid) add(x, y, z);
            break;
        }
        case 3: {
            const float grid[3] = {kSixth, 0.5f, kFiveSixths};
            for (float z : grid)
                for (float y : grid)
                    for (float x : grid) add(x, y, z);
            break;
        }
        default:
            logger.fatal("Unknown cell type: " + std::to_string(cellType));
    }
    tile.subPositionCount = count;
}

// Maps cell-relative coordinates u, v, w to a slot of the table that loadSubPositions builds for
// the same type.
int subPositionIndex(int cellType, float u, float v, float w) {
    switch (cellType) {
        case 0:
            return 0;
        case 1:
            return typeOneIndex(u, v, w);
        case 2:
            return column2(2.0f * u) + 2 * column2(2.0f * v) + 4 * column2(2.0f * w);
        case 3:
            return column3(3.0f * u) + 3 * column3(3.0f * v) + 9 * column3(3.0f * w);
        default:
            logger.fatal("Unsupported cell type: " + std::to_string(cellType));
    }
}

void encodeGeometry(Tile& tile, PointBuffer& buffer, size_t first, size_t last, const Float3& boxMin,
                    const Float3& boxMax, const TileCodecParams& params) {
    // Cell starts are stored as uint32_t, which is why last must fit 32 bits.
    assert(first <= last && last <= buffer.size());
    assert(last <= UINT32_MAX);
    assert(params.levels >= 6 && params.levels <= 10);
    // Masks above 6 use the all-attributes instantiation.
    switch (buffer.attributeMask()) {
        case 0: encodeWith<0>(tile, buffer, first, last, boxMin, boxMax, params); break;
        case 1: encodeWith<1>(tile, buffer, first, last, boxMin, boxMax, params); break;
        case 2: encodeWith<2>(tile, buffer, first, last, boxMin, boxMax, params); break;
        case 3: encodeWith<3>(tile, buffer, first, last, boxMin, boxMax, params); break;
        case 4: encodeWith<4>(tile, buffer, first, last, boxMin, boxMax, params); break;
        case 5: encodeWith<5>(tile, buffer, first, last, boxMin, boxMax, params); break;
        case 6: encodeWith<6>(tile, buffer, first, last, boxMin, boxMax, params); break;
        default: encodeWith<7>(tile, buffer, first, last, boxMin, boxMax, params); break;
    }
}

std::vector<uint8_t> writeGeometry(const Tile& tile) {
    assert(tile.levelStreams.size() <= 255);
    assert(tile.subPositionCount >= 0 && tile.subPositionCount <= kMaxSubPositions);
    std::vector<uint8_t> out;
    std::vector<uint8_t> packed;
    // Layout: level-count byte, each level stream, the cell stream, the point stream, a
    // sub-position count byte, then 3 bytes per sub-position.
    out.push_back(static_cast<uint8_t>(tile.levelStreams.size()));
    for (const std::vector<uint8_t>& level : tile.levelStreams) writeStream(out, level, packed);
    writeStream(out, tile.cellStream, packed);
    writeStream(out, tile.pointStream, packed);
    out.push_back(static_cast<uint8_t>(tile.subPositionCount));
    for (int j = 0; j < tile.subPositionCount; ++j) {
        for (float fraction : tile.subPositions[static_cast<size_t>(j)]) {
            // Stores each fraction in 1/256 steps. Example: 0.25 becomes 64, and 5/6 becomes 213,
            // which reads back as about 0.832. The clamp keeps a fraction of 1.0 at 255.
            const double scaled = std::round(static_cast<double>(fraction) * 256.0);
            out.push_back(static_cast<uint8_t>(std::clamp(scaled, 0.0, 255.0)));
        }
    }
    return out;
}

void readGeometry(ByteReader& in, Tile& tile) {
    // A level count of 0 is accepted here, and decode then stops on the empty stream list.
    const size_t levels = in.readByte();
    tile.levelStreams.resize(levels);
    for (std::vector<uint8_t>& level : tile.levelStreams) readStream(in, level);
    readStream(in, tile.cellStream);
    readStream(in, tile.pointStream);
    const int count = in.readByte();
    // Rejects counts that would overrun the fixed sub-position table.
    if (count > kMaxSubPositions) logger.fatal("Invalid tile data");
    const uint8_t* bytes = in.readBytes(3 * static_cast<size_t>(count));
    for (int j = 0; j < count; ++j) {
        for (int axis = 0; axis < 3; ++axis) {
            tile.subPositions[static_cast<size_t>(j)][static_cast<size_t>(axis)] =
                static_cast<float>(bytes[3 * j + axis]) / 256.0f;
        }
    }
    tile.subPositionCount = count;
}

// Appends the decoded points to out after its existing contents, since decode reserves size() +
// expected.
void decodeGeometry(const Tile& tile, const Float3& boxMin, const Float3& boxMax, PointBuffer& out) {
    GeometryDecoder decoder(tile, out);
    decoder.decode(boxMin, boxMax);
}
