// Our LAS/LAZ decoding library: reads LAS 1.0 to 1.4 files, uncompressed or
// compressed with any of the three LASzip compressors, and hands out their
// points one at a time.
//
// The calls follow the usual reader life cycle of a LASzip-style C interface:
//
//   getVersion (optional) -> create -> openReader -> getHeaderPointer,
//   getPointPointer -> readPoint ... -> closeReader -> destroy
//
// Every call returns 0 on success and a non-zero code on failure; getError
// then returns a text that says what went wrong (in plain words, without the
// file name). The header and point structures belong to the reader: the
// header is valid from a successful open until closeReader, and readPoint
// refills the point structure in place.
//
// Compressed files are decoded chunk by chunk. With OpenOptions::threads > 1
// and a usable chunk table, worker threads decode a few chunks ahead of the
// consumer; the points, their order and any error are exactly those of
// single-threaded decoding. The workers are joined by closeReader (and by
// destroy), also after an error.
//
// Thread safety: one reader is used by one thread; different readers are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace laszip {

// One variable-length record (VLR or EVLR). The payload is not copied:
// `data` points into the file's bytes and is valid until closeReader.
struct Vlr {
    uint16_t reserved = 0;
    char userId[17] = {};       // 16 bytes in the file, NUL-terminated here
    uint16_t recordId = 0;
    uint64_t recordLength = 0;  // payload bytes present (a VLR running into
                                // the point data is clipped there)
    char description[33] = {};  // 32 bytes in the file, NUL-terminated here
    const uint8_t* data = nullptr;
};

// One item of the LASzip item list: what one part of a point record is and
// how it is compressed.
struct LazItem {
    uint16_t type = 0;
    uint16_t size = 0;
    uint16_t version = 0;
};

// Public header block of the file, field by field, plus its (E)VLRs and the
// compression facts. Coordinates: a record's X times xScaleFactor plus
// xOffset is the x position, and likewise for y and z.
struct Header {
    char fileSignature[5] = {};
    uint16_t fileSourceId = 0;
    uint16_t globalEncoding = 0;
    uint8_t projectGuid[16] = {};
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    char systemIdentifier[33] = {};
    char generatingSoftware[33] = {};
    uint16_t fileCreationDay = 0;
    uint16_t fileCreationYear = 0;
    uint16_t headerSize = 0;
    uint32_t offsetToPointData = 0;
    uint32_t numberOfVariableLengthRecords = 0;
    uint8_t pointDataFormat = 0;  // compression bits masked off
    uint16_t pointDataRecordLength = 0;
    uint32_t numberOfPointRecords = 0;  // the legacy 32-bit count
    uint32_t numberOfPointsByReturn[5] = {};
    double xScaleFactor = 0, yScaleFactor = 0, zScaleFactor = 0;
    double xOffset = 0, yOffset = 0, zOffset = 0;
    double maxX = 0, minX = 0, maxY = 0, minY = 0, maxZ = 0, minZ = 0;
    // LAS 1.3 and later (0 in older headers).
    uint64_t startOfWaveformDataPacketRecord = 0;
    // LAS 1.4 and later (0 in older headers).
    uint64_t startOfFirstExtendedVariableLengthRecord = 0;
    uint32_t numberOfExtendedVariableLengthRecords = 0;
    uint64_t extendedNumberOfPointRecords = 0;
    uint64_t extendedNumberOfPointsByReturn[15] = {};

    std::vector<Vlr> vlrs;
    // EVLRs that lie complete inside the file (a truncated file loses them).
    std::vector<Vlr> evlrs;

    // Number of points the reader delivers: the legacy count, or the 64-bit
    // count when the legacy count is 0.
    uint64_t pointCount = 0;
    // Bytes per record beyond the point format's standard size.
    uint32_t extraBytesPerPoint = 0;

    // Compression: 0 none, 1 point-wise, 2 point-wise chunked, 3 layered.
    uint16_t compressor = 0;
    uint32_t chunkSize = 0;  // 0xFFFFFFFF: variable chunks
    std::vector<LazItem> items;
};

// The current point. Filled by readPoint from the record; fields a point
// format lacks are 0. `record` points at the raw LAS record of
// pointDataRecordLength bytes (valid until the next readPoint), through which
// the fields not unpacked here (GPS time, wave packet, extra bytes...) are
// reached; see the accessors below.
struct Point {
    int32_t X = 0, Y = 0, Z = 0;
    uint16_t intensity = 0;
    // Formats 0-5: the class bits of the classification byte (0..31).
    // Formats 6-10: the 8-bit class when below 32, else 0 (the classic 5-bit
    // view of the extended class).
    uint8_t classification = 0;
    // Formats 6-10: the full 8-bit class. Formats 0-5: same as classification.
    uint8_t extendedClassification = 0;
    uint16_t rgb[4] = {};  // red, green, blue, near infrared
    const uint8_t* record = nullptr;
};

// GPS time of the current point, 0 for formats without one.
double pointGpsTime(const Header& header, const Point& point);
// Return number and number of returns (4 bits each in formats 6-10).
int pointReturnNumber(const Header& header, const Point& point);
int pointNumberOfReturns(const Header& header, const Point& point);
// Pointer to the extra bytes of the record, or null when there are none.
const uint8_t* pointExtraBytes(const Header& header, const Point& point);

// Standard record size of a point format (0..10), 0 for unknown formats.
uint32_t pointFormatSize(uint32_t format);

struct Reader;

struct OpenOptions {
    // Decoding threads for compressed files: 1 decodes on the caller's thread;
    // more decode chunks ahead on that many workers (0: one per core; at most
    // 16). Workers need the file's chunk table; without one, or with a single
    // chunk, decoding stays on the caller's thread.
    int threads = 1;
    // Layered files (formats 6-10) only: decode just position, intensity,
    // classification and color, leaving the other fields at each chunk's
    // first-point values. Point-wise files always decode everything.
    bool positionAttributesOnly = false;
};

int getVersion(uint8_t* major, uint8_t* minor, uint16_t* revision, uint32_t* build);
int create(Reader** reader);
// Opens the file and reads its header. `compressed` (may be null) tells
// whether the points are LAZ-compressed.
int openReader(Reader* reader, const char* path, bool* compressed,
               const OpenOptions& options = OpenOptions());
// The same for a file held in memory; the bytes must outlive the reader.
int openReaderMemory(Reader* reader, const uint8_t* data, size_t size, bool* compressed,
                     const OpenOptions& options = OpenOptions());
// Text of the last error, "" when none.
int getError(Reader* reader, const char** error);
int getHeaderPointer(Reader* reader, const Header** header);
int getPointPointer(Reader* reader, const Point** point);
// Reads the next point into the point structure. Fails when all points have
// been read, or when the point cannot be read (truncated or corrupt data).
int readPoint(Reader* reader);
int closeReader(Reader* reader);
int destroy(Reader* reader);

}  // namespace laszip
