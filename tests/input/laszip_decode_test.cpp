// The LAS/LAZ library on damaged data: the arithmetic decoder on garbage,
// truncated copies of real LAZ files, the chunk table's variants (offset at
// the end of the file, missing, corrupt) and garbage inside chunks. Every
// case must end in points that agree with the intact file or in a clear
// error, the same with and without chunk-parallel decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "input/laszip/arithmetic_decoder.h"
#include "input/laszip/chunk_table.h"
#include "input/laszip/integer_decompressor.h"
#include "input/laszip/laszip_api.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
T get(const Bytes& b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

template <typename T>
void put(Bytes& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

struct Decoded {
    int openResult = 0;
    std::string error;  // open or read error
    uint64_t count = 0;
    uint64_t decoded = 0;
    uint32_t recordLength = 0;
    Bytes records;

    bool operator==(const Decoded& o) const {
        return openResult == o.openResult && error == o.error && count == o.count && decoded == o.decoded &&
               records == o.records;
    }
};

Decoded decodeAll(const Bytes& bytes, int threads) {
    Decoded d;
    laszip::Reader* reader;
    laszip::create(&reader);
    laszip::OpenOptions options;
    options.threads = threads;
    d.openResult = laszip::openReaderMemory(reader, bytes.data(), bytes.size(), nullptr, options);
    const char* text = "";
    if (d.openResult != 0) {
        laszip::getError(reader, &text);
        d.error = text;
        laszip::destroy(reader);
        return d;
    }
    const laszip::Header* h;
    const laszip::Point* p;
    laszip::getHeaderPointer(reader, &h);
    laszip::getPointPointer(reader, &p);
    d.count = h->pointCount;
    d.recordLength = h->pointDataRecordLength;
    while (d.decoded < d.count) {
        if (laszip::readPoint(reader) != 0) {
            laszip::getError(reader, &text);
            d.error = text;
            break;
        }
        d.records.insert(d.records.end(), p->record, p->record + d.recordLength);
        ++d.decoded;
    }
    EXPECT_EQ(laszip::closeReader(reader), 0);
    laszip::destroy(reader);
    return d;
}

class LaszipDecodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::string(VISTREL_SHARED_DIR) + "/testdata/laz/";
        if (!std::ifstream(dir_ + "pdrf8-1.4.laz"))
            GTEST_SKIP() << "shared test data not found at " << dir_ << "; skipping";
    }
    Bytes load(const char* name) { return readFile(dir_ + name); }

    // Chunk table facts of an intact file.
    laszip::ChunkTable table(const Bytes& bytes) {
        laszip::Reader* reader;
        laszip::create(&reader);
        laszip::openReaderMemory(reader, bytes.data(), bytes.size(), nullptr);
        const laszip::Header* h;
        laszip::getHeaderPointer(reader, &h);
        laszip::ChunkTable t;
        std::string error;
        EXPECT_TRUE(laszip::readChunkTable(bytes.data(), bytes.size(), *h, t, error)) << error;
        laszip::destroy(reader);
        return t;
    }

    std::string dir_;
};

}  // namespace

TEST(ArithmeticDecoderTest, GarbageNeverLeavesTheModelsRange) {
    // All-ones input makes value equal to length, the edge of the look-up
    // tables; zeros and noise cover the rest. Symbols must stay in range and
    // reading past the end must be reported.
    uint32_t state = 12345;
    Bytes noise(4096);
    for (uint8_t& b : noise) {
        state = state * 1664525u + 1013904223u;
        b = uint8_t(state >> 24);
    }
    const std::vector<Bytes> inputs = {Bytes(64, 0xFF), Bytes(64, 0x00), noise};
    for (uint32_t n : {2u, 3u, 5u, 16u, 17u, 33u, 64u, 128u, 256u, 515u, 516u, 2048u}) {
        for (const Bytes& in : inputs) {
            laszip::SymbolModel model;
            model.init(n);
            laszip::ArithmeticDecoder dec;
            dec.init(in.data(), in.data() + in.size());
            for (int i = 0; i < 20000; ++i) ASSERT_LT(dec.decodeSymbol(model), n) << "n " << n;
        }
    }
    laszip::IntegerDecompressor ic;
    ic.setup(32, 3);
    ic.reset();
    laszip::ArithmeticDecoder dec;
    dec.init(noise.data(), noise.data() + noise.size());
    for (int i = 0; i < 20000; ++i) {
        ic.decode(dec, uint32_t(i), uint32_t(i % 3));
        ASSERT_LE(ic.k(), 32u);
        ASSERT_LT(dec.readBits(7), 128u);
    }
    EXPECT_TRUE(dec.failed());
}

TEST_F(LaszipDecodeTest, TruncatedCopiesKeepEveryCompleteChunk) {
    // Point-wise with three chunks, layered with four, the single-chunk
    // compressor 1, and variable chunks.
    for (const char* name : {"autzen_trim.laz", "pdrf8-1.4.laz", "simple-laszip-compressor-version-1.2r0.laz",
                             "1.2-with-color.copc.laz"}) {
        SCOPED_TRACE(name);
        Bytes full = load(name);
        Decoded intact = decodeAll(full, 1);
        ASSERT_EQ(intact.error, "");
        ASSERT_EQ(intact.decoded, intact.count);
        bool chunked = std::string(name).find("compressor-version") == std::string::npos;
        laszip::ChunkTable t = chunked ? table(full) : laszip::ChunkTable();
        bool variable = std::string(name).find("copc") != std::string::npos;

        const int kCuts = full.size() > 200000 ? 12 : 40;
        for (int c = 0; c <= kCuts; ++c) {
            size_t cut = full.size() * c / kCuts;
            SCOPED_TRACE(cut);
            Bytes part(full.begin(), full.begin() + long(cut));
            Decoded d = decodeAll(part, 2);
            if (d.openResult != 0) {
                EXPECT_NE(d.error, "");
                continue;
            }
            // Whatever was read is exactly the intact file's beginning.
            ASSERT_LE(d.records.size(), intact.records.size());
            EXPECT_TRUE(std::equal(d.records.begin(), d.records.end(), intact.records.begin()));
            EXPECT_EQ(d.decoded < d.count, !d.error.empty());
            if (cut == full.size()) {
                EXPECT_EQ(d.decoded, d.count);
            }
            // Without the table (lost with the tail) fixed-size chunks are
            // still found one after the other.
            if (chunked && !variable) {
                uint64_t complete = 0;
                for (const laszip::ChunkEntry& e : t.chunks) {
                    if (e.start + e.bytes <= cut) complete += e.count;
                }
                EXPECT_GE(d.decoded, std::min(complete, d.count));
            }
        }
    }
}

TEST_F(LaszipDecodeTest, ChunkTableVariantsReadTheSamePoints) {
    for (const char* name : {"autzen_trim.laz", "pdrf8-1.4.laz", "1.2-with-color.copc.laz"}) {
        SCOPED_TRACE(name);
        Bytes full = load(name);
        Decoded intact = decodeAll(full, 1);
        ASSERT_EQ(intact.decoded, intact.count);
        bool variable = std::string(name).find("copc") != std::string::npos;
        uint32_t pointsAt = get<uint32_t>(full, 96);
        int64_t tableAt = get<int64_t>(full, pointsAt);

        // A writer that could not seek back stores -1 and appends the offset.
        Bytes atEnd = full;
        put<int64_t>(atEnd, pointsAt, -1);
        atEnd.resize(atEnd.size() + 8);
        put<int64_t>(atEnd, atEnd.size() - 8, tableAt);
        for (int threads : {1, 3}) EXPECT_TRUE(decodeAll(atEnd, threads) == intact);

        // Without a table (the offset names its own position) and with a
        // corrupt one, fixed-size chunks are read in sequence; variable ones
        // cannot be found.
        Bytes none = full;
        put<int64_t>(none, pointsAt, int64_t(pointsAt));
        Bytes badVersion = full;
        put<uint32_t>(badVersion, size_t(tableAt), 7);
        Bytes badStream = full;
        for (size_t i = size_t(tableAt) + 8; i < std::min(badStream.size(), size_t(tableAt) + 24); ++i) badStream[i] ^= 0x5A;
        Bytes outside = full;
        put<int64_t>(outside, pointsAt, int64_t(full.size()) + 1000);
        for (const Bytes* b : {&none, &badVersion, &badStream, &outside}) {
            SCOPED_TRACE(b == &none ? "no table" : b == &badVersion ? "bad version" : b == &badStream ? "bad stream" : "outside");
            for (int threads : {1, 3}) {
                Decoded d = decodeAll(*b, threads);
                if (variable) {
                    EXPECT_EQ(d.decoded, 0u);
                    EXPECT_EQ(d.error, "the chunk table is missing or corrupt, and the chunks have variable sizes");
                } else {
                    EXPECT_TRUE(d == intact) << d.error;
                }
            }
        }
    }
}

TEST_F(LaszipDecodeTest, GarbageInsideChunksEndsTheSameWithAndWithoutThreads) {
    for (const char* name : {"autzen_trim.laz", "pdrf8-1.4.laz", "pdrf5-1.3.laz", "1.2-with-color.copc.laz"}) {
        SCOPED_TRACE(name);
        Bytes full = load(name);
        laszip::ChunkTable t = table(full);
        ASSERT_TRUE(t.usable);
        uint32_t state = 99;
        int errors = 0;
        for (int variant = 0; variant < 12; ++variant) {
            Bytes b = full;
            // Damage a few bytes inside the chunks, past each raw first point.
            for (int k = 0; k < 4; ++k) {
                state = state * 1664525u + 1013904223u;
                const laszip::ChunkEntry& e = t.chunks[state % t.chunks.size()];
                state = state * 1664525u + 1013904223u;
                size_t at = size_t(e.start + 40 + state % (e.bytes - 40));
                b[at] = uint8_t(b[at] ^ (1 + (state >> 24) % 255));
            }
            Decoded one = decodeAll(b, 1);
            Decoded three = decodeAll(b, 3);
            EXPECT_TRUE(one == three) << one.error << " / " << three.error;
            EXPECT_EQ(one.decoded < one.count, !one.error.empty());
            errors += !one.error.empty();
        }
        EXPECT_GT(errors, 0);
    }
}

TEST_F(LaszipDecodeTest, ParallelDecodingStopsCleanlyWhenClosedEarly) {
    // Closing after a few points must join workers that are still decoding
    // chunks ahead (ASan/TSan would report leaks or races).
    Bytes full = load("autzen_trim.laz");
    for (int points : {0, 1, 50001, 100000}) {
        laszip::Reader* reader;
        laszip::create(&reader);
        laszip::OpenOptions options;
        options.threads = 4;
        ASSERT_EQ(laszip::openReaderMemory(reader, full.data(), full.size(), nullptr, options), 0);
        for (int i = 0; i < points; ++i) ASSERT_EQ(laszip::readPoint(reader), 0);
        EXPECT_EQ(laszip::destroy(reader), 0);
    }
}
