// The LAS/LAZ library on hand-made files: header fields, point unpacking of
// uncompressed records, and every way a header can be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "input/laszip/laszip_api.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
void put(Bytes& b, size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}

// A LAS file: header of the version's standard size, optional VLRs, then
// `points` records of `recordLength` bytes whose X is the point index.
struct LasFile {
    // The minor version picks the header size in build(): 375 bytes from 1.4, 235 for 1.3, 227
    // below.
    uint8_t minor = 2;
    uint8_t format = 3;
    uint16_t recordLength = 34;
    uint32_t points = 3;
    uint64_t extendedCount = 0;
    // Each VLR is written as a 54-byte header followed by its payload, in this order, before the
    // point data.
    std::vector<std::pair<uint16_t, Bytes>> vlrs;  // record id, payload
    std::string vlrUser = "test";

    // Lays out the header, then the VLRs, then sets the point data offset, then appends the
    // records, so the offset always lands just past the last VLR.
    Bytes build() const {
        uint16_t headerSize = minor >= 4 ? 375 : (minor == 3 ? 235 : 227);
        Bytes b(headerSize, 0);
        std::memcpy(b.data(), "LASF", 4);
        // Version major at byte 24 and minor at 25; the other header fields sit at the same
        // offsets for every minor version.
        b[24] = 1;
        b[25] = minor;
        put<uint16_t>(b, 94, headerSize);
        put<uint32_t>(b, 100, uint32_t(vlrs.size()));
        b[104] = format;
        put<uint16_t>(b, 105, recordLength);
        put<uint32_t>(b, 107, points);
        // X, Y and Z scale factors at 131, 139 and 147 are all 0.01; offsets and bounds stay zero.
        for (int i = 0; i < 3; ++i) put<double>(b, 131 + 8 * i, 0.01);
        // The 64-bit extended point count only exists in 1.4 headers, so older versions leave
        // those bytes out.
        if (minor >= 4) put<uint64_t>(b, 247, extendedCount);
        for (const auto& [id, payload] : vlrs) {
            size_t at = b.size();
            // In a VLR header the user id sits at +2 and is cut to 16 bytes, the record id at +18
            // and the payload length at +20; the reserved bytes stay zero.
            b.resize(at + 54, 0);
            std::memcpy(b.data() + at + 2, vlrUser.c_str(), std::min<size_t>(16, vlrUser.size()));
            put<uint16_t>(b, at + 18, id);
            put<uint16_t>(b, at + 20, uint16_t(payload.size()));
            b.insert(b.end(), payload.begin(), payload.end());
        }
        // Written only after the VLRs have been appended; for example, a 227-byte header with VLRs
        // of 3 and 100 bytes gives 227 + 54 + 3 + 54 + 100 = 438.
        put<uint32_t>(b, 96, uint32_t(b.size()));
        for (uint32_t i = 0; i < points; ++i) {
            Bytes rec(recordLength, 0);
            // Only X is set, to the record's index, so a test can tell which record a point came
            // from; every other byte is zero.
            put<int32_t>(rec, 0, int32_t(i));
            b.insert(b.end(), rec.begin(), rec.end());
        }
        return b;
    }
};

// Payload of a LASzip VLR: compressor, coder, then the items.
Bytes laszipPayload(uint16_t compressor, uint16_t coder,
                    const std::vector<std::array<uint16_t, 3>>& items) {
    // The fixed part is 34 bytes: compressor at 0, coder at 2, chunk size 50000 at 12 and item
    // count at 32; each item then appends type, size and version as three 16-bit values.
    Bytes p(34, 0);
    put<uint16_t>(p, 0, compressor);
    put<uint16_t>(p, 2, coder);
    put<uint32_t>(p, 12, 50000);
    put<uint16_t>(p, 32, uint16_t(items.size()));
    for (const auto& item : items) {
        for (uint16_t v : item) put<uint16_t>(p, p.size(), v);
    }
    return p;
}

// Format 3 with the 0x80 bit marking compressed points, no records, and one VLR under the LASzip
// user id and record id 22204 that holds the payload.
LasFile lazFile(Bytes payload) {
    LasFile f;
    f.format = 3 | 0x80;
    f.points = 0;
    f.vlrUser = "laszip encoded";
    f.vlrs.push_back({22204, std::move(payload)});
    return f;
}

// A reader opened on its own copy of the bytes (the library borrows them).
struct Opened {
    Bytes bytes;
    laszip::Reader* reader = nullptr;
    int result = 0;
    std::string error;
    const laszip::Header* header = nullptr;
    const laszip::Point* point = nullptr;

    // The bytes are moved into the member before opening, because the reader keeps pointing at
    // them and they must live as long as the reader does.
    explicit Opened(Bytes file, const laszip::OpenOptions& options = {}) : bytes(std::move(file)) {
        laszip::create(&reader);
        result = laszip::openReaderMemory(reader, bytes.data(), bytes.size(), nullptr, options);
        const char* text = "";
        // The error text is fetched even on success; the header and point pointers are only
        // fetched when opening worked and otherwise stay null.
        laszip::getError(reader, &text);
        error = text;
        if (result == 0) {
            laszip::getHeaderPointer(reader, &header);
            laszip::getPointPointer(reader, &point);
        }
    }
    ~Opened() { laszip::destroy(reader); }
    // Returns the reader's current error text, used after a readPoint that failed.
    std::string readError() {
        const char* text = "";
        laszip::getError(reader, &text);
        return text;
    }
};

}  // namespace

TEST(LaszipHeaderTest, ReadsTheFieldsOfEachVersion) {
    for (uint8_t minor : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(int(minor));
        LasFile f;
        f.minor = minor;
        Bytes b = f.build();
        // These offsets are the same for minors 0 to 4, so one set of writes checks that every
        // version's header is parsed from the same places.
        put<double>(b, 131, 0.5);      // x scale
        put<double>(b, 155, 1000.0);   // x offset
        put<double>(b, 179, 9.0);      // max x
        put<double>(b, 219, -2.0);     // min z
        Opened o(b);
        ASSERT_EQ(o.result, 0) << o.error;
        EXPECT_EQ(o.header->versionMinor, minor);
        EXPECT_EQ(o.header->pointDataFormat, 3);
        EXPECT_EQ(o.header->pointCount, 3u);
        EXPECT_EQ(o.header->xScaleFactor, 0.5);
        EXPECT_EQ(o.header->xOffset, 1000.0);
        EXPECT_EQ(o.header->maxX, 9.0);
        EXPECT_EQ(o.header->minZ, -2.0);
        // No LASzip VLR is present, so compressor 0 marks uncompressed points.
        EXPECT_EQ(o.header->compressor, 0);
    }
}

TEST(LaszipHeaderTest, Las14UsesTheExtendedCountWhenTheLegacyCountIsZero) {
    LasFile f;
    f.minor = 4;
    f.format = 6;
    f.recordLength = 30;
    f.points = 0;
    // The legacy 32-bit count is 0, so the 1.4 header's 64-bit count of five billion is the one
    // the reader must report.
    f.extendedCount = 5000000000ull;
    Opened o(f.build());
    ASSERT_EQ(o.result, 0) << o.error;
    EXPECT_EQ(o.header->pointCount, 5000000000ull);
    // The file holds no records: the first read fails, nothing is allocated
    // for the declared count.
    EXPECT_NE(laszip::readPoint(o.reader), 0);
    // Points are numbered from zero, so a file with no records fails at point 0.
    EXPECT_EQ(o.readError(), "the file ends before point 0");
}

TEST(LaszipHeaderTest, ExtraBytesAndVlrsAreReported) {
    LasFile f;
    // Format 3 records take 34 bytes, so a record length of 40 leaves 6 extra bytes per point.
    f.recordLength = 40;
    f.vlrs.push_back({7, Bytes{1, 2, 3}});
    f.vlrs.push_back({8, Bytes(100, 9)});
    Opened o(f.build());
    ASSERT_EQ(o.result, 0) << o.error;
    EXPECT_EQ(o.header->extraBytesPerPoint, 6u);
    ASSERT_EQ(o.header->vlrs.size(), 2u);
    EXPECT_STREQ(o.header->vlrs[0].userId, "test");
    EXPECT_EQ(o.header->vlrs[0].recordId, 7);
    EXPECT_EQ(o.header->vlrs[0].recordLength, 3u);
    EXPECT_EQ(o.header->vlrs[0].data[2], 3);
    EXPECT_EQ(o.header->vlrs[1].recordLength, 100u);
}

TEST(LaszipHeaderTest, UnpacksUncompressedRecords) {
    // Format 3 with the classification flags set around class 5; format 6
    // with an 8-bit class above 31; format 8 with NIR.
    LasFile f3;
    Bytes b3 = f3.build();
    uint32_t offset;
    std::memcpy(&offset, b3.data() + 96, 4);
    // Records start at the stored data offset and are 34 bytes long in format 3, so this is record
    // 1, whose X is 1.
    size_t rec = offset + 34;  // second record
    put<int32_t>(b3, rec + 4, -7);
    put<uint16_t>(b3, rec + 12, 65535);
    // The top three bits are the synthetic, key-point and withheld flags; only the low five bits,
    // 5, must come out as the class.
    b3[rec + 15] = 0xE0 | 5;
    // Format 3 keeps red at +28, green at +30 and blue at +32.
    put<uint16_t>(b3, rec + 28, 1000);
    put<uint16_t>(b3, rec + 32, 3000);
    Opened o3(b3);
    ASSERT_EQ(o3.result, 0) << o3.error;
    ASSERT_EQ(laszip::readPoint(o3.reader), 0);
    ASSERT_EQ(laszip::readPoint(o3.reader), 0);
    EXPECT_EQ(o3.point->X, 1);
    EXPECT_EQ(o3.point->Y, -7);
    EXPECT_EQ(o3.point->intensity, 65535);
    EXPECT_EQ(o3.point->classification, 5);
    EXPECT_EQ(o3.point->rgb[0], 1000);
    EXPECT_EQ(o3.point->rgb[2], 3000);

    LasFile f8;
    f8.minor = 4;
    f8.format = 8;
    f8.recordLength = 38;
    Bytes b8 = f8.build();
    uint32_t first;
    std::memcpy(&first, b8.data() + 96, 4);
    // Format 8 has a whole class byte at +16 and NIR at +36, which shows up as rgb[3]; the test
    // expects the legacy class field to stay 0 when the class is 65.
    b8[first + 16] = 65;
    put<uint16_t>(b8, first + 36, 4242);
    Opened o8(b8);
    ASSERT_EQ(o8.result, 0) << o8.error;
    ASSERT_EQ(laszip::readPoint(o8.reader), 0);
    EXPECT_EQ(o8.point->extendedClassification, 65);
    EXPECT_EQ(o8.point->classification, 0);
    EXPECT_EQ(o8.point->rgb[3], 4242);
}

TEST(LaszipHeaderTest, ReadingStopsAtTheDeclaredCountAndAtTheEndOfTheFile) {
    LasFile f;
    Bytes b = f.build();
    {
        Opened o(b);
        // Three declared points: the fourth read fails even though the file has no bytes beyond
        // the last record.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(laszip::readPoint(o.reader), 0);
        EXPECT_NE(laszip::readPoint(o.reader), 0);
        EXPECT_EQ(o.readError(), "all points have been read");
    }
    // With one byte cut, records 0 and 1 are complete and the third read fails at zero-based point
    // 2.
    b.resize(b.size() - 1);  // the last record is cut
    Opened o(b);
    EXPECT_EQ(laszip::readPoint(o.reader), 0);
    EXPECT_EQ(laszip::readPoint(o.reader), 0);
    EXPECT_NE(laszip::readPoint(o.reader), 0);
    EXPECT_EQ(o.readError(), "the file ends before point 2");
}

TEST(LaszipHeaderTest, RefusesMalformedHeaders) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* error;
    };
    // The default LasFile is a 227-byte 1.2 header plus 3 records of 34 bytes, which gives the 329
    // bytes quoted in several messages.
    auto plain = [](std::function<void(Bytes&)> change) {
        return [change] {
            Bytes b = LasFile().build();
            change(b);
            return b;
        };
    };
    // Builds a compressed file around a LASzip payload and optionally changes the LasFile before
    // build() runs.
    auto laz = [](Bytes payload, std::function<void(LasFile&)> change = nullptr) {
        return [payload, change] {
            LasFile f = lazFile(payload);
            if (change) change(f);
            return f.build();
        };
    };
    using Item = std::array<uint16_t, 3>;
    // Type, size and version triples; their sizes add up to 20 + 8 + 6 = 34, the format 3 record,
    // so dropping RGB12 gives the 28 quoted below.
    const Item p10{6, 20, 2}, gps{7, 8, 2}, rgb{8, 6, 2};
    const std::vector<Case> cases = {
        {"empty file", [] { return Bytes(); }, "not a LAS file (the file does not start with LASF)"},
        {"wrong signature", plain([](Bytes& b) { b[0] = 'X'; }),
         "not a LAS file (the file does not start with LASF)"},
        {"short file", [] { Bytes b = LasFile().build(); b.resize(100); return b; },
         "the file is too short for a LAS header (100 bytes)"},
        {"version 2", plain([](Bytes& b) { b[24] = 2; }), "LAS version 2.2 is not supported"},
        {"small header", plain([](Bytes& b) { put<uint16_t>(b, 94, 200); }),
         "the header size 200 is smaller than the 227 bytes of a LAS header"},
        {"short 1.4 header", plain([](Bytes& b) { b[25] = 4; }),
         "the header size 227 is smaller than the 375 bytes of a LAS 1.4 header"},
        {"header beyond file", plain([](Bytes& b) { put<uint16_t>(b, 94, 60000); }),
         "the file ends inside its header (329 of 60000 bytes)"},
        {"points inside header", plain([](Bytes& b) { put<uint32_t>(b, 96, 100); }),
         "the point data offset 100 lies inside the 227-byte header"},
        {"points beyond file", plain([](Bytes& b) { put<uint32_t>(b, 96, 5000); }),
         "the point data offset 5000 lies beyond the end of the file (329 bytes)"},
        {"VLR count", plain([](Bytes& b) { put<uint32_t>(b, 100, 1069128089); }),
         "the header declares 1069128089 VLRs, but the 0 bytes before the point data hold at most 0"},
        {"compressed without VLR", plain([](Bytes& b) { b[104] = 0x83; }),
         "the point format byte 131 marks compressed points, but the file has no LASzip VLR"},
        {"record too short", plain([](Bytes& b) { put<uint16_t>(b, 105, 20); }),
         "the point record length 20 is too short for point format 3 (34 bytes)"},
        {"record length 0", plain([](Bytes& b) { put<uint16_t>(b, 105, 0); }), "the point record length is 0"},
        {"absurd count",
         [] {
             LasFile f;
             f.minor = 4;
             f.format = 6;
             f.recordLength = 30;
             f.points = 0;
             // The legacy count is 0, so the extended count of all ones is the one the reader has
             // to refuse.
             f.extendedCount = ~0ull;
             return f.build();
         },
         "the header declares 18446744073709551615 points, more than any file can hold"},
        {"LASzip VLR too short", laz(Bytes(20, 0)), "the LASzip VLR is too short (20 bytes)"},
        {"LASzip item list cut", laz([&] { Bytes p = laszipPayload(2, 0, {p10, gps, rgb}); p.resize(40); return p; }()),
         "the LASzip VLR is too short for its 3 items"},
        {"compressor", laz(laszipPayload(16, 0, {p10, gps, rgb})), "compressor 16 is not supported"},
        {"coder", laz(laszipPayload(2, 15, {p10, gps, rgb})), "coder 15 is not supported"},
        {"no items", laz(laszipPayload(2, 0, {})), "the LASzip VLR lists no items"},
        {"item type", laz(laszipPayload(2, 0, {p10, {3, 8, 2}, rgb})), "item type 3 is not supported"},
        {"item size", laz(laszipPayload(2, 0, {{6, 21, 2}, gps, rgb})), "item POINT10 has size 21, which is not valid"},
        {"item version", laz(laszipPayload(2, 0, {{6, 20, 3}, gps, rgb})), "item POINT10 version 3 is not supported"},
        {"wave packet version", laz(laszipPayload(2, 0, {p10, gps, rgb, {9, 29, 2}})),
         "item WAVEPACKET13 version 2 is not supported"},
        {"item sizes", laz(laszipPayload(2, 0, {p10, gps})), "the LASzip items add up to 28 bytes, but a point record has 34"},
        {"items for another format", laz(laszipPayload(2, 0, {p10, rgb, gps})),
         "the compressed items (POINT10, RGB12, GPSTIME11) do not match point format 3"},
        {"layered compressor for format 3", laz(laszipPayload(3, 0, {p10, gps, rgb})),
         "the compressed items (POINT10, GPSTIME11, RGB12) do not match point format 3 and the layered compressor"},
        {"unknown compressed format", laz(laszipPayload(2, 0, {p10, gps, rgb}), [](LasFile& f) { f.format = 0x80 | 12; }),
         "point format 12 cannot be decompressed"},
    };
    // Each case must fail to open with exactly its message, and the header pointer must then be
    // refused with a return of 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.make();
        Opened o(bytes);
        EXPECT_NE(o.result, 0);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(laszip::getHeaderPointer(o.reader, &o.header), 1);
    }
}

TEST(LaszipHeaderTest, AcceptsAValidLaszipVlrAndReportsCompression) {
    LasFile f = lazFile(laszipPayload(2, 0, {{6, 20, 2}, {7, 8, 2}, {8, 6, 2}}));
    Bytes b = f.build();
    laszip::Reader* reader;
    laszip::create(&reader);
    bool compressed = false;
    // The third argument reports whether the points are compressed; the reported format is 3, with
    // the 0x80 bit removed.
    ASSERT_EQ(laszip::openReaderMemory(reader, b.data(), b.size(), &compressed), 0);
    const laszip::Header* h;
    laszip::getHeaderPointer(reader, &h);
    EXPECT_TRUE(compressed);
    EXPECT_EQ(h->pointDataFormat, 3);
    EXPECT_EQ(h->compressor, 2);
    // Taken from the payload's chunk size field at offset 12.
    EXPECT_EQ(h->chunkSize, 50000u);
    ASSERT_EQ(h->items.size(), 3u);
    EXPECT_EQ(h->items[2].type, 8);
    EXPECT_EQ(laszip::closeReader(reader), 0);
    EXPECT_EQ(laszip::destroy(reader), 0);
}

TEST(LaszipHeaderTest, UnreadableFilesReportTheSystemError) {
    laszip::Reader* reader;
    laszip::create(&reader);
    // The same reader is opened twice; the second failure must replace the first error with a
    // directory error.
    EXPECT_NE(laszip::openReader(reader, "/nonexistent/dir/file.las", nullptr), 0);
    const char* text;
    laszip::getError(reader, &text);
    EXPECT_STREQ(text, "No such file or directory");
    EXPECT_NE(laszip::openReader(reader, "/", nullptr), 0);
    laszip::getError(reader, &text);
    EXPECT_STREQ(text, "is a directory");
    laszip::destroy(reader);
}
