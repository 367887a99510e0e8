#include "octree/scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "tests/octree/fake_loader.h"

namespace {

// In-memory files by path; read-only while a scan runs on several threads.
LoaderFactory factoryOf(const std::map<std::string, FakeFile>& files) {
    return [&files](const std::string& path) { return std::make_unique<FakeLoader>(files.at(path)); };
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A LAS-like file with all attributes and header bounds of extent 4097
// (cell size 4), and a PLY-like file with color only and no bounds.
std::map<std::string, FakeFile> twoFiles() {
    std::map<std::string, FakeFile> files;
    FakeFile& las = files["a.las"];
    las.hasColor = las.hasIntensity = las.hasClassification = las.hasBounds = true;
    las.max[0] = 4097;
    las.points = {
        {1, 2, 3, 65535, 65535, 65535, 300, 2},
        {5, 2, 3, 0, 0, 0, 70000, 258},  // intensity and class keep their low bits
        {kNaN, 0, 0, 9, 9, 9, 9, 9},     // skipped entirely
        {0, kInf, 0, 9, 9, 9, 9, 9},
        {-4.5, 9, -1, 100, 200, 50, 300, 2},
    };
    FakeFile& ply = files["b.ply"];
    ply.hasColor = true;
    ply.points = {{-0.5, 0, 0, 10, 10, 10}, {2.0, 0, 0, 10, 10, 10}, {2.5, 1, 1, 255, 0, 0}};
    return files;
}

TEST(ScanInputs, BoundsMapsAndHistograms) {
    std::map<std::string, FakeFile> files = twoFiles();
    std::vector<SMap> maps(7, SMap(3));  // refilled
    Vec3 lo, hi;
    AttributeStats stats;
    uint64_t total = scanInputs({"a.las", "b.ply"}, maps, lo, hi, stats, factoryOf(files));

    EXPECT_EQ(total, 6u);
    EXPECT_EQ(lo, (Vec3{-4.5, 0, -1}));
    EXPECT_EQ(hi, (Vec3{5, 9, 3}));

    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].cellSize, 4.0);
    EXPECT_EQ(maps[0].pointCount, 3u);
    EXPECT_EQ(maps[0].cells.count(0, 0, 0), 1u);
    EXPECT_EQ(maps[0].cells.count(1, 0, 0), 1u);
    EXPECT_EQ(maps[0].cells.count(-2, 2, -1), 1u);
    EXPECT_EQ(maps[1].cellSize, 2.0);
    EXPECT_EQ(maps[1].pointCount, 3u);
    EXPECT_EQ(maps[1].cells.count(-1, 0, 0), 1u);  // x = -0.5
    EXPECT_EQ(maps[1].cells.count(1, 0, 0), 2u);   // x = 2.0 and 2.5
    EXPECT_EQ(maps[1].minCell[0], -1);
    EXPECT_EQ(maps[1].maxCell[0], 1);

    EXPECT_EQ(stats.colorCount, 6u);
    EXPECT_EQ(stats.lumaHistogram[65535], 1u);
    EXPECT_EQ(stats.lumaHistogram[0], 1u);
    EXPECT_EQ(stats.lumaHistogram[153], 1u);  // 29.9 + 117.4 + 5.7
    EXPECT_EQ(stats.lumaHistogram[10], 2u);
    EXPECT_EQ(stats.lumaHistogram[76], 1u);  // 255 * 0.299 = 76.245
    EXPECT_EQ(stats.intensityCount, 3u);      // only the LAS file carries intensity
    EXPECT_EQ(stats.intensityHistogram[300], 2u);
    EXPECT_EQ(stats.intensityHistogram[70000 & 0xFFFF], 1u);
    EXPECT_EQ(stats.classCount, 3u);
    EXPECT_EQ(stats.classHistogram[2], 3u);
    EXPECT_EQ(stats.intensityHistogram[9] + stats.classHistogram[9] + stats.lumaHistogram[9], 0u);

    // 3 points in 3 cells of side 4, 3 points in 2 cells of side 2.
    EXPECT_FLOAT_EQ(meanPointDistance(maps), (4.0f + 2.0f) / 2);
}

TEST(ScanInputs, FileWithoutUsablePoints) {
    std::map<std::string, FakeFile> files;
    files["nan.ply"].points = {{kNaN, kNaN, kNaN}};
    files["ok.ply"].points = {{1, 1, 1}};
    std::vector<SMap> maps;
    Vec3 lo, hi;
    AttributeStats stats;
    EXPECT_EQ(scanInputs({"nan.ply", "ok.ply"}, maps, lo, hi, stats, factoryOf(files)), 1u);
    EXPECT_EQ(maps[0].cells.size(), 0u);
    EXPECT_EQ(lo, (Vec3{1, 1, 1}));
    EXPECT_EQ(hi, (Vec3{1, 1, 1}));
    EXPECT_EQ(meanPointDistance(maps), 2.0f);  // the empty map stays out of the mean
    EXPECT_EQ(rootBoxInputs(maps).size(), 1u);
}

TEST(ScanInputs, ProgressLines) {
    std::map<std::string, FakeFile> files;
    FakeFile& big = files["big.ply"];
    for (int i = 0; i < 300000; ++i) big.points.push_back({i * 0.001, 0, 0});
    std::vector<SMap> maps;
    Vec3 lo, hi;
    AttributeStats stats;
    testing::internal::CaptureStdout();
    uint64_t total = scanInputs({"big.ply"}, maps, lo, hi, stats, factoryOf(files));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(total, 300000u);
    EXPECT_EQ(maps[0].pointCount, 300000u);
    const std::string blanks(38, ' ');
    // The line is erased before the file's log line, then reported at its first
    // point and every 131072 points, and erased again at the end.
    EXPECT_EQ(out.rfind(blanks + "\r", 0), 0u) << out;
    EXPECT_NE(out.find("0.0 M points of 0.3 M scanned\r0.1 M points of 0.3 M scanned\r"
                       "0.3 M points of 0.3 M scanned\r" + blanks + "\r"),
              std::string::npos)
        << out;
}

TEST(ScanInputsDeath, CoordinatesOutOfRange) {
    // The scan runs OpenMP threads, which a plain fork() child cannot use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::map<std::string, FakeFile> files;
    files["far.ply"].points = {{1, 1, 1}, {1e10, 1, 1}};
    files["wide.ply"].points = {{0, 0, 0}, {0, 0, 300000000.0}};
    std::vector<SMap> maps;
    Vec3 lo, hi;
    AttributeStats stats;
    EXPECT_EXIT(scanInputs({"far.ply"}, maps, lo, hi, stats, factoryOf(files)), testing::ExitedWithCode(1),
                "far\\.ply: the point \\{1e\\+10,1,1\\} lies too far from the origin");
    EXPECT_EXIT(scanInputs({"wide.ply"}, maps, lo, hi, stats, factoryOf(files)), testing::ExitedWithCode(1),
                "wide\\.ply: The point cloud's extent of 3e\\+08 units");
}

// Sample files whose random coordinates span about 2^32 units: refused with
// the extent, not looping, overflowing or filling memory.
TEST(ScanInputsDeath, SharedFilesWithGarbageCoordinates) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = std::string(VISTREL_SHARED_DIR) + "/testdata/";
    const char* files[] = {"las/rand1_6.las", "las/pdrf6-1.4.las", "laz/pdrf8-1.4.laz"};
    for (const char* file : files) {
        std::string path = dir + file;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared test data not found: " << path;
        std::vector<SMap> maps;
        Vec3 lo, hi;
        AttributeStats stats;
        EXPECT_EXIT(scanInputs({path}, maps, lo, hi, stats), testing::ExitedWithCode(1),
                    std::string(file) + ": The point cloud's extent of 4\\.29[0-9]*e\\+09 units")
            << file;
    }
}

}  // namespace
