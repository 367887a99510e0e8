/*
 * Tests the attribute payload codec: colors and intensities become a masked JPEG image laid out in
 * 8x8 blocks, and classes become a repeat-marked stream. parseImagePayload reads a color or
 * intensity payload field by field and unmasks the JPEG with its stored seed. stb_image can then
 * decode it, and the image size and Huffman tables can be inspected. readColors, readIntensities
 * and readClasses are checked against their writers for exact or tolerated round trips. Further
 * tests cover the empty section, the seed-0 case and the fatal message for each kind of corrupt
 * input.
 */
#include "codec/attributes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include <stb/stb_image.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The parts of a written color or intensity payload.
struct ImagePayload {
    uint64_t n = 0;
    // Seed 0 means the image bytes are stored unmasked, as SeedZeroIsUnmasked relies on.
    uint8_t seed = 0;
    Bytes jpeg;  // unmasked
};

// The layout read here is a format byte 1, the value count as a varint, the JPEG length, a
// one-byte seed, then exactly that many JPEG bytes and nothing after. Masking is its own inverse,
// so masking again with the stored seed restores the plain JPEG.
ImagePayload parseImagePayload(const Bytes& payload) {
    ByteReader in(payload);
    ImagePayload p;
    EXPECT_EQ(in.readByte(), 1);
    p.n = in.readVarint();
    const size_t m = in.readLength();
    p.seed = in.readByte();
    const uint8_t* data = in.readBytes(m);
    EXPECT_TRUE(in.atEnd());
    p.jpeg.assign(data, data + m);
    maskAttributeBytes(p.jpeg.data(), p.jpeg.size(), p.seed);
    return p;
}

// Decodes a JPEG into pixels with `channels` components per pixel.
Bytes decodeJpeg(const Bytes& jpeg, int channels, int& width, int& height, int& components) {
    // stb_image converts to the requested `channels` count, while `components` reports what the
    // file itself holds. That is how the grayscale test tells a one-channel JPEG apart.
    stbi_uc* pixels =
        stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &width, &height, &components, channels);
    EXPECT_NE(pixels, nullptr);
    if (!pixels) return {};
    Bytes result(pixels, pixels + size_t(width) * height * channels);
    stbi_image_free(pixels);
    return result;
}

// The three channels change slowly with the index, so neighbouring pixels stay close and JPEG loss
// stays small.
Bytes smoothColors(size_t n) {
    Bytes colors;
    for (size_t i = 0; i < n; ++i) {
        colors.push_back(static_cast<uint8_t>(100 + 60 * std::sin(i * 0.01)));
        colors.push_back(static_cast<uint8_t>(128 + (i / 64) % 50));
        colors.push_back(static_cast<uint8_t>(200 - (i / 200) % 80));
    }
    return colors;
}

// Reports a size mismatch and then compares only the common prefix, returning the largest absolute
// per-byte difference.
int maxDifference(const Bytes& a, const Bytes& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Divides by a's length and gives 0 when a is empty.
double meanDifference(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return a.empty() ? 0.0 : sum / double(a.size());
}

TEST(AttributeLayout, ImageSizes) {
    struct Case {
        size_t n;
        int width;
        int height;
    };
    // One value per pixel in 8x8 blocks. Up to 64 values fill one block, and 65 need two blocks
    // side by side. 257 values need five blocks, placed 3 by 2. 4097 values need 65 blocks, placed
    // 9 by 8.
    for (const Case& c : {Case{1, 8, 8}, Case{64, 8, 8}, Case{65, 16, 8}, Case{256, 16, 16}, Case{257, 24, 16},
                          Case{4097, 72, 64}}) {
        const AttributeImageLayout layout = attributeImageLayout(c.n);
        EXPECT_EQ(layout.width, c.width) << c.n;
        EXPECT_EQ(layout.height, c.height) << c.n;
    }
}

TEST(AttributeLayout, HilbertOrderInsideABlock) {
    // The first eight indices fill the 2x2 square at the origin, then move right into the next 2x2
    // square.
    const int expected[8][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {2, 1}};
    for (int d = 0; d < 8; ++d) {
        int x = 0;
        int y = 0;
        hilbertPosition(d, x, y);
        EXPECT_EQ(x, expected[d][0]) << d;
        EXPECT_EQ(y, expected[d][1]) << d;
    }
    std::set<std::pair<int, int>> seen;
    int x = 0;
    int y = 0;
    int px = 0;
    int py = 0;
    // Over the 64 indices of one block, each step moves to an edge neighbour and each cell is
    // visited once. The walk ends at (7, 0), the far end of the row where it started.
    for (int d = 0; d < 64; ++d) {
        hilbertPosition(d, x, y);
        if (d > 0) {
            EXPECT_EQ(std::abs(x - px) + std::abs(y - py), 1) << "steps are to a neighbour, d = " << d;
        }
        seen.insert({x, y});
        px = x;
        py = y;
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 0);
}

TEST(AttributeMask, KeystreamAndInvolution) {
    Bytes zeros(7, 0);
    maskAttributeBytes(zeros.data(), zeros.size(), 1);
    // Seed 1: first state A + C = 0xD8E8C2BA, low byte first; the last three
    // bytes take the low bytes of the next state.
    EXPECT_EQ(zeros, (Bytes{0xBA, 0xC2, 0xE8, 0xD8, 0x87, 0x6E, 0x80}));

    // A second pass with the same seed restores all 1001 bytes, a length that is not a multiple of
    // four.
    Bytes data(1001);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    Bytes masked = data;
    maskAttributeBytes(masked.data(), masked.size(), 200);
    EXPECT_NE(masked, data);
    maskAttributeBytes(masked.data(), masked.size(), 200);
    EXPECT_EQ(masked, data);
}

// One color gives an 8x8 image with the color at the top-left pixel and
// black elsewhere; the bytes are masked with a non-zero seed.
TEST(AttributeColors, OneValueImage) {
    Bytes payload;
    const uint64_t m = writeColors(payload, {200, 40, 90}, 95.0f);
    const ImagePayload p = parseImagePayload(payload);
    EXPECT_EQ(p.n, 1u);
    // writeColors returns the JPEG size, which must equal the length field stored in the payload.
    EXPECT_EQ(p.jpeg.size(), m);
    EXPECT_NE(p.seed, 0);
    int w = 0;
    int h = 0;
    int c = 0;
    const Bytes pixels = decodeJpeg(p.jpeg, 3, w, h, c);
    ASSERT_EQ(w, 8);
    ASSERT_EQ(h, 8);
    EXPECT_EQ(c, 3);
    // A lone bright pixel rings in a JPEG block; what matters is that it is
    // the top-left one and far from black, while the far corner stays dark.
    EXPECT_GT(pixels[0], 120);
    // Index 3 * 63 is the first byte of the last pixel, the bottom-right corner of the 8x8 image.
    EXPECT_LT(pixels[3 * 63], 60);
}

TEST(AttributeColors, RoundTripSizesAndTolerance) {
    // The sizes are one value, one full block, one block plus one, and sizes needing several rows
    // of blocks.
    for (size_t n : {1u, 64u, 65u, 1000u, 4097u}) {
        SCOPED_TRACE(n);
        const Bytes colors = smoothColors(n);
        Bytes payload;
        const uint64_t m = writeColors(payload, colors, 95.0f);
        const ImagePayload p = parseImagePayload(payload);
        int w = 0;
        int h = 0;
        int c = 0;
        decodeJpeg(p.jpeg, 3, w, h, c);
        EXPECT_EQ(w, attributeImageLayout(n).width);
        EXPECT_EQ(h, attributeImageLayout(n).height);

        ByteReader in(payload);
        // decoded starts non-empty, so readColors must replace its contents, return the same size
        // m and consume the whole payload.
        Bytes decoded{9, 9, 9};
        EXPECT_EQ(readColors(in, decoded), m);
        EXPECT_TRUE(in.atEnd());
        // A value alone in a block beside black pixels rings most; smooth
        // full blocks stay within a few steps.
        EXPECT_LE(maxDifference(decoded, colors), n == 1 ? 80 : 24);
        EXPECT_LE(meanDifference(decoded, colors), n == 1 ? 40.0 : 2.0);
    }
}

TEST(AttributeIntensities, GrayscaleRoundTrip) {
    Bytes values(3000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(50 + (i / 10) % 100);
    Bytes payload;
    // 3000 values need 47 blocks, placed 7 by 7, which gives a 56x56 image.
    const uint64_t m = writeIntensities(payload, values, 90.0f);
    const ImagePayload p = parseImagePayload(payload);
    int w = 0;
    int h = 0;
    int components = 0;
    decodeJpeg(p.jpeg, 1, w, h, components);
    EXPECT_EQ(components, 1) << "intensities are stored as a grayscale JPEG";
    EXPECT_EQ(w, 56);
    EXPECT_EQ(h, 56);
    ByteReader in(payload);
    Bytes decoded;
    EXPECT_EQ(readIntensities(in, decoded), m);
    EXPECT_LE(maxDifference(decoded, values), 12);
}

// The JPEG carries Huffman tables built for its own data, not the stock
// tables (whose luminance DC table has code counts 0 1 5 1 1 1 1 1 1 0...).
TEST(AttributeColors, OptimizedHuffmanTables) {
    Bytes payload;
    writeColors(payload, smoothColors(500), 95.0f);
    const Bytes jpeg = parseImagePayload(payload).jpeg;
    const Bytes stockDc{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    int tables = 0;
    // Walks the segments after the start-of-image marker. Each segment is 0xFF, a marker byte and
    // a big-endian length that counts itself but not the marker, so the next segment starts 2 +
    // length bytes on. Scanning stops at the start-of-scan marker.
    for (size_t i = 2; i + 4 < jpeg.size();) {
        ASSERT_EQ(jpeg[i], 0xFF);
        const uint8_t marker = jpeg[i + 1];
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (marker == 0xDA) break;  // entropy-coded data follows
        if (marker == 0xC4) {
            // A DHT segment can hold several tables, each a class/id byte, 16 code counts and as
            // many symbol bytes as the counts add up to.
            for (size_t t = i + 4; t < i + 2 + length;) {
                const Bytes counts(jpeg.begin() + t + 1, jpeg.begin() + t + 17);
                EXPECT_NE(counts, stockDc);
                size_t symbols = 0;
                for (uint8_t v : counts) symbols += v;
                t += 17 + symbols;
                ++tables;
            }
        }
        i += 2 + length;
    }
    EXPECT_GE(tables, 2);
}

TEST(AttributeColors, SeedZeroIsUnmasked) {
    const Bytes colors = smoothColors(300);
    Bytes payload;
    writeColors(payload, colors, 95.0f);
    Bytes decodedMasked;
    ByteReader first(payload);
    readColors(first, decodedMasked);

    const ImagePayload p = parseImagePayload(payload);
    // Rebuilds the payload with seed 0 around the unmasked JPEG. The reader must then decode the
    // same values as from the masked original.
    Bytes plain{1};
    writeVarint(plain, p.n);
    writeVarint(plain, p.jpeg.size());
    plain.push_back(0);
    plain.insert(plain.end(), p.jpeg.begin(), p.jpeg.end());
    Bytes decodedPlain;
    ByteReader second(plain);
    readColors(second, decodedPlain);
    EXPECT_EQ(decodedPlain, decodedMasked);
}

TEST(AttributeColors, EmptySection) {
    Bytes payload;
    EXPECT_EQ(writeColors(payload, {}, 95.0f), 0u);
    EXPECT_EQ(writeIntensities(payload, {}, 95.0f), 0u);
    // An empty section is just the format byte 1 and a count of 0, with no length, seed or image,
    // and the writers report 0 image bytes.
    EXPECT_EQ(payload, (Bytes{1, 0, 1, 0}));
    ByteReader in(payload);
    Bytes values{1, 2, 3};
    EXPECT_EQ(readColors(in, values), 0u);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(readIntensities(in, values), 0u);
    EXPECT_TRUE(in.atEnd());
}

TEST(AttributeClasses, RepeatMarkerTransform) {
    struct Case {
        Bytes classes;
        Bytes marked;
        Bytes restored;
    };
    // Marking replaces each value equal to its predecessor with 255, and restoring copies the
    // predecessor back into each 255. So a real 255 after another class comes back as that class,
    // as {7, 255} shows. A 255 at the start, or after a 255, stays 255.
    const std::vector<Case> cases = {
        {{3, 3, 3, 5, 5, 2}, {3, 255, 255, 5, 255, 2}, {3, 3, 3, 5, 5, 2}},
        {{7, 255}, {7, 255}, {7, 7}},
        {{255, 255, 4}, {255, 255, 4}, {255, 255, 4}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        Bytes v = c.classes;
        markRepeatedClasses(v);
        EXPECT_EQ(v, c.marked);
        restoreRepeatedClasses(v);
        EXPECT_EQ(v, c.restored);
    }
}

TEST(AttributeClasses, PayloadAndRoundTrip) {
    Bytes payload;
    // The class payload is the format byte 1, the stream size 7 as a varint, then 7 stream bytes
    // ending with the six marked values.
    EXPECT_EQ(writeClasses(payload, {3, 3, 3, 5, 5, 2}), 7u);
    EXPECT_EQ(payload, (Bytes{0x01, 0x07, 0x75, 0x03, 0xFF, 0xFF, 0x05, 0xFF, 0x02}));

    // 20000 classes in runs that change about once in 20 values, seeded for repeatability. The
    // stream must come to under a quarter of the raw size and decode back exactly.
    std::mt19937 rng(5);
    Bytes classes(20000);
    uint8_t current = 2;
    for (auto& v : classes) {
        if (rng() % 20 == 0) current = static_cast<uint8_t>(rng() % 20);
        v = current;
    }
    payload.clear();
    const uint64_t m = writeClasses(payload, classes);
    EXPECT_LT(m, classes.size() / 4);
    ByteReader in(payload);
    Bytes decoded;
    EXPECT_EQ(readClasses(in, decoded), m);
    EXPECT_EQ(decoded, classes);
    EXPECT_TRUE(in.atEnd());
}

void readColorsOf(const Bytes& payload) {
    ByteReader in(payload);
    Bytes values;
    readColors(in, values);
}

void readClassesOf(const Bytes& payload) {
    ByteReader in(payload);
    Bytes values;
    readClasses(in, values);
}

TEST(AttributeErrors, FatalMessages) {
    Bytes good;
    writeColors(good, smoothColors(64), 95.0f);
    const ImagePayload p = parseImagePayload(good);

    // The 8x8 image holds one block, too few for 200 values.
    Bytes tooMany{1};
    writeVarint(tooMany, 200);
    writeVarint(tooMany, p.jpeg.size());
    tooMany.push_back(0);
    tooMany.insert(tooMany.end(), p.jpeg.begin(), p.jpeg.end());

    // Format 1, count 10, length 20 and seed 0, followed by 20 bytes that are not a JPEG.
    Bytes garbage{1, 10, 20, 0};
    garbage.insert(garbage.end(), 20, 0x5A);

    Bytes cut(good.begin(), good.end() - 1);

    // A Huffman table whose code counts add up to more than 256.
    Bytes badTable = p.jpeg;
    for (size_t i = 0; i + 5 < badTable.size(); ++i) {
        if (badTable[i] == 0xFF && badTable[i + 1] == 0xC4) {
            // Byte i + 4 is the table's class/id byte, so i + 5 and i + 6 are its first two code
            // counts.
            badTable[i + 5] = 200;
            badTable[i + 6] = 100;
            break;
        }
    }
    Bytes overfullTable{1};
    writeVarint(overfullTable, 64);
    writeVarint(overfullTable, badTable.size());
    overfullTable.push_back(0);
    overfullTable.insert(overfullTable.end(), badTable.begin(), badTable.end());

    // {2, 1} has an unknown format byte; tooMany, garbage and the bad table all fail inside image
    // decoding with the same message.
    EXPECT_EXIT(readColorsOf({2, 1}), testing::ExitedWithCode(1), "Unknown attribute encoding");
    EXPECT_EXIT(readColorsOf(tooMany), testing::ExitedWithCode(1), "Error loading attribute data\\.");
    EXPECT_EXIT(readColorsOf(garbage), testing::ExitedWithCode(1), "Error loading attribute data\\.");
    EXPECT_EXIT(readColorsOf(overfullTable), testing::ExitedWithCode(1), "Error loading attribute data\\.");
    // The cut payload and {1, 5} both end before a field they need. {1, 5} claims 5 values but
    // stops before the length.
    EXPECT_EXIT(readColorsOf(cut), testing::ExitedWithCode(1), "Invalid tile data");
    EXPECT_EXIT(readColorsOf({1, 5}), testing::ExitedWithCode(1), "Invalid tile data");
    EXPECT_EXIT(readClassesOf({2, 0}), testing::ExitedWithCode(1), "Unknown classification encoding");
    // {1, 2, 0x66, 0} holds a two-byte stream the decompressor rejects, and {1, 9, 0x75} claims 9
    // stream bytes but holds one.
    EXPECT_EXIT(readClassesOf({1, 2, 0x66, 0}), testing::ExitedWithCode(1), "Invalid compressed stream");
    EXPECT_EXIT(readClassesOf({1, 9, 0x75}), testing::ExitedWithCode(1), "Invalid tile data");
}

}  // namespace
