/*
 * Unit tests for PLYLoader that write small PLY files into a fresh temporary folder per test and
 * read them back. The loader has two ways in: open plus next returns a null loader or a Step and
 * leaves the message in a string, while the constructor plus readPoint ends the process with code
 * 1 and an "F1 " line on failure. Most fault tests feed one file to both and demand the same
 * path-prefixed message. The header, put and putValue helpers build the bytes, and readAll and
 * failure drive the non-fatal path.
 */
#include "input/ply_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Expected results for colors beyond the 32-bit range: positive overflow gives kIntMax, negative
// overflow and negative infinity give kIntMin.
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();

// Escapes a literal text for a POSIX extended regular expression.
std::string escapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A temporary path such as "/tmp/x/a.ply" becomes "/tmp/x/a\.ply", so dots and the
        // parentheses in some messages match only themselves.
        if (std::strchr(".[]{}()\\*+?^$|", c)) out += '\\';
        out += c;
    }
    return out;
}

// The logger's fatal line for a message: "F1 " + message + newline.
std::string fatalLine(const std::string& message) { return "F1 " + escapeRegex(message) + "\n"; }

// One header property; the order of a vector of these is the order of the values in every record.
struct Property {
    std::string type;
    std::string name;
};

// A vertex header with the given format and properties and no other element.
std::string header(const std::string& format, int64_t count, const std::vector<Property>& props) {
    // Only one element, named vertex, is declared, and the version word is always 1.0.
    std::string text = "ply\nformat " + format + " 1.0\nelement vertex " + std::to_string(count) + "\n";
    for (const Property& p : props) text += "property " + p.type + " " + p.name + "\n";
    return text + "end_header\n";
}

template <typename T>
void put(std::string& out, T value) {
    // The width of T sets the byte count: put(out, 1.0f) appends four bytes, put(out, 0.5) eight.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // the test hosts are little-endian
    out.append(bytes, sizeof(T));
}

// Appends one value as the binary encoding of a PLY type.
void putValue(std::string& out, const std::string& type, double v) {
    // Each branch casts to the named type before writing, so the value must fit it; an unknown
    // word records a failure and writes nothing, which leaves the record short.
    if (type == "char")
        put(out, int8_t(v));
    else if (type == "uchar")
        put(out, uint8_t(v));
    else if (type == "short")
        put(out, int16_t(v));
    else if (type == "ushort")
        put(out, uint16_t(v));
    else if (type == "int")
        put(out, int32_t(v));
    else if (type == "uint")
        put(out, uint32_t(v));
    else if (type == "float")
        put(out, float(v));
    else if (type == "double")
        put(out, v);
    else
        ADD_FAILURE() << "bad type " << type;
}

class PlyLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the test name so concurrent test processes and
        // different tests do not share files; removing it first clears leftovers of an interrupted
        // run.
        dir_ = fs::temp_directory_path() / ("vistrel_ply_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Removes the folder and every file the test wrote in it.
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = (dir_ / name).string();
        // Binary mode keeps NUL bytes and line ends unchanged; the stream closes when write
        // returns, so the caller sees the complete file, and a reused name is truncated.
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        return path;
    }

    fs::path dir_;
};

struct Point {
    double x, y, z;
    int32_t r, g, b;
};

// Reads every point through the non-fatal entry points; fails the test on
// any error.
std::vector<Point> readAll(const std::string& path) {
    std::string error;
    std::unique_ptr<PLYLoader> loader = PLYLoader::open(path, &error);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a vector; a
    // null loader gives an empty result after the recorded failure.
    EXPECT_TRUE(loader) << error;
    std::vector<Point> points;
    if (!loader) return points;
    PLYLoader::Step step;
    while ((step = loader->next()) == PLYLoader::Step::Point) {
        Point p;
        double xyz[3];
        int32_t rgb[3];
        loader->getPosition(xyz);
        loader->getColor(rgb);
        p = {xyz[0], xyz[1], xyz[2], rgb[0], rgb[1], rgb[2]};
        points.push_back(p);
    }
    // The loop ends on End or Error; requiring End turns any point error into a failure that shows
    // the loader's message.
    EXPECT_EQ(step, PLYLoader::Step::End) << loader->error();
    // The number of points delivered must equal the count declared in the header.
    EXPECT_EQ(int64_t(points.size()), loader->numPoints);
    return points;
}

// The message a file fails with, from the constructor or from a point; empty
// when every point reads.
std::string failure(const std::string& path) {
    std::string error;
    std::unique_ptr<PLYLoader> loader = PLYLoader::open(path, &error);
    // A header fault is reported by open itself; otherwise points are read until End or Error, and
    // only Error yields a message.
    if (!loader) return error;
    PLYLoader::Step step;
    while ((step = loader->next()) == PLYLoader::Step::Point) {
    }
    return step == PLYLoader::Step::Error ? loader->error() : std::string();
}

}  // namespace

// Header faults end the process from the constructor with the exact message.
TEST_F(PlyLoaderTest, HeaderFaultsAreFatalWithTheirMessage) {
    const std::string xyzrgb =
        "property float x\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;  // after the path
    };
    // In binary_truncated each record is 3 × 4 + 3 = 15 bytes and 37 data bytes hold two records,
    // so point 3 is missing; in binary_huge_count 150 bytes hold 10 records, so point 11 is the
    // first missing. Both, like ascii_huge_count and ascii_no_data, must be refused by open before
    // any point is requested.
    const std::vector<Case> cases = {
        {"empty", "", ": invalid PLY file."},
        {"blank_first_line", "\nply\n", ": invalid PLY file."},
        {"first_line_two_words", "ply 1\nend_header\n", ": invalid PLY file."},
        {"first_line_uppercase", "PLY\nend_header\n", ": invalid PLY file."},
        {"cr_only_header", "ply\rformat ascii 1.0\rend_header\r", ": invalid PLY file."},
        {"empty_header_line", "ply\nformat ascii 1.0\n\nend_header\n", ": invalid PLY header"},
        {"tab_separated_line", "ply\nformat\tascii 1.0\nend_header\n", ": invalid PLY header"},
        {"short_element_line", "ply\nelement vertex\nend_header\n", ": invalid PLY header"},
        {"big_endian", "ply\nformat binary_big_endian 1.0\n" + xyzrgb + "end_header\n",
         ": PLY format must be 'ascii' or 'binary_little_endian'."},
        {"count_not_a_number", "ply\nformat ascii 1.0\nelement vertex many\n",
         ": error reading the number of points."},
        {"count_negative", "ply\nformat ascii 1.0\nelement vertex -5\n",
         ": error reading the number of points."},
        {"count_overflow", "ply\nformat ascii 1.0\nelement vertex 99999999999999999999\n",
         ": error reading the number of points."},
        {"faces",
         "ply\nformat ascii 1.0\nelement vertex 0\n" + xyzrgb +
             "element face 12\nproperty list uchar int vertex_indices\nend_header\n",
         ": PLY must contain points only."},
        {"sized_type_word", "ply\nformat ascii 1.0\nelement vertex 0\nproperty float32 x\n",
         ": unknown property type: float32"},
        {"unknown_type_word", "ply\nformat ascii 1.0\nproperty int8 q\n", ": unknown property type: int8"},
        {"no_vertex", "ply\nformat ascii 1.0\nend_header\n", ": property x not found."},
        {"no_blue",
         "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
         "property float z\nproperty uchar red\nproperty uchar green\nend_header\n",
         ": property blue not found."},
        // The declared count must fit in the file.
        {"binary_truncated",
         "ply\nformat binary_little_endian 1.0\nelement vertex 3\n" + xyzrgb + "end_header\n" +
             std::string(15 * 2 + 7, '\0'),
         ": unexpected EOF when reading point 3"},
        {"binary_huge_count",
         "ply\nformat binary_little_endian 1.0\nelement vertex 1000000000000000\n" + xyzrgb + "end_header\n" +
             std::string(150, '\0'),
         ": unexpected EOF when reading point 11"},
        {"ascii_huge_count",
         "ply\nformat ascii 1.0\nelement vertex 1000000000000000\n" + xyzrgb + "end_header\n1 2 3 4 5 6\n",
         ": the header declares 1000000000000000 points, more than the file can hold."},
        {"ascii_no_data", "ply\nformat ascii 1.0\nelement vertex 2\n" + xyzrgb + "end_header\n",
         ": unexpected EOF when reading point 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file named after it, so the death-test child reads the same bytes
        // as the parent.
        std::string path = write(std::string(c.name) + ".ply", c.bytes);
        std::string error;
        EXPECT_EQ(PLYLoader::open(path, &error), nullptr);
        // Every message begins with the path exactly as it was passed to the loader.
        EXPECT_EQ(error, path + c.message);
        // EXPECT_EXIT runs the construction in a child process and matches the pattern against its
        // standard error, so the fatal constructor cannot end the test run itself.
        EXPECT_EXIT(PLYLoader loader(path), ::testing::ExitedWithCode(1), fatalLine(path + c.message));
    }
}

TEST_F(PlyLoaderTest, UnreadableFileIsFatal) {
    // A missing file and a directory must both fail with the same message.
    for (const std::string& path : {(dir_ / "absent.ply").string(), dir_.string()}) {
        SCOPED_TRACE(path);
        EXPECT_EXIT(PLYLoader loader(path), ::testing::ExitedWithCode(1),
                    fatalLine(path + ": error reading file."));
    }
}

// Faults found while reading points end the process from readPoint.
TEST_F(PlyLoaderTest, PointFaultsAreFatalWithTheirNumber) {
    const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // ascii_five_words has five words where six are declared, followed by a line of spaces;
    // ascii_missing_place lacks blue on its second line, so point 2 fails; ascii_truncated
    // declares three points but has two lines. The binary cases declare red as int or x as uint,
    // with 18 and 15 data bytes holding exactly one record, and both fail with unknown type.
    const std::vector<Case> cases = {
        {"ascii_five_words",
         "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz +
             "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
             "1 2 3 4 5\n              \n",
         ": error parsing point 1"},
        {"ascii_missing_place",
         "ply\nformat ascii 1.0\nelement vertex 2\n" + xyz +
             "property float nx\nproperty float ny\nproperty float nz\n"
             "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
             "1 2 3 0 0 1 7 8 9\n1 2 3 0 0 1 7 8\n",
         ": error parsing point 2"},
        {"ascii_truncated",
         "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz +
             "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
             "1.5 2.5 3.5 10 20 30\n1.5 2.5 3.5 10 20 30\n",
         ": unexpected EOF when reading point 3"},
        {"binary_int_red",
         header("binary_little_endian", 1,
                {{"float", "x"},
                 {"float", "y"},
                 {"float", "z"},
                 {"int", "red"},
                 {"uchar", "green"},
                 {"uchar", "blue"}}) +
             std::string(18, '\0'),
         ": unknown type"},
        {"binary_uint_x",
         header("binary_little_endian", 1,
                {{"uint", "x"},
                 {"float", "y"},
                 {"float", "z"},
                 {"uchar", "red"},
                 {"uchar", "green"},
                 {"uchar", "blue"}}) +
             std::string(15, '\0'),
         ": unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write(std::string(c.name) + ".ply", c.bytes);
        // failure accepts the message from either open or next, so a case may be caught in the
        // header or at a point.
        EXPECT_EQ(failure(path), path + c.message);
        EXPECT_EXIT(
            {
                PLYLoader loader(path);
                while (loader.readPoint()) {
                }
            },
            ::testing::ExitedWithCode(1), fatalLine(path + c.message));
    }
}

// Three sample values that the type holds exactly, including its extremes.
std::vector<double> samples(const std::string& type) {
    // Extremes of the integer types, plus float values that are exact binary fractions so the
    // float encoding returns them unchanged.
    if (type == "char") return {-128, 0, 127};
    if (type == "uchar") return {0, 255, 17};
    if (type == "short") return {-32768, 0, 32767};
    if (type == "ushort") return {0, 65535, 1000};
    if (type == "float") return {1.5, -2.25, 100.125};
    // Any other type word falls back to these double values; 0.1 is not exact in binary, but
    // printing with %.17g reproduces the same double when read back.
    return {0.1, -12345.75, 123456789.5};  // double
}

// Every readable type for coordinates and colors, in both encodings, with
// extra properties around the required ones.
TEST_F(PlyLoaderTest, RoundTripsEveryTypeInBothEncodings) {
    // int and uint are left out because the loader refuses them for coordinates and colors in
    // binary files with unknown type.
    const char* const types[] = {"char", "uchar", "short", "ushort", "float", "double"};
    for (const char* coordType : types) {
        for (const char* colorType : types) {
            for (bool ascii : {false, true}) {
                SCOPED_TRACE(std::string(coordType) + "/" + colorType + (ascii ? " ascii" : " binary"));
                // Filler properties before, between and after the required ones make the loader
                // find coordinates and colors by name and skip the bytes or words of the others.
                std::vector<Property> props = {{"uchar", "flags"},   {coordType, "x"},    {coordType, "y"},
                                               {coordType, "z"},     {"int", "extra"},    {colorType, "red"},
                                               {colorType, "green"}, {colorType, "blue"}, {"double", "tail"}};
                const std::vector<double> c = samples(coordType);
                const std::vector<double> k = samples(colorType);
                std::string bytes = header(ascii ? "ascii" : "binary_little_endian", 3, props);
                for (int i = 0; i < 3; ++i) {
                    // Point i takes the samples rotated by i, so each axis and channel sees all
                    // three values; for char coordinates point 1 is x 0, y 127, z -128. The
                    // fillers are 9, -1 and 0.5.
                    std::vector<double> values = {9,  c[i], c[(i + 1) % 3], c[(i + 2) % 3],
                                                  -1, k[i], k[(i + 1) % 3], k[(i + 2) % 3],
                                                  0.5};
                    for (size_t j = 0; j < props.size(); ++j) {
                        if (ascii) {
                            char word[64];
                            std::snprintf(word, sizeof word, "%.17g", values[j]);
                            // Words are separated by single spaces, with none before the first.
                            bytes += std::string(j ? " " : "") + word;
                        } else {
                            putValue(bytes, props[j].type, values[j]);
                        }
                    }
                    if (ascii) bytes += "\n";
                }
                // Bytes after the third record must be ignored, since reading stops at the
                // declared count.
                bytes += "trailing data that is never read";
                std::vector<Point> points = readAll(write("round.ply", bytes));
                ASSERT_EQ(points.size(), 3u);
                for (int i = 0; i < 3; ++i) {
                    EXPECT_EQ(points[i].x, c[i]);
                    EXPECT_EQ(points[i].y, c[(i + 1) % 3]);
                    EXPECT_EQ(points[i].z, c[(i + 2) % 3]);
                    // Colors keep the integer part, truncated toward zero.
                    EXPECT_EQ(points[i].r, int32_t(std::trunc(k[i])));
                    EXPECT_EQ(points[i].g, int32_t(std::trunc(k[(i + 1) % 3])));
                    EXPECT_EQ(points[i].b, int32_t(std::trunc(k[(i + 2) % 3])));
                }
            }
        }
    }
}

TEST_F(PlyLoaderTest, HeaderLayoutAndFixedAnswers) {
    std::string path = write("normals.ply", header("binary_little_endian", 0,
                                                   {{"float", "x"},
                                                    {"float", "y"},
                                                    {"float", "z"},
                                                    {"float", "nx"},
                                                    {"float", "ny"},
                                                    {"float", "nz"},
                                                    {"uchar", "red"},
                                                    {"uchar", "green"},
                                                    {"uchar", "blue"}}));
    PLYLoader loader(path);
    EXPECT_FALSE(loader.isAscii());
    // With six 4-byte floats followed by three bytes, 24 is the byte offset of red and 27 the size
    // of one record.
    EXPECT_EQ(loader.place(3), 24);
    EXPECT_EQ(loader.recordSize(), 27);
    EXPECT_EQ(loader.numPoints, 0);
    EXPECT_TRUE(loader.hasColor);
    EXPECT_FALSE(loader.hasIntensity);
    EXPECT_FALSE(loader.hasClassification);
    EXPECT_FALSE(loader.hasBounds);
    // Preset to 1 so the checks prove that getBounds writes zeros when the file has no bounds.
    double lo[3] = {1, 1, 1}, hi[3] = {1, 1, 1};
    loader.getBounds(lo, hi);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lo[i], 0.0);
        EXPECT_EQ(hi[i], 0.0);
    }
    EXPECT_EQ(loader.getIntensity(), 0);
    EXPECT_EQ(loader.getClassification(), 0);
    // With zero points readPoint returns false at once, and again on a second call, without ending
    // the process.
    EXPECT_FALSE(loader.readPoint());
    EXPECT_FALSE(loader.readPoint());
}

// Header forms that must be accepted: empty elements with list properties,
// CR LF lines, counts with trailing letters, comments, unknown keywords,
// redeclared properties, and a header that ends at the end of the file.
TEST_F(PlyLoaderTest, AcceptsLenientHeaders) {
    // Lines end in CR LF; a tab inside a comment line is accepted although a tab between header
    // words is not, and the count 2xyz reads as 2. The face element is accepted because it
    // declares 0 items, unlike the faces case with 12. The second record has leading, repeated and
    // trailing spaces.
    std::string crlf =
        "ply\r\nformat ascii 1.0\r\ncomment a\tcomment\r\nobj_info made by hand\r\nelement vertex 2xyz\r\n"
        "property float x\r\nproperty float y\r\nproperty float z\r\nproperty float red\r\n"
        "property uchar red\r\nproperty uchar green\r\nproperty uchar blue\r\n"
        "element face 0\r\nproperty list uchar int vertex_indices\r\nend_header\r\n"
        "1 2 3 0.5 4 5 6\r\n  7   8 9 1 10 11 12  \r\n";
    std::vector<Point> points = readAll(write("crlf.ply", crlf));
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].x, 1.0);
    EXPECT_EQ(points[0].r, 4);  // the later red declaration wins: word 4
    EXPECT_EQ(points[1].z, 9.0);
    EXPECT_EQ(points[1].b, 12);

    // Without end_header and a final newline the header still ends at the end of the file, and
    // zero points read cleanly.
    std::string noEnd =
        "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue";
    EXPECT_TRUE(readAll(write("no_end.ply", noEnd)).empty());
}

// ASCII colors take the leading integer part; binary colors are not scaled.
TEST_F(PlyLoaderTest, ColorsAreReadAsStored) {
    // Word by word: 1e2 reads 100, abc reads 0, and the colors 200.7 and -3.9 keep 200 and -3,
    // truncated toward zero.
    std::string ascii = header("ascii", 1,
                               {{"float", "x"},
                                {"float", "y"},
                                {"float", "z"},
                                {"float", "red"},
                                {"float", "green"},
                                {"float", "blue"}}) +
                        "1e2 -0x10 abc 200.7 -3.9 \t7x\n";
    std::vector<Point> a = readAll(write("ascii.ply", ascii));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].x, 100.0);
    EXPECT_EQ(a[0].y, -16.0);  // C text conversion reads hexadecimal too
    EXPECT_EQ(a[0].z, 0.0);    // not a number
    EXPECT_EQ(a[0].r, 200);
    EXPECT_EQ(a[0].g, -3);
    EXPECT_EQ(a[0].b, 7);  // a tab belongs to the word; C conversion skips it

    // A ushort 65535 stays 65535, a float 0.8 gives 0 rather than being scaled, and a char keeps
    // its sign.
    std::string binary = header("binary_little_endian", 1,
                                {{"float", "x"},
                                 {"float", "y"},
                                 {"float", "z"},
                                 {"ushort", "red"},
                                 {"float", "green"},
                                 {"char", "blue"}});
    put(binary, 1.0f);
    put(binary, 2.0f);
    put(binary, 3.0f);
    put(binary, uint16_t(65535));
    put(binary, 0.8f);
    put(binary, int8_t(-128));
    std::vector<Point> b = readAll(write("binary.ply", binary));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].r, 65535);
    EXPECT_EQ(b[0].g, 0);
    EXPECT_EQ(b[0].b, -128);
}

// Regression: colors beyond the 32-bit range (and NaN) used to be converted
// to int directly, which is undefined behaviour. They saturate now.
TEST_F(PlyLoaderTest, OutOfRangeColorsSaturate) {
    std::string binary = header("binary_little_endian", 2,
                                {{"float", "x"},
                                 {"float", "y"},
                                 {"float", "z"},
                                 {"float", "red"},
                                 {"double", "green"},
                                 {"float", "blue"}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The first record holds 1e12 as float, 3e9 as double and NaN; the second holds their
    // negatives and negative infinity. Both large values clamp to kIntMax or kIntMin, NaN gives 0
    // and negative infinity gives kIntMin.
    for (double sign : {1.0, -1.0}) {
        put(binary, 0.0f);
        put(binary, 0.0f);
        put(binary, 0.0f);
        put(binary, float(sign * 1e12));
        put(binary, sign * 3e9);
        put(binary, float(sign > 0 ? nan : -inf));
    }
    std::vector<Point> b = readAll(write("binary.ply", binary));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].r, kIntMax);
    EXPECT_EQ(b[0].g, kIntMax);
    EXPECT_EQ(b[0].b, 0);
    EXPECT_EQ(b[1].r, kIntMin);
    EXPECT_EQ(b[1].g, kIntMin);
    EXPECT_EQ(b[1].b, kIntMin);

    // ASCII words are not limited by the declared uchar type: 99999999999999999999999 clamps to
    // kIntMax, -3000000000 to kIntMin, and 2147483647 is kept exactly.
    std::string ascii = header("ascii", 1,
                               {{"float", "x"},
                                {"float", "y"},
                                {"float", "z"},
                                {"uchar", "red"},
                                {"uchar", "green"},
                                {"uchar", "blue"}}) +
                        "0 0 0 99999999999999999999999 -3000000000 2147483647\n";
    std::vector<Point> a = readAll(write("ascii.ply", ascii));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].r, kIntMax);
    EXPECT_EQ(a[0].g, kIntMin);
    EXPECT_EQ(a[0].b, kIntMax);
}

// Regression: with the format line after the property lines, places are word
// indices, not byte offsets; a value reaching past the record must be refused
// before any record is read.
TEST_F(PlyLoaderTest, FormatLineAfterPropertiesNeverReadsPastTheRecord) {
    std::string late =
        "ply\nelement vertex 4\nproperty double x\nproperty double y\nproperty double z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\nformat binary_little_endian 1.0\n"
        "end_header\n" +
        std::string(4 * 6, '\x7f');
    // The expected message concerns the header, so the 24 data bytes never decide the outcome.
    std::string path = write("late.ply", late);
    std::string message = path +
                          ": property x does not fit in the vertex record (the format line must come before "
                          "the property lines).";
    std::string error;
    EXPECT_EQ(PLYLoader::open(path, &error), nullptr);
    EXPECT_EQ(error, message);
    EXPECT_EXIT(PLYLoader loader(path), ::testing::ExitedWithCode(1), fatalLine(message));

    // One-byte properties counted as words still fit: six one-byte places.
    std::string fits =
        "ply\nelement vertex 1\nproperty uchar x\nproperty uchar y\nproperty uchar z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\nformat binary_little_endian 1.0\n"
        "end_header\n\x01\x02\x03\x04\x05\x06";
    std::vector<Point> points = readAll(write("fits.ply", fits));
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].z, 3.0);
    EXPECT_EQ(points[0].b, 6);
}

// Enough points that records and lines straddle the reader's blocks, and a
// header line longer than a block.
TEST_F(PlyLoaderTest, ReadsAcrossBlockBoundaries) {
    // Each binary record is 8 + 4 + 4 + 1 + 1 + 2 = 20 bytes, 1,600,000 in all, and the comment
    // line holds 3 << 20 = 3,145,728 letters.
    const int n = 80000;
    std::vector<Property> props = {{"double", "x"},  {"float", "y"},     {"float", "z"},
                                   {"uchar", "red"}, {"uchar", "green"}, {"ushort", "blue"}};
    std::string binary = header("binary_little_endian", n, props);
    // Inserted at offset 4, straight after the ply line, so the long comment is part of the
    // header.
    binary.insert(4, "comment " + std::string(3 << 20, 'c') + "\n");
    std::string ascii = header("ascii", n, props);
    for (int i = 0; i < n; ++i) {
        // All values are exact: i * 0.5 as a double, and i as a float since 80000 is below 2^24.
        // The casts wrap like the masks in the ASCII text; for i = 70000 blue is 70000 - 65536 =
        // 4464.
        put(binary, i * 0.5);
        put(binary, float(i));
        put(binary, float(-i));
        put(binary, uint8_t(i));
        put(binary, uint8_t(i >> 8));
        put(binary, uint16_t(i));
        // to_string prints six decimals, such as 0.500000, which still read as the exact halves.
        ascii += std::to_string(i * 0.5) + " " + std::to_string(i) + " " + std::to_string(-i) + " " +
                 std::to_string(i & 255) + " " + std::to_string((i >> 8) & 255) + " " +
                 std::to_string(i & 65535) + "\n";
    }
    for (const std::string& bytes : {binary, ascii}) {
        // Both encodings reuse one file name; write truncates it before the second run.
        std::vector<Point> points = readAll(write("many.ply", bytes));
        ASSERT_EQ(points.size(), size_t(n));
        for (int i = 0; i < n; ++i) {
            const Point& p = points[i];
            // Stops at the first differing point, so a systematic error gives one failure rather
            // than thousands.
            if (p.x != i * 0.5 || p.y != i || p.z != -i || p.r != (i & 255) || p.g != ((i >> 8) & 255) ||
                p.b != (i & 65535)) {
                ADD_FAILURE() << "point " << i << " differs";
                break;
            }
        }
    }
}
