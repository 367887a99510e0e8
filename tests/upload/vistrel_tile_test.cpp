// End-to-end tests of vistrel-tile: synthetic clouds written here and the
// shared sample files go through the whole pipeline, and the datasets are
// read back and checked the way a viewer would use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/upload/dataset_checks.h"

#define STBI_NO_STDIO
#include <stb/stb_image.h>

using namespace testing_dataset;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// kSanitized is true only when AddressSanitizer is detected, through GCC's __SANITIZE_ADDRESS__ or
// Clang's __has_feature; SharedFile uses it to skip inputs above 500000 points.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A ground surface with a mound and a few tree-like clusters: colors follow
// the height, classes 2 (ground), 5 (vegetation) and 6 (building).
std::vector<TestPoint> syntheticCloud(size_t n, uint32_t seed, double x0, double y0) {
    // A fixed seed makes the cloud the same on every run, so the two runs in
    // BatchingChangesNothing and repeated test runs read identical files.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<TestPoint> points;
    points.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        TestPoint p;
        const double u = unit(random), v = unit(random);
        p.x = x0 + 60.0 * u;
        p.y = y0 + 40.0 * v;
        // i % 10 splits the points: kinds 0 to 6 are ground, 7 and 8 vegetation, 9 roof, so 3000
        // points give 2100 ground, 600 vegetation and 300 roof points.
        const int kind = static_cast<int>(i % 10);
        if (kind < 7) {
            // sin(u * 6) lies in [-1, 1], so ground heights stay between 98 and about 102.05 and
            // vary along x only.
            p.z = 100.0 + 2.0 * std::sin(u * 6.0) + 0.05 * unit(random);
            p.cls = 2;
        } else if (kind < 9) {
            // Kind 7 has odd i and kind 8 even i, so i % 2 sends them to two clusters 30 apart, at
            // x0 + 45 and x0 + 15; each is a 4 by 4 square from z 102 to 110.
            const double cx = x0 + 15.0 + 30.0 * (i % 2), cy = y0 + 20.0;
            p.x = cx + 4.0 * (unit(random) - 0.5);
            p.y = cy + 4.0 * (unit(random) - 0.5);
            p.z = 102.0 + 8.0 * unit(random);
            p.cls = 5;
        } else {
            // The roof reuses u and v, so it covers the 5 by 5 square from (x0 + 40, y0 + 5) to
            // (x0 + 45, y0 + 10).
            p.x = x0 + 40.0 + 5.0 * u;
            p.y = y0 + 5.0 + 5.0 * v;
            p.z = 110.0;  // a flat roof
            p.cls = 6;
        }
        // Colors are 16-bit, an 8-bit value times 256. Red follows the truncated height: z 110
        // gives 150 * 256 = 38400, z 98.4 gives int(-1.6) = -1, hence 40 * 256. All values stay
        // within uint16_t.
        p.r = static_cast<uint16_t>(256 * (50 + static_cast<int>(p.z - 100.0) * 10));
        p.g = static_cast<uint16_t>(256 * (100 + (i % 50)));
        p.b = static_cast<uint16_t>(256 * 30);
        // 7919 * i mod 3000 scatters intensities over 100 to 3099 without a random draw.
        p.intensity = static_cast<uint16_t>(100 + (i * 7919) % 3000);
        points.push_back(p);
    }
    return points;
}

struct Cloud {
    std::vector<std::string> files;
    // The positions after quantization, so the content bounds and coverage checks compare against
    // what the tool can actually read.
    std::vector<Vec3> positions;  // as the loaders read them
};

// Two overlapping files with different quantization, so that blocks take
// points from both.
Cloud writeTwoFiles(const std::string& dir, size_t perFile) {
    Cloud cloud;
    const std::string a = dir + "/a.las", b = dir + "/b.las";
    // File a is quantized at 0.001 with offset (1000, 2000, 0), file b at 0.01 with no offset. The
    // second cloud spans x 1030 to 1090 and y 2010 to 2050, so it overlaps the first on x 1030 to
    // 1060 and y 2010 to 2040.
    std::vector<Vec3> pa = writeLas(a, syntheticCloud(perFile, 1, 1000.0, 2000.0), 0.001, {1000, 2000, 0});
    std::vector<Vec3> pb = writeLas(b, syntheticCloud(perFile, 2, 1030.0, 2010.0), 0.01, {0, 0, 0});
    cloud.files = {a, b};
    cloud.positions = pa;
    cloud.positions.insert(cloud.positions.end(), pb.begin(), pb.end());
    return cloud;
}

// EXPECT_DOUBLE_EQ allows only a few ULPs, so the bounds in meta.json must equal the quantized
// extremes, not just come close to them.
void expectVecNear(const nlohmann::json& actual, const Vec3& expected) {
    const Vec3 v = jsonVec(actual);
    EXPECT_DOUBLE_EQ(v.x, expected.x);
    EXPECT_DOUBLE_EQ(v.y, expected.y);
    EXPECT_DOUBLE_EQ(v.z, expected.z);
}

Vec3 minOf(const std::vector<Vec3>& p) {
    // Starting at 1e300 lets the first point replace every axis; an empty list returns the start
    // value unchanged.
    Vec3 m{1e300, 1e300, 1e300};
    for (const Vec3& v : p) m = {std::min(m.x, v.x), std::min(m.y, v.y), std::min(m.z, v.z)};
    return m;
}
Vec3 maxOf(const std::vector<Vec3>& p) {
    Vec3 m{-1e300, -1e300, -1e300};
    for (const Vec3& v : p) m = {std::max(m.x, v.x), std::max(m.y, v.y), std::max(m.z, v.z)};
    return m;
}

// stbi_info_from_memory parses only the header, so the size is checked without decoding the image.
void expectJpeg(const std::string& path, int width, int height) {
    const std::vector<uint8_t> bytes = readBytes(path);
    int w = 0, h = 0, channels = 0;
    ASSERT_TRUE(stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels)) << path;
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
}

// expectCoarseLevels states whether meta.json lists more than one block level. attributes is the
// expected "attributes" array, and the "high" case overrides it because it disables intensity and
// class.
struct SyntheticCase {
    const char* name;
    std::vector<std::string> options;
    size_t perFile;
    bool expectCoarseLevels;
    std::vector<std::string> attributes = {"color", "intensity", "class"};
};

class SyntheticRun : public ::testing::TestWithParam<SyntheticCase> {};

TEST_P(SyntheticRun, DatasetHoldsTheInputAndReadsBack) {
    const SyntheticCase& c = GetParam();
    const std::string dir = freshDir(std::string("tile-") + c.name);
    const Cloud cloud = writeTwoFiles(dir, c.perFile);
    const std::string out = dir + "/dataset";
    std::vector<std::string> args = {"-o", out, "-t", "Titel \xC3\xA4 \xE2\x82\xAC", "-d", "A test cloud", "-a", "Us"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), cloud.files.begin(), cloud.files.end());
    const RunResult run = runTile(args, dir + "/output.txt");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Encoding stats:\n"), std::string::npos);
    // The progress line ends in a carriage return, not a newline, so the search includes the "\r".
    EXPECT_NE(run.output.find("100% processed\r"), std::string::npos);

    const Dataset d = readDataset(out);
    ASSERT_FALSE(d.blocks.empty());
    // The dataset must count every point of both files.
    EXPECT_EQ(d.meta.at("numPoints").get<uint64_t>(), cloud.positions.size());
    expectVecNear(d.meta.at("contentMin"), minOf(cloud.positions));
    expectVecNear(d.meta.at("contentMax"), maxOf(cloud.positions));
    // Classes are listed sorted and once each, although the input mixes them.
    EXPECT_EQ(d.meta.at("classes"), nlohmann::json::array({2, 5, 6}));
    EXPECT_EQ(d.meta.at("title").get<std::string>(), "Titel \xC3\xA4 \xE2\x82\xAC");
    EXPECT_EQ(d.meta.at("description").get<std::string>(), "A test cloud");
    EXPECT_EQ(d.meta.at("attribution").get<std::string>(), "Us");
    EXPECT_EQ(d.meta.at("attributes"), nlohmann::json(c.attributes));
    EXPECT_EQ(d.meta.at("version").get<int>(), 1);
    uint64_t binBytes = 0;
    for (const auto& entry : d.blocks) binBytes += entry.second.binSize;
    // The block files hold the encoded tiles plus 6 header and tag bytes
    // per section at most.
    EXPECT_LE(d.meta.at("compressedSize").get<uint64_t>(), binBytes);
    // Only the cases with a small --block-size are expected to split the cloud into blocks on more
    // than one level.
    EXPECT_EQ(d.meta.at("blockLevels").size() > 1, c.expectCoarseLevels) << d.meta.dump();

    checkStructure(d);
    checkCoverage(d, cloud.positions);
    expectJpeg(out + "/thumbnail.jpg", 1200, 750);
    // Exactly one .log file must exist; its stem must be 10 characters from a to z or 0 to 9, and
    // its text must contain the start line.
    size_t logs = 0;
    for (const auto& item : std::filesystem::directory_iterator(out))
        if (item.path().extension() == ".log") {
            ++logs;
            const std::vector<uint8_t> log = readBytes(item.path().string());
            EXPECT_NE(std::string(log.begin(), log.end()).find("Starting vistrel/1.0.1"), std::string::npos);
            const std::string id = item.path().stem().string();
            EXPECT_EQ(id.size(), 10u);
            EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }));
        }
    EXPECT_EQ(logs, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Clouds, SyntheticRun,
    ::testing::Values(SyntheticCase{"oneblock", {}, 3000, false},
                      SyntheticCase{"blocks", {"--block-size", "0.004", "-v"}, 6000, true},
                      SyntheticCase{"small-tiles", {"-ts", "256", "-q", "low", "-bs", "0.003", "-cm", "stretch"}, 4000, true},
                      SyntheticCase{"high", {"--quality", "high", "-im", "disable", "-clm", "disable"}, 2000, false, {"color"}}),
    [](const ::testing::TestParamInfo<SyntheticCase>& param) {
        // A gtest parameter name may hold only letters, digits and underscores, so "small-tiles"
        // becomes "small_tiles".
        std::string name = param.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// The same input in many small batches (a tiny memory budget) and in one
// batch gives the same blocks, tiles and point counts, and positions that
// agree up to the rounding of centroids summed in another order.
TEST(VistrelTile, BatchingChangesNothing) {
    const std::string dir = freshDir("tile-batching");
    const Cloud cloud = writeTwoFiles(dir, 6000);
    const std::string one = dir + "/one", many = dir + "/many";
    std::vector<std::string> common = {"-bs", "0.003"};
    common.insert(common.end(), cloud.files.begin(), cloud.files.end());
    std::vector<std::string> argsOne = {"-o", one};
    argsOne.insert(argsOne.end(), common.begin(), common.end());
    std::vector<std::string> argsMany = {"-o", many, "--max-mem", "0.00003"};
    argsMany.insert(argsMany.end(), common.begin(), common.end());
    const RunResult a = runTile(argsOne, dir + "/one.txt");
    ASSERT_EQ(a.status, 0) << a.output;
    const RunResult b = runTile(argsMany, dir + "/many.txt");
    ASSERT_EQ(b.status, 0) << b.output;
    EXPECT_NE(b.output.find("Loading batch 3 of"), std::string::npos) << "expected many batches:\n" << b.output;
    EXPECT_NE(a.output.find("Loading batch 1 of 1 "), std::string::npos);

    const Dataset da = readDataset(one), db = readDataset(many);
    ASSERT_EQ(da.blocks.size(), db.blocks.size());
    EXPECT_EQ(da.meta.at("blockLevels"), db.meta.at("blockLevels"));
    EXPECT_EQ(da.meta.at("rootMin"), db.meta.at("rootMin"));
    // Every block of the single-batch run must exist in the other run with the same tile order,
    // point counts and child masks per tile.
    for (const auto& [key, blockA] : da.blocks) {
        auto found = db.blocks.find(key);
        ASSERT_NE(found, db.blocks.end()) << keyText(key);
        const BlockFile& blockB = found->second;
        ASSERT_EQ(blockA.order, blockB.order) << keyText(key);
        for (const TileKey& tileKey : blockA.order) {
            const Tile& ta = blockA.tiles.at(tileKey);
            const Tile& tb = blockB.tiles.at(tileKey);
            EXPECT_EQ(tilePointCount(ta), tilePointCount(tb)) << keyText(tileKey);
            EXPECT_EQ(ta.childMask, tb.childMask) << keyText(tileKey);
            const std::vector<Vec3> pa = worldPoints(da, tileKey, ta), pb = worldPoints(db, tileKey, tb);
            // One cell is the tile's side divided by 2^levels, widened by a relative 1e-6. Each
            // point of run A must have a point of run B within one cell on every axis; the search
            // is quadratic per tile.
            const double cell = levelSide(tileKey.level) / std::ldexp(1.0, da.levels) * (1 + 1e-6);
            size_t apart = 0;
            for (const Vec3& p : pa) {
                bool near = false;
                for (const Vec3& q : pb)
                    if (std::fabs(p.x - q.x) <= cell && std::fabs(p.y - q.y) <= cell && std::fabs(p.z - q.z) <= cell) {
                        near = true;
                        break;
                    }
                apart += near ? 0 : 1;
            }
            EXPECT_EQ(apart, 0u) << keyText(tileKey);
        }
    }
}

// Each case gives the command line, with "@" standing for a valid input file, and the text the
// output must contain.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for a valid input file
    const char* message;
};

TEST(VistrelTile, RefusesBadCommandLinesAndInputsCleanly) {
    const std::string dir = freshDir("tile-refusals");
    const std::string input = dir + "/in.las";
    writeLas(input, syntheticCloud(500, 3, 0, 0));
    // Random coordinates across the whole 32-bit range of a LAS record.
    std::vector<TestPoint> wide = syntheticCloud(100, 4, 0, 0);
    // At scale 1.0 these x values sit near the ends of the 32-bit integer range, making the extent
    // about 4e9, which the "extent" case expects to be refused as too large.
    wide[0].x = -2.0e9;
    wide[1].x = 2.0e9;
    const std::string wideFile = dir + "/wide.las";
    writeLas(wideFile, wide, 1.0);
    const std::string busy = dir + "/busy";
    std::filesystem::create_directories(busy);
    // One file is enough to make the directory non-empty for the "busy output" case.
    std::ofstream(busy + "/x.txt") << "x";

    const RefusalCase cases[] = {
        {"no input", {"-o", dir + "/o1"}, "Error parsing command line. Run \"vistrel-tile --help\" for help."},
        {"unknown option", {"--bogus", "@"}, "'--bogus' is not a valid argument."},
        {"missing value", {"@", "-t"}, "Missing argument."},
        {"block size", {"-bs", "0", "@"}, "'--block-size' must be greater than 0 and at most 2147."},
        {"memory", {"-mm", "-1", "@"}, "'--max-mem' must be greater than 0 and at most 1048576."},
        {"percentile", {"-pc", "100.5", "@"}, "'--percentile' must be between 0 and 100."},
        {"tile size", {"-ts", "300", dir + "/missing.las"}, "Tile size must be 256 or 512."},
        {"quality", {"-q", "High", "@"}, "Quality must be one of: low, medium, high"},
        {"mode", {"-cm", "bright", "@"}, "Invalid attribute mode: bright"},
        {"utf8 title", {"-t", "bad \xC3(", "@"}, "--title"},
        {"utf8 attribution", {"-a", "\xFF", "@"}, "--attribution"},
        {"busy output", {"-o", busy, "@"}, "the output directory is not empty"},
        {"extent", {wideFile}, "is too large"},
        {"unknown format", {dir + "/cloud.xyz"}, "unknown point cloud extension"},
    };
    // Cases without "-o" get out0, out1 and so on in order, so out0 belongs to "unknown option",
    // the first such case, which the final check inspects.
    int n = 0;
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        bool hasOutput = false;
        for (const std::string& arg : c.args) {
            args.push_back(arg == "@" ? input : arg);
            hasOutput = hasOutput || arg == "-o";
        }
        // The output option goes in front of the other arguments; the "missing value" case relies
        // on "-t" staying last.
        if (!hasOutput) args.insert(args.begin(), {"-o", dir + "/out" + std::to_string(n++)});
        const RunResult run = runTile(args, dir + "/refusal.txt");
        // Every refusal must exit with status 1 and print the expected text, not crash.
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    // A refused file does not leave a dataset behind that claims success.
    EXPECT_FALSE(std::filesystem::exists(dir + "/out0/meta.json"));
}

// --- the shared sample files --------------------------------------------

std::vector<std::string> sharedFiles() {
    std::ifstream in(std::string(VISTREL_SHARED_DIR) + "/testdata/manifest.json");
    if (!in) return {"(none)"};
    const nlohmann::json manifest = nlohmann::json::parse(in);
    std::vector<std::string> files;
    // The keys of "files" are paths relative to testdata, used both as parameters and to build the
    // input path.
    for (const auto& item : manifest.at("files").items()) files.push_back(item.key());
    return files;
}

class SharedFile : public ::testing::TestWithParam<std::string> {};

TEST_P(SharedFile, IsTiledOrRefusedCleanly) {
    const std::string root = std::string(VISTREL_SHARED_DIR) + "/testdata";
    std::ifstream in(root + "/manifest.json");
    if (!in) GTEST_SKIP() << "shared test data not found at " << root;
    const nlohmann::json manifest = nlohmann::json::parse(in);
    const nlohmann::json& entry = manifest.at("files").at(GetParam());
    const nlohmann::json& facts = entry.at("facts");
    const nlohmann::json& expected = entry.at("expected_loader");
    // A file counts as fatal when the manifest records a fatal error, or when numPoints is zero or
    // absent, since value() falls back to 0.
    const bool fatal = !expected.at("fatal").is_null() || expected.value("numPoints", int64_t(0)) == 0;
    if (kSanitized && !fatal && expected.value("numPoints", int64_t(0)) > 500000)
        GTEST_SKIP() << "large file skipped in the sanitizer build";

    std::string name = GetParam();
    // The relative path may contain "/", which would make freshDir create a nested directory.
    std::replace(name.begin(), name.end(), '/', '-');
    const std::string dir = freshDir("shared-" + name);
    const std::string path = root + "/" + GetParam();
    const std::string out = dir + "/dataset";
    const RunResult run = runTile({"-o", out, "-t", "sample", path}, dir + "/output.txt");
    // Status -1 means a crash or timeout, which is never acceptable, not even for fatal inputs.
    ASSERT_NE(run.status, -1) << "crashed or timed out:\n" << run.output;

    // A fatal input without a recorded error must end with the no-points message; otherwise the
    // output must start a line with "F1 ", the path and ": ".
    if (fatal) {
        EXPECT_EQ(run.status, 1) << run.output;
        if (expected.at("fatal").is_null())
            EXPECT_NE(run.output.find("No points found in the input file(s)"), std::string::npos) << run.output;
        else
            EXPECT_NE(run.output.find("F1 " + path + ": "), std::string::npos) << run.output;
        return;
    }
    // The extent of random coordinates, when the reference reader could
    // read the file.
    const bool known = facts.contains("min") && !facts.at("min").is_null();
    double extent = 0;
    if (known) {
        const Vec3 lo = jsonVec(facts.at("min")), hi = jsonVec(facts.at("max"));
        // The largest span of the three axes is compared with 2^kMaxRootLevel, the side of the
        // largest root cube.
        extent = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
    }
    if (extent > std::ldexp(1.0, kMaxRootLevel)) {
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("F1 " + path + ": The point cloud's extent"), std::string::npos) << run.output;
        return;
    }
    if (!known && run.status == 1) {
        // Read by our loader but not by the reference reader: the only
        // acceptable refusal is that of coordinates beyond the octree.
        EXPECT_NE(run.output.find("F1 " + path + ": The point cloud's extent"), std::string::npos) << run.output;
        return;
    }
    ASSERT_EQ(run.status, 0) << run.output;

    const Dataset d = readDataset(out);
    // When the manifest gives points_read, it takes precedence over the header's numPoints.
    const uint64_t points = expected.contains("points_read") ? expected.at("points_read").get<uint64_t>()
                                                             : expected.at("numPoints").get<uint64_t>();
    EXPECT_EQ(d.meta.at("numPoints").get<uint64_t>(), points);
    if (known) {
        const Vec3 lo = jsonVec(facts.at("min")), hi = jsonVec(facts.at("max"));
        const Vec3 cmin = jsonVec(d.meta.at("contentMin")), cmax = jsonVec(d.meta.at("contentMax"));
        for (int a = 0; a < 3; ++a) {
            // The tolerance is 1e-9 times the magnitude of lo on that axis, at least 1e-9;
            // indexing from &lo.x treats x, y and z as an array of three.
            const double scale = std::max(1.0, std::fabs((&lo.x)[a]));
            EXPECT_NEAR((&cmin.x)[a], (&lo.x)[a], 1e-9 * scale);
            EXPECT_NEAR((&cmax.x)[a], (&hi.x)[a], 1e-9 * scale);
        }
        // Point formats 6 to 10 carry 8-bit classes; PLY files none.
        nlohmann::json classes = nlohmann::json::array();
        // classes_8bit takes precedence when present and not null, then classes; without either,
        // an empty array is expected.
        if (facts.contains("classes_8bit") && !facts.at("classes_8bit").is_null())
            classes = facts.at("classes_8bit");
        else if (facts.contains("classes"))
            classes = facts.at("classes");
        EXPECT_EQ(d.meta.at("classes"), classes);
    }
    checkStructure(d);
    expectJpeg(out + "/thumbnail.jpg", 1200, 750);
}

INSTANTIATE_TEST_SUITE_P(Testdata, SharedFile, ::testing::ValuesIn(sharedFiles()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             // Every character that is not a letter or digit becomes "_", so paths
                             // give valid gtest names.
                             std::string name = param.param;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
