#include "octree/batch_loading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "octree/block_writer.h"
#include "octree/tile_construction.h"
#include "tests/octree/fake_loader.h"

namespace {

struct FakeInputs {
    std::map<std::string, FakeFile> files;
    std::map<std::string, int> opened;

    // A file with color, intensity and classification.
    FakeFile& file(const std::string& path) {
        FakeFile& f = files[path];
        f.hasColor = f.hasIntensity = f.hasClassification = true;
        return f;
    }

    LoaderFactory factory() {
        return [this](const std::string& path) {
            int* count = &opened[path];
#pragma omp atomic
            ++*count;
            return std::unique_ptr<Loader>(new FakeLoader(files.at(path)));
        };
    }
};

AttributeStats lowByteStats() {
    AttributeStats stats;
    stats.colorMode = AttributeMode::HighByte;
    stats.intensityMode = AttributeMode::Equalize;
    stats.equalizeTable.assign(65536, 0);
    for (int i = 0; i < 65536; ++i) stats.equalizeTable[i] = static_cast<uint8_t>(77 + i);
    stats.classMode = AttributeMode::Auto;
    return stats;
}

// Blocks of side 4 at level 2 below the root box [0, 16).
TileBlock block(int32_t x, int32_t y, int32_t z, std::vector<int32_t> sources, uint64_t estimate) {
    const TileKey key{2, x, y, z};
    TileBlock b = makeTileBlock(key, keyBox(key, {0, 0, 0}), kFineBlockMinLevel);
    b.sources = std::move(sources);
    b.estimatedPoints = estimate;
    return b;
}

// Half-open boxes: a point on a block's max face belongs to the next block;
// a point outside the batch is skipped; positions are relative to the block.
TEST(LoadBatch, RoutesPointsToTheBlockThatHoldsThem) {
    FakeInputs inputs;
    inputs.file("a").points = {{1, 1, 1, 0x1200, 0x3400, 0x5600, 5, 2},
                                {4, 1, 1, 0, 0, 0, 6, 3},        // on the max x face of block 0: block 1
                                {3.999, 3.5, 0.25, 0, 0, 0, 7, 4},
                                {9, 9, 9, 0, 0, 0, 8, 5},        // no block of the batch
                                {5, 0, 0, 0, 0, 0, 9, 6},
                                {-0.0001, 1, 1, 0, 0, 0, 1, 1}};  // outside the root box
    std::vector<TileBlock> blocks = {block(0, 0, 0, {0}, 10), block(1, 0, 0, {0}, 10), block(2, 2, 2, {0}, 10)};
    const AttributeStats stats = lowByteStats();
    testing::internal::CaptureStdout();
    const uint64_t total = loadBatch({0, 2}, {"a"}, stats, blocks, inputs.factory());
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(total, 20u);
    EXPECT_EQ(output, std::string("0.0 M points of 0.0 M loaded\r") + std::string(43, ' ') + "\r");

    ASSERT_EQ(blocks[0].points.size(), 2u);
    EXPECT_EQ(blocks[0].points.positions, (std::vector<float>{1, 1, 1, 3.999f, 3.5f, 0.25f}));
    EXPECT_EQ(blocks[0].points.colors, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0, 0, 0}));
    EXPECT_EQ(blocks[0].points.intensities, (std::vector<uint8_t>{77 + 5, 77 + 7}));
    EXPECT_EQ(blocks[0].points.classes, (std::vector<uint8_t>{2, 4}));
    ASSERT_EQ(blocks[1].points.size(), 2u);
    EXPECT_EQ(blocks[1].points.positions, (std::vector<float>{0, 1, 1, 1, 0, 0}));
    EXPECT_EQ(blocks[1].points.origin, (std::array<double, 3>{4, 0, 0}));
    EXPECT_TRUE(blocks[2].points.empty());  // not in the batch
}

// A file listed by several blocks of a batch is read once; a file without
// intensity yields the mapping of 0, one without color black.
TEST(LoadBatch, ReadsEachFileOncePerBatchAndFillsMissingAttributes) {
    FakeInputs inputs;
    for (int f = 0; f < 3; ++f) {
        FakeFile& file = inputs.file(std::string("f") + char('0' + f));
        for (int i = 0; i < 1000; ++i) file.points.push_back({0.5 + (i % 8) + f * 0.001, 0.5 + (i / 8 % 8), 1.0, 0xFF00, 0, 0, 300, 9});
    }
    inputs.files["f1"].hasIntensity = false;
    inputs.files["f2"].hasColor = false;
    std::vector<TileBlock> blocks = {block(0, 0, 0, {0, 1, 2}, 100), block(1, 0, 0, {0, 1, 2}, 100),
                                     block(0, 1, 0, {1}, 100), block(1, 1, 0, {2}, 100)};
    const AttributeStats stats = lowByteStats();
    testing::internal::CaptureStdout();
    loadBatch({0, 4}, {"f0", "f1", "f2"}, stats, blocks, inputs.factory());
    testing::internal::GetCapturedStdout();
    for (const auto& [path, count] : inputs.opened) EXPECT_EQ(count, 1) << path;
    size_t total = 0;
    size_t zeroIntensity = 0, black = 0;
    for (const TileBlock& b : blocks) {
        total += b.points.size();
        ASSERT_EQ(b.points.intensities.size(), b.points.size());
        ASSERT_EQ(b.points.colors.size(), 3 * b.points.size());
        for (size_t i = 0; i < b.points.size(); ++i) {
            zeroIntensity += b.points.intensities[i] == 77 ? 1 : 0;
            black += b.points.colors[3 * i] == 0 ? 1 : 0;
            EXPECT_EQ(b.points.classes[i], 9);
        }
    }
    EXPECT_EQ(total, 3000u);
    EXPECT_EQ(zeroIntensity, 1000u);
    EXPECT_EQ(black, 1000u);
}

TEST(LoadBatch, DisabledAttributesAreNotStored) {
    FakeInputs inputs;
    inputs.file("a").points = {{1, 1, 1, 1, 2, 3, 4, 5}};
    std::vector<TileBlock> blocks = {block(0, 0, 0, {0}, 1)};
    AttributeStats stats;  // all disabled
    testing::internal::CaptureStdout();
    loadBatch({0, 1}, {"a"}, stats, blocks, inputs.factory());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(blocks[0].points.size(), 1u);
    EXPECT_EQ(blocks[0].points.attributeMask(), 0);
}

std::string freshDir(const std::string& name) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vistrel-loading-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Three fine blocks of 50 points in a row, built and written, and the
// coarse block above them.
struct CoarseSetup {
    std::string dir;
    Octree octree;
    std::vector<TileBlock> finer;
    std::vector<TileBlock> coarse;

    explicit CoarseSetup(const std::string& name)
        : dir(freshDir(name) + "/data"),
          octree(6, 9, 0, {100, 200, 0}, {164, 264, 64}, {100, 200, 0}, {164, 264, 64}, dir, "ds") {
        for (int i = 0; i < 3; ++i) {
            const TileKey key{4, i, 1, 0};
            TileBlock b = makeTileBlock(key, keyBox(key, octree.rootMin), kFineBlockMinLevel);
            b.points.origin = {b.boxMin.x, b.boxMin.y, b.boxMin.z};
            for (int p = 0; p < 50; ++p) b.points.appendPosition(1.0f + p * 0.25f, 2.0f, 3.0f + i);
            finer.push_back(std::move(b));
        }
        EncodingStats stats;
        TileCodecParams params;
        params.leafCellType = 2;
        testing::internal::CaptureStdout();
        processBatch(octree, params, {0, 3}, finer, [](const TileBlock&) {},
                     [](const std::string&, const std::string&) {}, stats);
        testing::internal::GetCapturedStdout();
        planCoarseBlocks({6, 0, 0, 0}, octree, 6, finer, coarse);
    }
};

// Coarse loading reads the finer blocks' root tiles back: a coarse block
// receives their points (as many as the root tiles hold), in its frame.
TEST(LoadCoarseBatch, TakesTheRootTilesOfTheFinerBlocks) {
    CoarseSetup setup("coarse");
    ASSERT_EQ(setup.coarse.size(), 1u);
    loadCoarseBatch({0, 1}, setup.octree, AttributeStats(), setup.finer, setup.coarse);
    const PointBuffer& points = setup.coarse[0].points;
    uint64_t expected = 0;
    for (const TileBlock& b : setup.finer) expected += b.rootPoints;
    ASSERT_EQ(points.size(), expected);
    EXPECT_EQ(points.origin, (std::array<double, 3>{100, 200, 0}));
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_GE(points.positions[3 * i + 1], 16.0f + 1.9f);  // y of block row 1 plus about 2
        EXPECT_LE(points.positions[3 * i + 1], 16.0f + 2.1f);
    }
}

TEST(LoadCoarseBatchDeathTest, MissingBlockFileIsFatal) {
    // The child process re-runs the test alone: a forked copy of a process
    // with OpenMP threads would hang in its first parallel region.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CoarseSetup setup("coarse-missing");
    std::filesystem::remove(setup.dir + "/4-0-1-1.bin");
    EXPECT_DEATH(loadCoarseBatch({0, 1}, setup.octree, AttributeStats(), setup.finer, setup.coarse),
                 "Error reading " + setup.dir + "/4-0-1-1.bin");
}

}  // namespace
