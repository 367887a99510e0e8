#include "octree/batch_loading.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "attributes/attribute_mapping.h"
#include "codec/tile_stream.h"
#include "octree/block_writer.h"
#include "support/logger.h"

namespace {

constexpr uint64_t kProgressInterval = 131072;
// A run of points of one block is handed over at the latest after this many
// points, so that a file falling into a single block is not held twice.
constexpr size_t kRunFlushPoints = 65536;

inline bool inBox(const TileBlock& block, double x, double y, double z) {
    return block.boxMin.x <= x && x < block.boxMax.x && block.boxMin.y <= y && y < block.boxMax.y &&
           block.boxMin.z <= z && z < block.boxMax.z;
}

// Finds the block of a batch whose box holds a point. The blocks of a batch
// lie on one level and their boxes tile space without overlap, so at most
// one holds the point and its key follows from the position; the neighbours
// of the computed key are checked too, against rounding of the division.
class BlockFinder {
public:
    BlockFinder(const std::vector<TileBlock>& blocks, int first, int last) : blocks_(blocks) {
        if (first >= last) return;
        const TileBlock& base = blocks[first];
        base_ = base.key;
        origin_ = base.boxMin;
        invSide_ = 1.0 / levelSide(base.key.level);
        for (int i = first; i < last; ++i) byKey_.emplace(blocks[i].key, i);
    }

    // Index of the block holding (x, y, z), or -1.
    int find(double x, double y, double z) const {
        if (byKey_.empty()) return -1;
        const double fx = std::floor((x - origin_.x) * invSide_);
        const double fy = std::floor((y - origin_.y) * invSide_);
        const double fz = std::floor((z - origin_.z) * invSide_);
        // Also false for NaN: such a point lies in no box.
        const double limit = 4294967296.0;
        if (!(std::fabs(fx) < limit && std::fabs(fy) < limit && std::fabs(fz) < limit)) return -1;
        const int64_t kx = base_.x + static_cast<int64_t>(fx);
        const int64_t ky = base_.y + static_cast<int64_t>(fy);
        const int64_t kz = base_.z + static_cast<int64_t>(fz);
        for (int64_t dz = -1; dz <= 1; ++dz)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    const int64_t cx = kx + dx, cy = ky + dy, cz = kz + dz;
                    if (cx < INT32_MIN || cx > INT32_MAX || cy < INT32_MIN || cy > INT32_MAX || cz < INT32_MIN ||
                        cz > INT32_MAX)
                        continue;
                    auto it = byKey_.find(
                        {base_.level, static_cast<int32_t>(cx), static_cast<int32_t>(cy), static_cast<int32_t>(cz)});
                    if (it != byKey_.end() && inBox(blocks_[it->second], x, y, z)) return it->second;
                }
        return -1;
    }

private:
    const std::vector<TileBlock>& blocks_;
    TileKey base_;
    Vec3 origin_;
    double invSide_ = 1.0;
    std::unordered_map<TileKey, int, TileKeyHash> byKey_;
};

// Raw values of consecutive points of a file, as the loader delivers them;
// attributes the file lacks are 0, attributes not stored are not read.
struct RawChunk {
    static constexpr size_t kCapacity = 8192;
    size_t count = 0;
    std::vector<double> xyz = std::vector<double>(3 * kCapacity);
    std::vector<int32_t> rgb;
    std::vector<int32_t> intensity;
    std::vector<int32_t> cls;
};

struct Wanted {
    bool color = false;
    bool intensity = false;
    bool cls = false;
};

// Reads the next points of the loader into the chunk; a chunk that is not
// full is the file's last.
void fillChunk(Loader& loader, const Wanted& wanted, RawChunk& chunk) {
    const bool color = wanted.color && loader.hasColor;
    const bool intensity = wanted.intensity && loader.hasIntensity;
    const bool cls = wanted.cls && loader.hasClassification;
    if (wanted.color && chunk.rgb.empty()) chunk.rgb.assign(3 * RawChunk::kCapacity, 0);
    if (wanted.intensity && chunk.intensity.empty()) chunk.intensity.assign(RawChunk::kCapacity, 0);
    if (wanted.cls && chunk.cls.empty()) chunk.cls.assign(RawChunk::kCapacity, 0);
    size_t n = 0;
    while (n < RawChunk::kCapacity && loader.readPoint()) {
        loader.getPosition(&chunk.xyz[3 * n]);
        if (color) loader.getColor(&chunk.rgb[3 * n]);
        if (intensity) chunk.intensity[n] = loader.getIntensity();
        if (cls) chunk.cls[n] = loader.getClassification();
        ++n;
    }
    chunk.count = n;
}

// Delivers a file's points chunk by chunk. With `ahead`, a helper thread
// opens the loader and reads the next chunks while the caller routes the
// current one, so that a single file keeps two cores busy; otherwise the
// caller reads them itself.
class ChunkSource {
public:
    ChunkSource(const LoaderFactory& open, const std::string& path, const Wanted& wanted, bool ahead)
        : wanted_(wanted) {
        if (!ahead) {
            loader_ = open(path);
            return;
        }
        reader_ = std::thread([this, &open, path]() {
            std::unique_ptr<Loader> loader = open(path);
            for (;;) {
                RawChunk* chunk = nullptr;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [this] { return !free_.empty(); });
                    chunk = free_.back();
                    free_.pop_back();
                }
                fillChunk(*loader, wanted_, *chunk);
                const bool last = chunk->count < RawChunk::kCapacity;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    full_.push_back(chunk);
                    done_ = last;
                }
                changed_.notify_all();
                if (last) return;
            }
        });
    }

    ~ChunkSource() {
        if (reader_.joinable()) reader_.join();
    }

    // The next chunk, or null after the last point. The chunk stays valid
    // until the next call.
    const RawChunk* next() {
        if (!reader_.joinable()) {
            if (finished_) return nullptr;
            fillChunk(*loader_, wanted_, chunks_[0]);
            finished_ = chunks_[0].count < RawChunk::kCapacity;
            return chunks_[0].count > 0 || !finished_ ? &chunks_[0] : nullptr;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (current_ != nullptr) {
            free_.push_back(current_);
            current_ = nullptr;
            changed_.notify_all();
        }
        changed_.wait(lock, [this] { return !full_.empty() || done_; });
        if (full_.empty()) return nullptr;
        current_ = full_.front();
        full_.erase(full_.begin());
        return current_;
    }

private:
    Wanted wanted_;
    std::unique_ptr<Loader> loader_;  // without a helper thread
    bool finished_ = false;
    RawChunk chunks_[3];
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RawChunk*> free_{&chunks_[0], &chunks_[1], &chunks_[2]};
    std::vector<RawChunk*> full_;
    RawChunk* current_ = nullptr;
    bool done_ = false;
};

// A run of routed points in fixed arrays (no per-point growth checks). Its
// positions are already relative to the block's origin, so appending it
// equals the buffer append with a zero offset.
struct Run {
    Run(bool color, bool intensity, bool cls)
        : positions(3 * kRunFlushPoints),
          colors(color ? 3 * kRunFlushPoints : 0),
          intensities(intensity ? kRunFlushPoints : 0),
          classes(cls ? kRunFlushPoints : 0) {}

    void appendTo(PointBuffer& out) const {
        out.positions.insert(out.positions.end(), positions.begin(), positions.begin() + 3 * count);
        if (!colors.empty()) out.colors.insert(out.colors.end(), colors.begin(), colors.begin() + 3 * count);
        if (!intensities.empty())
            out.intensities.insert(out.intensities.end(), intensities.begin(), intensities.begin() + count);
        if (!classes.empty()) out.classes.insert(out.classes.end(), classes.begin(), classes.begin() + count);
    }

    std::vector<float> positions;
    std::vector<uint8_t> colors;
    std::vector<uint8_t> intensities;
    std::vector<uint8_t> classes;
    size_t count = 0;
};

void printLoaded(uint64_t loaded, double totalMillions) {
    std::printf("%.1f M points of %.1f M loaded\r", static_cast<double>(loaded) / 1e6, totalMillions);
    std::fflush(stdout);
}

// Reads the byte length of a block's root tile from the first entry of its
// index file.
uint64_t rootTileSize(const std::string& idxPath) {
    std::ifstream in(idxPath, std::ios::binary);
    uint8_t head[12];
    if (!in || !in.read(reinterpret_cast<char*>(head), sizeof(head))) logger.fatal("Error reading " + idxPath);
    if (head[0] != 0x49) logger.fatal("Invalid TileIndex data");
    const uint32_t count = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
    if (count == 0) logger.fatal("Invalid TileIndex data");
    const uint32_t word = uint32_t(head[8]) | uint32_t(head[9]) << 8 | uint32_t(head[10]) << 16 | uint32_t(head[11]) << 24;
    return word >> 8;
}

}  // namespace

uint64_t loadBatch(const Batch& batch, const std::vector<std::string>& paths, const AttributeStats& stats,
                   std::vector<TileBlock>& blocks, const LoaderFactory& open) {
    const int mask = attributeBits(stats);
    std::vector<int32_t> files;
    uint64_t total = 0;
    for (int i = batch.first; i < batch.last; ++i) {
        TileBlock& block = blocks[i];
        files.insert(files.end(), block.sources.begin(), block.sources.end());
        block.points.clear();
        block.points.origin = {block.boxMin.x, block.boxMin.y, block.boxMin.z};
        block.points.reserve(block.estimatedPoints, mask);
        total += block.estimatedPoints;
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());

    const BlockFinder finder(blocks, batch.first, batch.last);
    const bool storeColor = stats.colorMode != AttributeMode::Disable;
    const bool storeIntensity = stats.intensityMode != AttributeMode::Disable;
    const bool storeClass = stats.classMode != AttributeMode::Disable;
    const double totalMillions = static_cast<double>(total) / 1e6;
    uint64_t loaded = 0;
    const int fileCount = static_cast<int>(files.size());

    const Wanted wanted{storeColor, storeIntensity, storeClass};
    // With fewer files than threads, a core would idle: each file then gets
    // a reading thread of its own.
    const bool ahead = fileCount < omp_get_max_threads();

#pragma omp parallel for schedule(dynamic, 1)
    for (int f = 0; f < fileCount; ++f) {
        ChunkSource source(open, paths[files[f]], wanted, ahead);
        // The run of consecutive points bound for the current block, in the
        // block's frame; at most kRunFlushPoints, written in place.
        Run run(storeColor, storeIntensity, storeClass);
        TileBlock* current = nullptr;
        uint64_t routed = 0;      // points routed since the last report
        uint64_t untilReport = 0;  // points of the file until the next report

        // Hands the collected run to its block's buffer.
        auto flush = [&]() {
            if (run.count == 0) return;
#pragma omp critical
            run.appendTo(current->points);
            run.count = 0;
        };

        while (const RawChunk* chunk = source.next()) {
            for (size_t i = 0; i < chunk->count; ++i) {
                if (untilReport-- == 0) {
#pragma omp critical
                    {
                        loaded += routed;
                        printLoaded(loaded, totalMillions);
                    }
                    routed = 0;
                    untilReport = kProgressInterval - 1;
                }
                const double* p = &chunk->xyz[3 * i];
                if (current == nullptr || !inBox(*current, p[0], p[1], p[2])) {
                    if (current != nullptr) flush();
                    const int found = finder.find(p[0], p[1], p[2]);
                    if (found < 0) {
                        current = nullptr;
                        continue;
                    }
                    current = &blocks[found];
                } else if (run.count == kRunFlushPoints) {
                    flush();
                }
                const size_t n = run.count++;
                float* position = &run.positions[3 * n];
                position[0] = static_cast<float>(p[0] - current->boxMin.x);
                position[1] = static_cast<float>(p[1] - current->boxMin.y);
                position[2] = static_cast<float>(p[2] - current->boxMin.z);
                if (storeColor) {
                    const int32_t* rgb = &chunk->rgb[3 * i];
                    adjustColor(&run.colors[3 * n], stats, rgb[0], rgb[1], rgb[2]);
                }
                if (storeIntensity) run.intensities[n] = static_cast<uint8_t>(stats.adjustIntensity(chunk->intensity[i]));
                if (storeClass) run.classes[n] = static_cast<uint8_t>(chunk->cls[i]);
                ++routed;
            }
        }

#pragma omp critical
        {
            if (current != nullptr) run.appendTo(current->points);
            loaded += routed;
        }
    }

    std::fputs("                                           \r", stdout);
    std::fflush(stdout);
    return total;
}

uint64_t loadBatch(const Batch& batch, const std::vector<std::string>& paths, const AttributeStats& stats,
                   std::vector<TileBlock>& blocks) {
    return loadBatch(batch, paths, stats, blocks, createLoader);
}

void loadCoarseBatch(const Batch& batch, const Octree& octree, const AttributeStats& stats,
                     const std::vector<TileBlock>& finer, std::vector<TileBlock>& coarse) {
    const int mask = attributeBits(stats);
    for (int c = batch.first; c < batch.last; ++c) {
        TileBlock& block = coarse[c];
        block.points.clear();
        block.points.origin = {block.boxMin.x, block.boxMin.y, block.boxMin.z};
        block.points.reserve(block.estimatedPoints, mask);
        const int sourceCount = static_cast<int>(block.sources.size());

#pragma omp parallel for schedule(dynamic, 1)
        for (int s = 0; s < sourceCount; ++s) {
            const TileBlock& source = finer[block.sources[s]];
            const std::string binPath = blockLocalPath(octree, source.key, ".bin");

            // The root tile is the first tile of the block file; its length
            // is the first entry of the index.
            const uint64_t size = rootTileSize(blockLocalPath(octree, source.key, ".idx"));
            std::vector<uint8_t> bytes(size);
            std::ifstream in(binPath, std::ios::binary);
            if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
                logger.fatal("Error reading " + binPath);
            Tile tile;
            ByteReader reader(bytes);
            readTile(tile, reader);

            const Box box = keyBox(source.key, octree.rootMin);
            PointBuffer points;
            points.origin = {box.min.x, box.min.y, box.min.z};
            const Float3 lo{0.0f, 0.0f, 0.0f};
            const Float3 hi{static_cast<float>(box.max.x - box.min.x), static_cast<float>(box.max.y - box.min.y),
                            static_cast<float>(box.max.z - box.min.z)};
            decodeTile(tile, lo, hi, points);
#pragma omp critical
            block.points.append(points);
        }
    }
}
