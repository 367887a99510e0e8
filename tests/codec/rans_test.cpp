#include "codec/rans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes& in) {
    Bytes out;
    ransCompress(in, out);
    return out;
}

Bytes decompress(const Bytes& in) {
    Bytes out;
    ransDecompress(in, out);
    return out;
}

bool tryDecompress(const Bytes& in, Bytes& out) {
    std::string error;
    return ransDecompressChecked(in.data(), in.size(), out, error);
}

// An input of exactly 16384 bytes whose byte counts become the frequencies
// unchanged (the rescaling to 16384 is then the identity).
Bytes inputWithCounts(const std::array<uint32_t, 256>& counts) {
    Bytes in;
    for (int s = 0; s < 256; ++s) in.insert(in.end(), counts[s], static_cast<uint8_t>(s));
    return in;
}

// A reading of the frequency table written independently of the decoder:
// returns the frequencies and sets `tableEnd` to the offset behind the table.
std::array<uint32_t, 256> readTable(const Bytes& stream, size_t& tableEnd) {
    std::array<uint32_t, 256> f{};
    size_t p = 2;
    for (int shift : {0, 8}) {
        size_t a = 0;
        for (;;) {
            a += stream.at(p++);
            if (a > 255) break;
            const size_t k = stream.at(p++);
            for (size_t i = 0; i < k; ++i) f.at(a + i) |= uint32_t(stream.at(p++)) << shift;
            a += k;
            if (a > 255) break;
        }
    }
    tableEnd = p;
    return f;
}

TEST(RansGolden, EmptyAbcAndThousandAs) {
    EXPECT_TRUE(compress({}).empty());
    EXPECT_TRUE(decompress({}).empty());

    EXPECT_EQ(compress({'a', 'b', 'c'}), (Bytes{0x75, 0x61, 0x62, 0x63}));

    const Bytes as(1000, 0x41);
    const Bytes golden{0x65, 0x01, 0xFF, 0x01, 0x00, 0x41, 0x01, 0x40, 0xBE,
                       0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00};
    EXPECT_EQ(compress(as), golden);
    EXPECT_EQ(decompress(golden), as);
}

// The budget test E >= n - T - 8 must be signed: for one symbol T = 9, so 17
// bytes are stored raw and 18 are coded (17 bytes, one shorter than raw).
TEST(RansGolden, BudgetBoundaryForShortInputs) {
    const Bytes five(5, 0x41);
    EXPECT_EQ(compress(five), (Bytes{0x75, 0x41, 0x41, 0x41, 0x41, 0x41}));
    const Bytes seventeen(17, 0x41);
    EXPECT_EQ(compress(seventeen).size(), 18u);
    EXPECT_EQ(compress(seventeen)[0], 0x75);
    const Bytes eighteen(18, 0x41);
    const Bytes coded = compress(eighteen);
    EXPECT_EQ(coded.size(), 17u);
    EXPECT_EQ(coded[0], 0x65);
    EXPECT_EQ(decompress(coded), eighteen);
}

struct PlaneCase {
    const char* name;
    std::vector<std::pair<int, uint32_t>> frequencies;  // symbol, frequency
    Bytes table;                                        // both planes
};

// Frequency tables whose exact bytes exercise every rule of the run-length
// planes: all-zero plane, full 255-value runs with a zero-length skip, a
// single zero inside a value run, a zero at symbol 255 written as a value.
TEST(RansGolden, FrequencyTablePlanes) {
    // f = 1 for every symbol but 0, which takes the rest (0x3F01): every low
    // byte is 1, so the low plane is two full value runs.
    Bytes allOnes{0x00, 0xFF};
    allOnes.insert(allOnes.end(), 255, 0x01);
    allOnes.insert(allOnes.end(), {0x00, 0x01, 0x01, 0x00, 0x01, 0x3F, 0xFF});
    std::vector<std::pair<int, uint32_t>> ones{{0, 16384 - 255}};
    for (int s = 1; s < 256; ++s) ones.push_back({s, 1});

    const std::vector<PlaneCase> cases = {
        {"every low byte set", ones, allOnes},
        {"single zero inside a run",
         {{0, 1}, {2, 1}, {3, 16382}},
         {0x00, 0x04, 0x01, 0x00, 0x01, 0xFE, 0xFC, 0x03, 0x01, 0x3F, 0xFC}},
        {"zero at symbol 255",
         {{253, 1}, {254, 16383}},
         {0xFD, 0x03, 0x01, 0xFF, 0x00, 0xFE, 0x02, 0x3F, 0x00}},
    };
    for (const PlaneCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint32_t, 256> counts{};
        for (auto [s, f] : c.frequencies) counts[s] = f;
        const Bytes in = inputWithCounts(counts);
        const Bytes out = compress(in);
        ASSERT_GE(out.size(), 2 + c.table.size());
        EXPECT_EQ(out[0], 0x65);
        EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 2 + c.table.size()), c.table);
        EXPECT_EQ(decompress(out), in);
    }
}

struct RepairCase {
    const char* name;
    std::vector<std::pair<int, uint32_t>> counts;
    std::vector<std::pair<int, uint32_t>> expected;  // all non-zero frequencies
};

// A symbol whose range rounds away takes one unit from the narrowest symbol
// of width at least 2, the lowest index on equal widths.
TEST(RansNormalization, RepairsLostSymbols) {
    const std::vector<RepairCase> cases = {
        {"donor above", {{0x01, 1}, {0x41, 100000}}, {{0x01, 1}, {0x41, 16383}}},
        {"donor below", {{0x10, 100000}, {0xF0, 1}, {0xF1, 1}}, {{0x10, 16382}, {0xF0, 1}, {0xF1, 1}}},
        {"tie to the lower donor",
         {{0x05, 1}, {0x10, 50000}, {0x20, 50000}},
         {{0x05, 1}, {0x10, 8191}, {0x20, 8192}}},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in;
        for (auto [s, n] : c.counts) in.insert(in.end(), n, static_cast<uint8_t>(s));
        std::shuffle(in.begin(), in.end(), std::mt19937(7));
        const Bytes out = compress(in);
        size_t tableEnd = 0;
        const std::array<uint32_t, 256> f = readTable(out, tableEnd);
        std::array<uint32_t, 256> expected{};
        for (auto [s, v] : c.expected) expected[s] = v;
        EXPECT_EQ(f, expected);
        EXPECT_EQ(decompress(out), in);
    }
}

// Inputs of every flavour decode back exactly, and no stream is longer than
// its input plus the marker byte.
TEST(RansRoundTrip, ManyInputs) {
    std::mt19937 rng(12345);
    std::vector<std::pair<std::string, Bytes>> inputs;
    auto random = [&](size_t n, int alphabet) {
        Bytes b(n);
        std::uniform_int_distribution<int> d(0, alphabet - 1);
        for (auto& v : b) v = static_cast<uint8_t>(d(rng));
        return b;
    };
    inputs.push_back({"one byte", {0x00}});
    inputs.push_back({"one symbol long", Bytes(100000, 0xFF)});
    inputs.push_back({"incompressible", random(50000, 256)});
    inputs.push_back({"two symbols", random(10000, 2)});
    Bytes all;
    for (int r = 0; r < 40; ++r)
        for (int s = 0; s < 256; ++s) all.push_back(static_cast<uint8_t>(s));
    inputs.push_back({"all 256 values", all});
    Bytes skewed(200000, 0);
    for (size_t i = 0; i < skewed.size(); i += 997) skewed[i] = static_cast<uint8_t>(1 + i % 255);
    inputs.push_back({"skewed with rare symbols", skewed});
    Bytes occupancy(30000);
    for (auto& v : occupancy) v = static_cast<uint8_t>(1u << (rng() % 8) | (rng() % 4 == 0 ? 1u << (rng() % 8) : 0));
    inputs.push_back({"occupancy-like", occupancy});
    for (size_t n = 1; n < 400; n += 7) inputs.push_back({"small " + std::to_string(n), random(n, 1 + n % 5)});

    for (const auto& [name, in] : inputs) {
        SCOPED_TRACE(name);
        const Bytes out = compress(in);
        EXPECT_LE(out.size(), in.size() + 1);
        EXPECT_EQ(decompress(out), in);
    }
    EXPECT_EQ(compress(inputs[2].second)[0], 0x75) << "random bytes are stored raw";
    EXPECT_LT(compress(inputs[5].second).size(), 50000u) << "skewed data compresses";
}

// The output vector is replaced, not appended to.
TEST(RansRoundTrip, ReplacesOutput) {
    Bytes out(10, 0xAA);
    ransCompress({}, out);
    EXPECT_TRUE(out.empty());
    Bytes decoded(10, 0xAA);
    ransDecompress(compress(Bytes(100, 3)), decoded);
    EXPECT_EQ(decoded, Bytes(100, 3));
}

TEST(RansErrors, FatalMessages) {
    EXPECT_EXIT(decompress({0x66, 0x01}), testing::ExitedWithCode(1), "Invalid compressed stream");
    EXPECT_EXIT(decompress({0x65, 0x02, 0xFF}), testing::ExitedWithCode(1), "Unsupported compressed stream");
    EXPECT_EXIT(decompress({0x65, 0x01, 0xFF, 0x01}), testing::ExitedWithCode(1), "Invalid compressed stream");
}

// Every strict prefix of a coded stream is rejected: all of its bytes are
// needed. Run under ASan this also shows that no prefix is read past its end.
TEST(RansErrors, EveryTruncatedPrefixFails) {
    Bytes in;
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) in.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 40 : 7));
    const Bytes full = compress(in);
    ASSERT_EQ(full[0], 0x65);
    for (size_t len = 1; len < full.size(); ++len) {
        const Bytes prefix(full.begin(), full.begin() + len);
        Bytes out;
        EXPECT_FALSE(tryDecompress(prefix, out)) << "prefix of " << len << " bytes";
    }
}

// Streams with short lengths and almost no renormalization bytes: the
// decoder's unchecked fast path must not be taken when fewer than two bytes
// remain. Under ASan an over-read fails here; the results themselves may be
// anything.
TEST(RansErrors, FewRenormalizationBytes) {
    Bytes in(2000, 'a');
    for (size_t i = 0; i < in.size(); i += 5) in[i] = 'b';
    const Bytes full = compress(in);
    ASSERT_EQ(full[0], 0x65);
    size_t tableEnd = 0;
    readTable(full, tableEnd);
    for (uint8_t n = 1; n <= 4; ++n) {
        for (size_t extra = 0; extra <= 2; ++extra) {
            Bytes stream(full.begin(), full.begin() + tableEnd + 8 + extra);
            stream[tableEnd] = n;
            stream[tableEnd + 1] = stream[tableEnd + 2] = stream[tableEnd + 3] = 0;
            Bytes out;
            if (tryDecompress(stream, out)) {
                EXPECT_EQ(out.size(), n);
            }
        }
    }
}

TEST(RansErrors, MalformedHeaders) {
    const Bytes good = compress(Bytes(1000, 0x41));
    struct Case {
        const char* name;
        Bytes stream;
    };
    Bytes badSum = good;
    badSum[7] = 0x3F;  // high byte of f[0x41]: sum 16128
    Bytes overlongRun{0x65, 0x01, 0xFE, 0x05, 1, 2, 3, 4, 5};  // values past symbol 255
    Bytes lowState = good;
    lowState[15] = 0x7F;  // initial state 0x7F0000, below 2^23
    Bytes twoSymbols(5000, 0);
    for (size_t i = 0; i < twoSymbols.size(); i += 3) twoSymbols[i] = 1;
    Bytes hugeCount = compress(twoSymbols);
    size_t tableEnd = 0;
    readTable(hugeCount, tableEnd);
    for (int i = 0; i < 4; ++i) hugeCount[tableEnd + i] = 0xFF;  // n = 2^32 - 1
    const std::vector<Case> cases = {
        {"frequencies not summing to 16384", badSum},
        {"value run past symbol 255", overlongRun},
        {"initial state below the interval", lowState},
        {"length beyond what the bytes can hold", hugeCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_FALSE(tryDecompress(c.stream, out));
    }
}

// A single-symbol stream codes any length in 17 bytes; the decode limit keeps
// a forged length from allocating without bound.
TEST(RansErrors, DecodeLimitBoundsSingleSymbolStreams) {
    Bytes forged = compress(Bytes(1000, 0x41));
    forged[9] = 0x00;
    forged[10] = 0x00;
    forged[11] = 0x00;
    forged[12] = 0x10;  // n = 2^28
    setRansDecodeLimit(size_t{1} << 20);
    Bytes out;
    EXPECT_FALSE(tryDecompress(forged, out));
    forged[12] = 0x00;
    forged[11] = 0x01;  // n = 65536
    EXPECT_TRUE(tryDecompress(forged, out));
    EXPECT_EQ(out, Bytes(65536, 0x41));
    setRansDecodeLimit(size_t{1} << 30);
}

// The encoder divides by f with a multiply. For f >= 2 the reciprocal is
// ceil(2^(31+k) / f) with f <= 2^k < 2f, so rcp * f = 2^(31+k) + e with
// 0 <= e < f <= 2^k. For x = q f + r below 2^31:
//   x * rcp / 2^(31+k) = x / f + x e / (f 2^(31+k)) < q + (r + 1) / f <= q + 1
// because x e < 2^31 * 2^k, so the floor is q for every state. This test
// checks that premise for every frequency, the step against plain division
// at the edges of every frequency's state range [f * 2^9, f * 2^17) (where a
// renormalized state lies) and up to 2^31, and every state of that range for
// the smallest frequencies, f = 1 (reciprocal 2^32 - 1, shift 0) included.
TEST(RansReciprocal, EqualsDivisionOverTheStateRange) {
    // Compared modulo 2^32: above f * 2^18 the true state no longer fits, but
    // a quotient off by one would still change the result by 16384 - f.
    const auto expected = [](uint64_t x, uint64_t f, uint64_t c) {
        return static_cast<uint32_t>(x / f * 16384 + x % f + c);
    };
    for (uint32_t f = 1; f <= 16384; ++f) {
        const uint32_t c = 16384 - f;
        const RansEncoderSymbol sym = ransEncoderSymbol(f, c);
        ASSERT_EQ(sym.xMax, f << 17);
        if (f >= 2) {
            const uint64_t k = sym.shift + 1;
            ASSERT_LE(f, uint64_t(1) << k);
            ASSERT_GT(2 * f, uint64_t(1) << k);
            const uint64_t e = uint64_t(sym.rcp) * f - (uint64_t(1) << (31 + k));
            ASSERT_LT(e, uint64_t(1) << k) << "f = " << f;
        }
        const uint64_t low = uint64_t(f) << 9;
        for (uint64_t top : {uint64_t(f) << 17, uint64_t(1) << 31}) {
            const uint64_t lastMultiple = (top - 1) / f * f;
            for (uint64_t m = 0; m < 64 && lastMultiple >= low + m * f + f; ++m) {
                const uint64_t base = lastMultiple - m * f;
                for (uint64_t x : {base, base - 1, std::min(base + f - 1, top - 1)}) {
                    ASSERT_EQ(ransEncodeStep(uint32_t(x), sym), expected(x, f, c)) << "f " << f << " x " << x;
                }
            }
        }
        for (uint64_t x = low; x < low + std::min<uint64_t>(3 * f + 3, 200); ++x) {
            ASSERT_EQ(ransEncodeStep(uint32_t(x), sym), expected(x, f, c));
        }
    }
    for (uint32_t f = 1; f <= 6; ++f) {
        const RansEncoderSymbol sym = ransEncoderSymbol(f, 7);
        for (uint32_t x = f << 9; x < (f << 17); ++x) ASSERT_EQ(ransEncodeStep(x, sym), expected(x, f, 7));
    }
}

}  // namespace
