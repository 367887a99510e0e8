// LAZLoader and createLoader on small files written to a temporary folder:
// the capability flags per point format, counts, scaling, classification
// (8-bit for formats 6-10, 5-bit below), bounds, and every fatal message.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "input/laz_loader.h"
#include "input/loader.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

template <typename T>
void put(Bytes& b, size_t at, T v) {
    // Unlike the header test's put, this one never resizes; lasFile sizes the buffer first, and a
    // write past the end fails the test and returns.
    ASSERT_LE(at + sizeof v, b.size());
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Record length of point formats 0 to 10; lasFile uses 20 bytes for any format above 10.
const uint16_t kFormatSize[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// An uncompressed LAS file of `points` records whose X, Y, Z are the point
// index times 100 and whose classification byte is `classByte`.
Bytes lasFile(uint8_t format, uint32_t points, uint8_t classByte = 2, uint8_t minor = 4) {
    // There are no VLRs, so the point data starts right at the header: byte 375 for 1.4 and 227
    // otherwise.
    uint16_t headerSize = minor >= 4 ? 375 : 227;
    uint16_t length = format <= 10 ? kFormatSize[format] : 20;
    Bytes b(headerSize + size_t(points) * length, 0);
    std::memcpy(b.data(), "LASF", 4);
    b[24] = 1;
    b[25] = minor;
    put<uint16_t>(b, 94, headerSize);
    put<uint32_t>(b, 96, headerSize);
    b[104] = format;
    put<uint16_t>(b, 105, length);
    put<uint32_t>(b, 107, points);
    for (int i = 0; i < 3; ++i) put<double>(b, 131 + 8 * i, 0.01);
    // Max and min pairs for X, Y and Z, so the bounds are X from -1 to 3, Y from -2 to 4 and Z
    // from -3 to 5.
    put<double>(b, 179, 3.0);   // max x
    put<double>(b, 187, -1.0);  // min x
    put<double>(b, 195, 4.0);
    put<double>(b, 203, -2.0);
    put<double>(b, 211, 5.0);
    put<double>(b, 219, -3.0);
    for (uint32_t i = 0; i < points; ++i) {
        size_t at = headerSize + size_t(i) * length;
        for (int k = 0; k < 3; ++k) put<int32_t>(b, at + 4 * k, int32_t(100 * i));
        put<uint16_t>(b, at + 12, uint16_t(1000 + i));
        // From format 6 the class is a whole byte at +16; below that it shares byte +15 with the
        // flags.
        b[at + (format >= 6 ? 16 : 15)] = classByte;
    }
    return b;
}

std::string fatalLine(const std::string& message) {
    std::string out;
    for (char c : message) {
        // Escapes regular expression metacharacters so that paths and messages match literally in
        // death tests; for example, "a.las" becomes "a\.las", and the newline anchors the end of
        // the line.
        if (std::strchr(".[]{}()\\*+?^$|", c)) out += '\\';
        out += c;
    }
    return out + "\n";
}

class LazLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder per process id keeps concurrent test runs apart; TearDown removes it with
        // everything written into it.
        dir_ = fs::temp_directory_path() / ("laz_loader_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const Bytes& bytes) {
        std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        return path;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(LazLoaderTest, FlagsFollowThePointFormat) {
    for (uint8_t format = 0; format <= 10; ++format) {
        SCOPED_TRACE(int(format));
        std::string name = std::to_string(format);
        name += ".las";
        LAZLoader loader(write(name, lasFile(format, 2)));
        // Only formats 2, 3, 5, 7, 8 and 10 carry RGB; all formats carry intensity and
        // classification.
        bool color = format == 2 || format == 3 || format == 5 || format == 7 || format == 8 || format == 10;
        EXPECT_EQ(loader.numPoints, 2);
        EXPECT_EQ(loader.hasColor, color);
        EXPECT_TRUE(loader.hasIntensity);
        EXPECT_TRUE(loader.hasClassification);
        EXPECT_TRUE(loader.hasBounds);
        ASSERT_TRUE(loader.readPoint());
        ASSERT_TRUE(loader.readPoint());
        // The second point's intensity is 1000 + 1.
        EXPECT_EQ(loader.getIntensity(), 1001);
        EXPECT_FALSE(loader.readPoint());
        // A second read after the end must still return false rather than fail.
        EXPECT_FALSE(loader.readPoint());
    }
}

TEST_F(LazLoaderTest, PositionsAreScaledAndOffset) {
    Bytes b = lasFile(3, 1);
    put<double>(b, 131, 0.01);
    put<double>(b, 155, 1000.0);
    // Offset 375 is the first record's X in a 1.4 file, so X becomes 12345 × 0.01 + 1000 =
    // 1123.45.
    put<int32_t>(b, 375, 12345);
    LAZLoader loader(write("scaled.las", b));
    ASSERT_TRUE(loader.readPoint());
    double xyz[3];
    loader.getPosition(xyz);
    EXPECT_NEAR(xyz[0], 1123.45, 1e-9);
    // Compared exactly against the same double expression, so the loader must scale first and then
    // add the offset.
    EXPECT_EQ(xyz[0], 12345 * 0.01 + 1000.0);
    double lo[3], hi[3];
    loader.getBounds(lo, hi);
    EXPECT_EQ(lo[0], -1.0);
    EXPECT_EQ(lo[2], -3.0);
    EXPECT_EQ(hi[1], 4.0);
}

TEST_F(LazLoaderTest, ClassificationIsFiveBitsBelowFormatSixAndEightBitsFrom) {
    struct Case {
        uint8_t format;
        uint8_t classByte;
        int expected;
    };
    // Formats 0-5 share the byte with the synthetic/key-point/withheld flags;
    // formats 6-10 have a whole byte, classes above 31 included.
    for (Case c : {Case{3, 0xE0 | 7, 7}, Case{1, 31, 31}, Case{6, 65, 65}, Case{7, 200, 200}, Case{8, 255, 255},
                   Case{10, 17, 17}}) {
        SCOPED_TRACE(int(c.format));
        LAZLoader loader(write("class.las", lasFile(c.format, 1, c.classByte)));
        ASSERT_TRUE(loader.readPoint());
        EXPECT_EQ(loader.getClassification(), c.expected);
    }
}

TEST_F(LazLoaderTest, CountsComeFromTheExtendedFieldWhenTheLegacyOneIsZero) {
    Bytes b = lasFile(6, 0);
    put<uint64_t>(b, 247, 5000000000ull);
    LAZLoader loader(write("huge.las", b));
    EXPECT_EQ(loader.numPoints, 5000000000ll);

    // A 1.2 file with zero points: the count is 0 and the first read already returns false.
    LAZLoader empty(write("empty.las", lasFile(3, 0, 2, 2)));
    EXPECT_EQ(empty.numPoints, 0);
    EXPECT_FALSE(empty.readPoint());
}

TEST_F(LazLoaderTest, FailuresAreFatalWithThePath) {
    std::string missing = (dir_ / "missing.las").string();
    EXPECT_EXIT(LAZLoader loader(missing), ::testing::ExitedWithCode(1),
                fatalLine(missing + ": error opening file: No such file or directory"));

    Bytes bad = lasFile(3, 1);
    bad[0] = 'X';
    std::string badPath = write("bad.las", bad);
    EXPECT_EXIT(LAZLoader loader(badPath), ::testing::ExitedWithCode(1),
                fatalLine(badPath + ": error opening file: not a LAS file (the file does not start with LASF)"));

    // Format 11 is outside the table, so its records are 20 bytes and only the loader's format
    // check can refuse it.
    std::string unknown = write("format11.las", lasFile(11, 1));
    EXPECT_EXIT(LAZLoader loader(unknown), ::testing::ExitedWithCode(1), fatalLine(unknown + ": unknown point format"));

    Bytes cut = lasFile(3, 3);
    // Cutting 10 bytes leaves the third record incomplete, so reading ends fatally at zero-based
    // point 2.
    cut.resize(cut.size() - 10);
    std::string cutPath = write("cut.las", cut);
    EXPECT_EXIT(
        {
            LAZLoader loader(cutPath);
            while (loader.readPoint()) {
            }
        },
        ::testing::ExitedWithCode(1), fatalLine(cutPath + ": failed reading point 2"));
}

TEST_F(LazLoaderTest, TruncatedLazFailsAtTheFirstMissingPoint) {
    std::string sample = std::string(VISTREL_SHARED_DIR) + "/testdata/laz/autzen_trim.laz";
    std::ifstream in(sample, std::ios::binary);
    if (!in) GTEST_SKIP() << "shared test data not found; skipping";
    Bytes full((std::istreambuf_iterator<char>(in)), {});
    // Cut inside the last chunk (points 100,000 to 109,999; the chunk table
    // behind it is small): the first two chunks are read, the table is lost
    // with the tail, and reading fails inside the last chunk.
    full.resize(full.size() - 20000);
    std::string path = write("cut.laz", full);
    std::string pattern = fatalLine(path + ": failed reading point ");
    // The newline is removed so that a regex for the point index can follow, matching points
    // 100000 to 109999 in the last chunk.
    pattern.pop_back();
    EXPECT_EXIT(
        {
            LAZLoader loader(path);
            while (loader.readPoint()) {
            }
        },
        ::testing::ExitedWithCode(1), pattern + "10[0-9]{4}\n");
}

TEST_F(LazLoaderTest, CreateLoaderPicksTheReaderByExactExtension) {
    std::string las = write("a.b.las", lasFile(3, 1));
    // Only the last extension counts, so "a.b.las" is read as LAS.
    EXPECT_EQ(createLoader(las)->numPoints, 1);
    // A .laz file holding uncompressed LAS data is still accepted, because the reader takes the
    // format from the header.
    std::string laz = write("c.laz", lasFile(3, 2));
    EXPECT_EQ(createLoader(laz)->numPoints, 2);
    std::string ply = write("a.b.ply", Bytes{});
    {
        // write() only created the empty file; this replaces it with a one-vertex ASCII PLY.
        std::ofstream out(ply);
        out << "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
               "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
               "end_header\n1 2 3 4 5 6\n";
    }
    std::unique_ptr<Loader> plyLoader = createLoader(ply);
    EXPECT_EQ(plyLoader->numPoints, 1);
    // A PLY file has no header bounds, unlike LAS.
    EXPECT_FALSE(plyLoader->hasBounds);

    const std::string unsupported = ": unknown point cloud extension. Only .las, .laz and .ply are currently supported.";
    // Matching is case-sensitive, a bare ".las" and names without an extension are refused, and
    // all of these get the same message.
    for (const char* name : {"cloud.LAZ", "cloud.Las", "scan.E57", ".las", "noextension", "folder/"}) {
        SCOPED_TRACE(name);
        std::string path = (dir_ / name).string();
        EXPECT_EXIT(createLoader(path), ::testing::ExitedWithCode(1), fatalLine(path + unsupported));
    }
    // Lower-case .e57 gets its own message instead of the generic one.
    EXPECT_EXIT(createLoader((dir_ / "scan.e57").string()), ::testing::ExitedWithCode(1),
                fatalLine("Sorry, the Windows version does not support E57 yet."));
}
