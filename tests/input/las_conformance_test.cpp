// Reads every LAS and LAZ sample of the shared test data through createLoader
// and compares with its manifest: the declared count, the color flag, the
// bounds of the scaled coordinates, the set of classes (8-bit for point
// formats 6-10, 5-bit below), the largest color and intensity; files that
// must be refused end the process with the expected message after the path.
// Files holding the same points as LAS and LAZ must agree point for point,
// and so must sequential and chunk-parallel decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "input/laz_loader.h"
#include "input/loader.h"

namespace {

using nlohmann::json;

// Puts a backslash before each regex metacharacter so that a path or a message matches literally
// inside an EXPECT_EXIT pattern.
std::string escapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr(".[]{}()\\*+?^$|", c)) out += '\\';
        out += c;
    }
    return out;
}

struct PointValues {
    double xyz[3];
    int32_t rgb[3];
    int intensity;
    int classification;
    // Coordinates are compared exactly, with no tolerance, so two readings must produce
    // bit-identical doubles.
    bool operator==(const PointValues& o) const {
        return std::equal(xyz, xyz + 3, o.xyz) && std::equal(rgb, rgb + 3, o.rgb) &&
               intensity == o.intensity && classification == o.classification;
    }
};

std::vector<PointValues> readAll(const std::string& path) {
    std::unique_ptr<Loader> loader = createLoader(path);
    std::vector<PointValues> points;
    // numPoints is the loader's declared count and is used here only to reserve space.
    points.reserve(size_t(loader->numPoints));
    while (loader->readPoint()) {
        // Zero-initialized so that rgb stays 0 when the loader has no color, and the comparisons
        // still match.
        PointValues p{};
        loader->getPosition(p.xyz);
        if (loader->hasColor) loader->getColor(p.rgb);
        p.intensity = loader->getIntensity();
        p.classification = loader->getClassification();
        points.push_back(p);
    }
    return points;
}

class LasConformanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shared directory comes from a compile-time macro. A missing manifest skips every
        // test of the fixture instead of failing them.
        root_ = std::string(VISTREL_SHARED_DIR) + "/testdata";
        std::ifstream in(root_ + "/manifest.json");
        if (!in)
            GTEST_SKIP() << "shared test data not found at " << root_
                         << "; skipping the LAS/LAZ conformance test";
        manifest_ = json::parse(in);
    }
    // Restores single-threaded decoding so that a thread count set by one test does not carry into
    // the next.
    void TearDown() override { LAZLoader::setDecodeThreads(1); }

    bool isLas(const json& entry) const {
        // A missing kind yields an empty string, so the entry counts as not LAS.
        std::string kind = entry["facts"].value("kind", "");
        return kind == "las" || kind == "laz";
    }

    std::string root_;
    json manifest_;
};

}  // namespace

TEST_F(LasConformanceTest, ReadableFilesMatchTheirFacts) {
    int checked = 0;
    for (const auto& [name, entry] : manifest_["files"].items()) {
        const json& expected = entry["expected_loader"];
        // Only LAS or LAZ files that must read without a fatal error are checked here.
        if (!isLas(entry) || !expected["fatal"].is_null()) continue;
        SCOPED_TRACE(name);
        const std::string path = root_ + "/" + name;
        const json& facts = entry["facts"];
        // Where the independent reader could not decode the file, the
        // reference library's reading stands in.
        const bool reference = entry.contains("laszip_reference");
        const json& source = reference ? entry["laszip_reference"] : facts;
        const int format = facts["point_format"].get<int>();

        std::unique_ptr<Loader> loader = createLoader(path);
        EXPECT_EQ(loader->numPoints, expected["numPoints"].get<int64_t>());
        EXPECT_EQ(loader->hasColor, expected["hasColor"].get<bool>());
        EXPECT_TRUE(loader->hasIntensity);
        EXPECT_TRUE(loader->hasClassification);
        EXPECT_TRUE(loader->hasBounds);
        double bmin[3], bmax[3];
        loader->getBounds(bmin, bmax);
        for (int i = 0; i < 3; ++i) {
            // The header bounds must equal the manifest values exactly.
            EXPECT_EQ(bmin[i], facts["header_min"][i].get<double>());
            EXPECT_EQ(bmax[i], facts["header_max"][i].get<double>());
        }

        int64_t count = 0;
        // The first point replaces these sentinels. A file with no points keeps them, which is why
        // the extent checks below are skipped for it.
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        int32_t maxRgb[3] = {0, 0, 0};
        int maxIntensity = 0;
        std::set<int> classes;
        while (loader->readPoint()) {
            double xyz[3];
            loader->getPosition(xyz);
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::min(lo[i], xyz[i]);
                hi[i] = std::max(hi[i], xyz[i]);
            }
            if (loader->hasColor) {
                int32_t rgb[3];
                loader->getColor(rgb);
                for (int i = 0; i < 3; ++i) maxRgb[i] = std::max(maxRgb[i], rgb[i]);
            }
            maxIntensity = std::max(maxIntensity, loader->getIntensity());
            classes.insert(loader->getClassification());
            ++count;
        }
        EXPECT_EQ(count, expected["points_read"].get<int64_t>());
        if (count == 0) continue;
        ++checked;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(lo[i], source["min"][i].get<double>()) << "axis " << i;
            EXPECT_EQ(hi[i], source["max"][i].get<double>()) << "axis " << i;
        }
        EXPECT_EQ(maxIntensity, source["max_intensity"].get<int>());
        if (loader->hasColor) {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(maxRgb[i], source["max_rgb"][i].get<int>());
        }
        // Formats 6 and above compare against the 8-bit class set. Older formats use the reference
        // library's 5-bit set when that reading stands in, and the manifest's own set otherwise.
        const char* classKey = format >= 6 ? "classes_8bit" : (reference ? "classes_laszip_5bit" : "classes");
        std::set<int> expectedClasses;
        for (const json& c : source[classKey]) expectedClasses.insert(c.get<int>());
        EXPECT_EQ(classes, expectedClasses);
    }
    // Files with no points do not count toward this floor.
    EXPECT_GE(checked, 55);
}

TEST_F(LasConformanceTest, RefusedFilesEndWithTheExpectedMessage) {
    int refused = 0;
    for (const auto& [name, entry] : manifest_["files"].items()) {
        const json& expected = entry["expected_loader"];
        if (!isLas(entry) || expected["fatal"].is_null()) continue;
        SCOPED_TRACE(name);
        ++refused;
        const std::string path = root_ + "/" + name;
        std::string fatal = expected["fatal"].get<std::string>();
        std::string pattern;
        if (expected.contains("note")) {
            // The reference library's own wording: ours differs after the
            // same prefix, but names the same offending number.
            const std::string prefix = ": error opening file: ";
            // The message must begin with the prefix, and its first run of digits is the number
            // that both wordings must name.
            ASSERT_EQ(fatal.rfind(prefix, 0), 0u);
            std::smatch number;
            ASSERT_TRUE(std::regex_search(fatal, number, std::regex("[0-9]+")));
            // The pattern needs the path and the prefix, then any text, then that number.
            pattern = escapeRegex(path + prefix) + ".*" + number.str();
        } else {
            // Otherwise the exact expected message must follow the path and end the line.
            pattern = escapeRegex(path + fatal) + "\n";
        }
        // The child reads every point and exits with 0 if nothing stops it, which fails the
        // expected exit code of 1.
        EXPECT_EXIT(
            {
                std::unique_ptr<Loader> loader = createLoader(path);
                while (loader->readPoint()) {
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), pattern);
    }
    // An exact count rather than a floor, so every refused entry in the manifest must be reached.
    EXPECT_EQ(refused, 5);
}

TEST_F(LasConformanceTest, LasAndLazCopiesHoldTheSamePoints) {
    int pairs = 0;
    for (const auto& [name, entry] : manifest_["files"].items()) {
        if (!isLas(entry) || !entry.contains("same_points_as")) continue;
        // Pairs are visited only from the LAZ side, so each pair is compared once.
        if (entry["facts"]["kind"] != "laz") continue;
        const std::string partner = entry["same_points_as"].get<std::string>();
        SCOPED_TRACE(name + " vs " + partner);
        std::vector<PointValues> laz = readAll(root_ + "/" + name);
        std::vector<PointValues> las = readAll(root_ + "/" + partner);
        ASSERT_EQ(laz.size(), las.size());
        size_t differing = 0;
        // Counts every mismatch instead of stopping at the first one.
        for (size_t i = 0; i < laz.size(); ++i) differing += !(laz[i] == las[i]);
        EXPECT_EQ(differing, 0u);
        ++pairs;
    }
    EXPECT_GE(pairs, 19);
}

TEST_F(LasConformanceTest, ChunkParallelDecodingGivesTheSamePoints) {
    int files = 0;
    for (const auto& [name, entry] : manifest_["files"].items()) {
        if (!isLas(entry) || entry["facts"]["kind"] != "laz") continue;
        if (!entry["expected_loader"]["fatal"].is_null()) continue;
        // The largest files add run time but no case the others lack.
        if (entry["facts"]["points_declared"].get<int64_t>() > 200000) continue;
        SCOPED_TRACE(name);
        const std::string path = root_ + "/" + name;
        // The same file is decoded with one thread and then with three, and the two point lists
        // must be identical.
        LAZLoader::setDecodeThreads(1);
        std::vector<PointValues> sequential = readAll(path);
        LAZLoader::setDecodeThreads(3);
        std::vector<PointValues> parallel = readAll(path);
        ASSERT_EQ(sequential.size(), parallel.size());
        EXPECT_TRUE(sequential == parallel);
        ++files;
    }
    // Large files and refused files are skipped and do not count toward this floor.
    EXPECT_GE(files, 23);
}
