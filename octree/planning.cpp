#include "octree/planning.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// Child `i` of a box split at its centre: bit 0 upper x half, 1 y, 2 z.
Box childBox(const Box& box, int i) {
    Vec3 mid{(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2, (box.min.z + box.max.z) / 2};
    Box child;
    child.min.x = (i & 1) ? mid.x : box.min.x;
    child.max.x = (i & 1) ? box.max.x : mid.x;
    child.min.y = (i & 2) ? mid.y : box.min.y;
    child.max.y = (i & 2) ? box.max.y : mid.y;
    child.min.z = (i & 4) ? mid.z : box.min.z;
    child.max.z = (i & 4) ? box.max.z : mid.z;
    return child;
}

// Whether estimating the maps is worth a parallel region: not for a single
// map, nor for maps so small that waking the threads costs more than the walk.
bool worthSharing(const std::vector<SMap>& maps) {
    if (maps.size() < 2) return false;
    size_t cells = 0;
    for (const SMap& map : maps) cells += map.cells.size();
    return cells >= 16384;
}

// Sum of the maps' estimates for the box, and the smallest cell exponent
// among the maps that estimate points there (INT32_MAX when none does).
uint64_t estimateWithFinestCell(const std::vector<SMap>& maps, const Box& box, int32_t& finest) {
    uint64_t sum = 0;
    int32_t smallest = INT32_MAX;
    const int count = static_cast<int>(maps.size());
#pragma omp parallel for schedule(dynamic, 1) reduction(min : smallest) if (worthSharing(maps))
    for (int m = 0; m < count; ++m) {
        uint64_t estimate = estimatePoints(maps[m], box.min, box.max);
        if (estimate != 0) {
#pragma omp atomic
            sum += estimate;
            smallest = std::min(smallest, maps[m].cellExponent);
        }
    }
    finest = smallest;
    return sum;
}

int32_t chooseBlockLevelIn(const std::vector<SMap>& maps, const Box& box, int32_t level, int32_t maxPoints) {
    int32_t finest = INT32_MAX;
    if (estimateWithFinestCell(maps, box, finest) < static_cast<uint64_t>(maxPoints)) return level;
    // A box no larger than the cells of every map that has points in it lies
    // inside one cell of each (the root box rests on the coarsest cell grid),
    // so each of its octants estimates exactly as much as the box itself:
    // descending further could never end. The block stays at this level.
    if (level <= finest) return level;
    int32_t best = level;
    for (int i = 0; i < 8; ++i) best = std::min(best, chooseBlockLevelIn(maps, childBox(box, i), level - 1, maxPoints));
    return best;
}

// Number of the child of `node` that holds `key` (a key at a lower level).
int childOf(const TileKey& key, const TileKey& node) {
    int shift = node.level - 1 - key.level;
    return ((key.x >> shift) & 1) | ((key.y >> shift) & 1) << 1 | ((key.z >> shift) & 1) << 2;
}

// Splits `inside` (indices of blocks below `node`, in list order) by the
// child of `node` that holds them, keeping list order within each child.
void splitByChild(const std::vector<TileBlock>& blocks, const std::vector<int32_t>& inside, const TileKey& node,
                  std::vector<int32_t> (&children)[8]) {
    for (int32_t i : inside) children[childOf(blocks[i].key, node)].push_back(i);
}

int32_t chooseCoarseLevelIn(const std::vector<TileBlock>& blocks, const std::vector<int32_t>& inside,
                            const TileKey& node, int32_t lowestLevel, int32_t maxPoints) {
    if (node.level <= lowestLevel) return node.level;
    uint64_t sum = 0;
    for (int32_t i : inside) sum += blocks[i].rootPoints;
    if (sum < static_cast<uint64_t>(maxPoints)) return node.level;
    std::vector<int32_t> children[8];
    splitByChild(blocks, inside, node, children);
    int32_t best = node.level;
    for (int i = 0; i < 8; ++i) {
        // A child without blocks sums to 0 and would return its own level.
        int32_t level = children[i].empty()
                            ? node.level - 1
                            : chooseCoarseLevelIn(blocks, children[i], childKey(node, i), lowestLevel, maxPoints);
        best = std::min(best, level);
    }
    return best;
}

void planCoarseBlocksIn(const TileKey& node, const Octree& octree, int32_t coarseLevel,
                        const std::vector<TileBlock>& finer, const std::vector<int32_t>& inside,
                        std::vector<TileBlock>& coarse) {
    if (node.level > coarseLevel) {
        std::vector<int32_t> children[8];
        splitByChild(finer, inside, node, children);
        for (int i = 0; i < 8; ++i)
            if (!children[i].empty()) planCoarseBlocksIn(childKey(node, i), octree, coarseLevel, finer, children[i], coarse);
        return;
    }
    TileBlock block = makeTileBlock(node, keyBox(node, octree.rootMin), finer[inside.front()].key.level + 1);
    for (int32_t i : inside) {
        block.sources.push_back(i);
        block.childRoots.insert(finer[i].key);
        block.estimatedPoints += finer[i].rootPoints;
    }
    if (block.estimatedPoints != 0) coarse.push_back(std::move(block));
}

}  // namespace

uint64_t estimateBox(const std::vector<SMap>& maps, const Vec3& min, const Vec3& max) {
    int32_t finest = 0;
    return estimateWithFinestCell(maps, {min, max}, finest);
}

int32_t chooseBlockLevel(const std::vector<SMap>& maps, const Vec3& rootMin, const Vec3& rootMax, int32_t rootLevel,
                         int32_t maxPoints) {
    return chooseBlockLevelIn(maps, {rootMin, rootMax}, rootLevel, std::max(maxPoints, 1));
}

void planBlocks(const std::vector<SMap>& maps, const Box& box, const TileKey& key, int32_t blockLevel,
                int32_t minLevel, std::vector<TileBlock>& blocks) {
    const int count = static_cast<int>(maps.size());
    if (key.level > blockLevel) {
        bool occupied = false;
        for (int m = 0; m < count && !occupied; ++m) occupied = estimatePoints(maps[m], box.min, box.max) != 0;
        if (!occupied) return;
        for (int i = 0; i < 8; ++i) planBlocks(maps, childBox(box, i), childKey(key, i), blockLevel, minLevel, blocks);
        return;
    }

    TileBlock block = makeTileBlock(key, box, minLevel);
#pragma omp parallel for schedule(dynamic, 1) if (worthSharing(maps))
    for (int m = 0; m < count; ++m) {
        uint64_t estimate = estimatePoints(maps[m], box.min, box.max);
        if (estimate != 0) {
#pragma omp critical
            {
                block.sources.push_back(m);
                block.estimatedPoints += estimate;
            }
        }
    }
    if (block.estimatedPoints != 0) blocks.push_back(std::move(block));
}

void sortBlocks(std::vector<TileBlock>& blocks) {
    for (TileBlock& block : blocks) std::sort(block.sources.begin(), block.sources.end());
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const TileBlock& a, const TileBlock& b) { return a.sources < b.sources; });
}

void planBatches(const std::vector<TileBlock>& blocks, uint64_t memBudget, std::vector<Batch>& batches) {
    const uint64_t cap = memBudget / kBytesPerPlannedPoint;
    const int32_t n = static_cast<int32_t>(blocks.size());
    batches.clear();
    int32_t first = 0;
    uint64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        sum += blocks[i].estimatedPoints;
        if (sum >= cap) {
            batches.push_back({first, i + 1});
            first = i + 1;
            sum = 0;
        }
    }
    batches.push_back({first, n});
}

int32_t chooseCoarseLevel(const std::vector<TileBlock>& blocks, const TileKey& rootKey, int32_t maxPoints) {
    int32_t current = blocks.empty() ? rootKey.level - 1 : blocks.front().key.level;
    std::vector<int32_t> inside(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) inside[i] = static_cast<int32_t>(i);
    int32_t level = chooseCoarseLevelIn(blocks, inside, rootKey, current + 1, std::max(maxPoints, 1));
    return std::min(level, rootKey.level);
}

void planCoarseBlocks(const TileKey& rootKey, const Octree& octree, int32_t coarseLevel,
                      const std::vector<TileBlock>& finer, std::vector<TileBlock>& coarse) {
    std::vector<int32_t> inside;
    for (size_t i = 0; i < finer.size(); ++i)
        if (keyInside(finer[i].key, rootKey) && finer[i].key.level <= coarseLevel)
            inside.push_back(static_cast<int32_t>(i));
    if (!inside.empty()) planCoarseBlocksIn(rootKey, octree, coarseLevel, finer, inside, coarse);
}
