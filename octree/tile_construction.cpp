#include "octree/tile_construction.h"

#include <cstdio>
#include <utility>

#include "codec/tile_stream.h"

namespace {

inline int octantOf(const float* p, const Float3& centre) {
    return (p[0] >= centre[0] ? 1 : 0) | (p[1] >= centre[1] ? 2 : 0) | (p[2] >= centre[2] ? 4 : 0);
}

// Swaps points i and j in every array the buffer carries.
struct PointSwapper {
    float* positions;
    uint8_t* colors;
    uint8_t* intensities;
    uint8_t* classes;

    explicit PointSwapper(PointBuffer& b)
        : positions(b.positions.data()),
          colors(b.colors.empty() ? nullptr : b.colors.data()),
          intensities(b.intensities.empty() ? nullptr : b.intensities.data()),
          classes(b.classes.empty() ? nullptr : b.classes.data()) {}

    void operator()(size_t i, size_t j) const {
        std::swap(positions[3 * i], positions[3 * j]);
        std::swap(positions[3 * i + 1], positions[3 * j + 1]);
        std::swap(positions[3 * i + 2], positions[3 * j + 2]);
        if (colors) {
            std::swap(colors[3 * i], colors[3 * j]);
            std::swap(colors[3 * i + 1], colors[3 * j + 1]);
            std::swap(colors[3 * i + 2], colors[3 * j + 2]);
        }
        if (intensities) std::swap(intensities[i], intensities[j]);
        if (classes) std::swap(classes[i], classes[j]);
    }
};

void buildTile(TileBlock& block, const TileKey& key, size_t first, size_t last, const Float3& lo, const Float3& hi) {
    Tile* tile = nullptr;
    // The table is node-based: the reference stays valid while sibling tasks
    // insert their own tiles.
#pragma omp critical(tileTable)
    tile = &block.tiles[key];

    // The encoder leaves the range in depth-first cell order, which the
    // octant split keeps and the children's encoders profit from.
    encodeTile(*tile, block.points, first, last, lo, hi, block.codecParams);

    if (key.level < kLowestTileLevel + 1) return;  // the lowest level is never subdivided
    if (block.leafMode ? tile->isLeaf != 0 : key.level <= block.minLevel) return;

    const Float3 centre{(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
    size_t bounds[9];
    splitOctants(block.points, first, last, centre, bounds);

    uint8_t mask = 0;
    for (int i = 0; i < 8; ++i) {
        if (bounds[i] == bounds[i + 1]) continue;
        mask = static_cast<uint8_t>(mask | (1u << i));
        const TileKey child = childKey(key, i);
        const size_t childFirst = bounds[i];
        const size_t childLast = bounds[i + 1];
        const Float3 childLo{(i & 1) ? centre[0] : lo[0], (i & 2) ? centre[1] : lo[1], (i & 4) ? centre[2] : lo[2]};
        const Float3 childHi{(i & 1) ? hi[0] : centre[0], (i & 2) ? hi[1] : centre[1], (i & 4) ? hi[2] : centre[2]};
#pragma omp task firstprivate(child, childFirst, childLast, childLo, childHi) shared(block)
        buildTile(block, child, childFirst, childLast, childLo, childHi);
    }
#pragma omp taskwait
    tile->childMask = mask;
}

void reportProgress(int& steps, int totalSteps) {
#pragma omp critical(batchProgress)
    {
        ++steps;
        std::printf("%d%% processed\r", steps * 100 / totalSteps);
        std::fflush(stdout);
    }
}

void processBlock(const Octree& octree, const TileCodecParams& params, TileBlock& block, const OnBlock& onBlock,
                  const OnFile& onFile, EncodingStats& stats, int& steps, int totalSteps) {
    buildTiles(block, params);
    block.points.release();
    block.estimatedPoints = 0;
    reportProgress(steps, totalSteps);

    // A coarse block's lowest tiles point to the roots of the finer blocks,
    // which live in other blocks.
    for (const TileKey& root : block.childRoots) {
        auto parent = block.tiles.find(parentKey(root));
        if (parent != block.tiles.end())
            parent->second.childMask = static_cast<uint8_t>(parent->second.childMask | (1u << childNumber(root)));
    }

    onBlock(block);
    writeBlock(block, octree, stats, onFile);
    decltype(block.tiles)().swap(block.tiles);
    reportProgress(steps, totalSteps);
}

}  // namespace

void splitOctants(PointBuffer& points, size_t first, size_t last, const Float3& centre, size_t bounds[9]) {
    const float* pos = points.positions.data();
    size_t counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // The encoder leaves a tile's points in depth-first cell order, which
    // already groups them by octant; then one read pass is all it takes.
    bool sorted = true;
    int previous = 0;
    for (size_t i = first; i < last; ++i) {
        const int o = octantOf(pos + 3 * i, centre);
        ++counts[o];
        sorted = sorted && o >= previous;
        previous = o;
    }
    bounds[0] = first;
    for (int i = 0; i < 8; ++i) bounds[i + 1] = bounds[i] + counts[i];
    if (sorted) return;

    // In-place eight-way partition: every point is swapped at most once into
    // the octant where it belongs.
    const PointSwapper swap(points);
    size_t next[8];
    for (int i = 0; i < 8; ++i) next[i] = bounds[i];
    for (int b = 0; b < 8; ++b) {
        while (next[b] < bounds[b + 1]) {
            const int o = octantOf(pos + 3 * next[b], centre);
            if (o == b) {
                ++next[b];
            } else {
                swap(next[b], next[o]);
                ++next[o];
            }
        }
    }
}

void buildTiles(TileBlock& block, const TileCodecParams& params) {
    block.codecParams = params;
    block.codecParams.leafAllowed = block.leafMode ? 1 : 0;
    const Float3 lo{0.0f, 0.0f, 0.0f};
    const Float3 hi{static_cast<float>(block.boxMax.x - block.boxMin.x),
                    static_cast<float>(block.boxMax.y - block.boxMin.y),
                    static_cast<float>(block.boxMax.z - block.boxMin.z)};
    buildTile(block, block.key, 0, block.points.size(), lo, hi);
    block.rootPoints = tilePointCount(block.tiles.at(block.key));
}

void processBatch(const Octree& octree, const TileCodecParams& params, const Batch& batch,
                  std::vector<TileBlock>& blocks, const OnBlock& onBlock, const OnFile& onFile,
                  EncodingStats& stats) {
    const int first = batch.first;
    const int last = batch.last;
    const int totalSteps = 2 * (last - first);
    int steps = 0;
    if (totalSteps > 0) {
        // nogroup: the creating thread goes straight to the barrier at the end
        // of the single construct, where every thread runs queued tasks. In a
        // taskgroup wait it would only take the loop's own tasks, not the
        // octant and tile tasks they spawn, and sit idle on one block.
#pragma omp parallel shared(octree, params, blocks, onBlock, onFile, stats, steps, first, last, totalSteps)
#pragma omp single
#pragma omp taskloop nogroup shared(octree, params, blocks, onBlock, onFile, stats, steps, totalSteps)
        for (int i = first; i < last; ++i)
            processBlock(octree, params, blocks[i], onBlock, onFile, stats, steps, totalSteps);
    }
    std::fputs("                  \r", stdout);
    std::fflush(stdout);
}
