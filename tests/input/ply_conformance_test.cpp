// Reads every PLY sample of the shared test data and compares with the facts
// of its manifest: readable files give the declared count, the bounds and the
// largest color; the others fail with the expected message after the path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "input/ply_loader.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Prefixes each regular-expression metacharacter with a backslash so the expected fatal line
// matches literally in EXPECT_EXIT; for example "a.ply" becomes "a\.ply", where a bare dot would
// match any character.
std::string escapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr(".[]{}()\\*+?^$|", c)) out += '\\';
        out += c;
    }
    return out;
}

class PlyConformanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // VISTREL_SHARED_DIR comes from the build; the manifest and every sample it names are
        // looked up under its testdata folder.
        root_ = std::string(VISTREL_SHARED_DIR) + "/testdata";
        std::ifstream in(root_ + "/manifest.json");
        // A missing manifest skips the test instead of failing it, and skipping in SetUp keeps the
        // test body from running on an unparsed manifest.
        if (!in)
            GTEST_SKIP() << "shared test data not found at " << root_
                         << "; skipping the PLY conformance test";
        manifest_ = json::parse(in);
    }

    std::string root_;
    json manifest_;
};

}  // namespace

TEST_F(PlyConformanceTest, EverySampleReadsAsItsManifestSays) {
    int readable = 0, refused = 0;
    for (const auto& [name, entry] : manifest_["files"].items()) {
        // Entries whose facts name another kind are ignored, so only PLY samples count toward the
        // totals checked at the end.
        if (entry["facts"].value("kind", "") != "ply") continue;
        SCOPED_TRACE(name);
        const std::string path = root_ + "/" + name;
        const json& expected = entry["expected_loader"];

        std::string error;
        std::unique_ptr<PLYLoader> loader = PLYLoader::open(path, &error);
        int64_t count = 0;
        // Sentinels far outside any coordinate make the first point replace both bounds; INT32_MIN
        // does the same for each color channel.
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        int32_t maxRgb[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
        if (loader) {
            EXPECT_EQ(loader->numPoints, expected["numPoints"].get<int64_t>());
            EXPECT_EQ(loader->hasColor, expected["hasColor"].get<bool>());
            PLYLoader::Step step;
            while ((step = loader->next()) == PLYLoader::Step::Point) {
                double xyz[3];
                int32_t rgb[3];
                loader->getPosition(xyz);
                loader->getColor(rgb);
                for (int i = 0; i < 3; ++i) {
                    lo[i] = std::min(lo[i], xyz[i]);
                    hi[i] = std::max(hi[i], xyz[i]);
                    maxRgb[i] = std::max(maxRgb[i], rgb[i]);
                }
                ++count;
            }
            // A failure while reading points lands in error, so it is compared exactly like a
            // header failure reported by open.
            if (step == PLYLoader::Step::Error) error = loader->error();
        }

        // A null fatal entry marks a file that must read; any other value is the message expected
        // after the path.
        if (expected["fatal"].is_null()) {
            ++readable;
            EXPECT_EQ(error, "");
            const json& facts = entry["facts"];
            EXPECT_EQ(count, facts["vertices_read"].get<int64_t>());
            for (int i = 0; i < 3; ++i) {
                // Bounds are compared exactly, so the manifest must hold the exact values the
                // loader produces.
                EXPECT_EQ(lo[i], facts["min"][i].get<double>()) << "axis " << i;
                EXPECT_EQ(hi[i], facts["max"][i].get<double>()) << "axis " << i;
                EXPECT_EQ(maxRgb[i], facts["max_rgb"][i].get<int32_t>()) << "channel " << i;
            }
        } else {
            ++refused;
            const std::string message = path + expected["fatal"].get<std::string>();
            EXPECT_EQ(error, message);
            // The same file through the fatal path: the process ends with it.
            EXPECT_EXIT(
                {
                    PLYLoader fatal(path);
                    while (fatal.readPoint()) {
                    }
                },
                ::testing::ExitedWithCode(1), "F1 " + escapeRegex(message) + "\n");
        }
    }
    // Both totals must be positive, so a manifest with no readable or no refused PLY sample cannot
    // pass without exercising that path.
    EXPECT_GT(readable, 0);
    EXPECT_GT(refused, 0);
    std::printf("PLY samples: %d readable, %d refused\n", readable, refused);
}
