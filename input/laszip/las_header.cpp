/*
 * Parses a LAS public header block held in memory and checks each size and offset against the
 * buffer length. It then walks the VLRs between the header and the point data, and the EVLRs after
 * the points. Records keep pointers into the buffer, so the buffer must outlive the Header. When a
 * LASzip VLR is present, readLaszipVlr checks its item list against the point format and
 * extra-byte count, which readHeader works out first.
 */
#include "input/laszip/las_header.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "input/laszip/byte_io.h"
#include "input/laszip/item_types.h"

namespace laszip {

namespace {

// The fixed fields end at byte 227 (minZ at 219 plus 8 bytes). LAS 1.3 adds an 8-byte waveform
// offset up to 235, and 1.4 adds the EVLR and 64-bit count fields up to 375.
constexpr uint32_t kHeaderSize10 = 227;  // LAS 1.0 - 1.2
constexpr uint32_t kHeaderSize13 = 235;
constexpr uint32_t kHeaderSize14 = 375;
constexpr uint32_t kVlrHeaderSize = 54;
constexpr uint32_t kEvlrHeaderSize = 60;
constexpr uint16_t kLaszipRecordId = 22204;

// Formats into a fixed 256-byte buffer, so longer messages are cut short; it returns false so
// callers can write return fail(...).
__attribute__((format(printf, 2, 3))) bool fail(std::string& error, const char* fmt, ...) {
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    error = buffer;
    return false;
}

// Text fields need not be NUL-terminated in the file, so dst must hold n + 1 bytes to take the
// terminator.
void copyText(char* dst, const uint8_t* src, size_t n) {
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Reads a VLR or EVLR header at p: 54 bytes, or 60 with a 64-bit length.
void readRecordHeader(const uint8_t* p, bool extended, Vlr& vlr) {
    // The user id sits at 2 to 17, the record id at 18 and the length at 20. The description
    // follows the length at 22 (2-byte length) or 28 (8-byte length), which gives the 54- and
    // 60-byte totals.
    vlr.reserved = load<uint16_t>(p);
    copyText(vlr.userId, p + 2, 16);
    vlr.recordId = load<uint16_t>(p + 18);
    if (extended) {
        vlr.recordLength = load<uint64_t>(p + 20);
        copyText(vlr.description, p + 28, 32);
    } else {
        vlr.recordLength = load<uint16_t>(p + 20);
        copyText(vlr.description, p + 22, 32);
    }
}

// The items a point format consists of, in record order, for the point-wise
// (formats 0-5) or the layered (formats 6-10) compressor.
int expectedItems(uint32_t format, uint16_t* types) {
    // Each row is padded with zero entries to four, and kCounts says how many are real. The caller
    // must keep format within 0..10 and pass room for five types, since an extra-bytes item may be
    // appended after the four copied.
    static const uint16_t kLists[11][4] = {
        {kItemPoint10},
        {kItemPoint10, kItemGpsTime11},
        {kItemPoint10, kItemRgb12},
        {kItemPoint10, kItemGpsTime11, kItemRgb12},
        {kItemPoint10, kItemGpsTime11, kItemWavepacket13},
        {kItemPoint10, kItemGpsTime11, kItemRgb12, kItemWavepacket13},
        {kItemPoint14},
        {kItemPoint14, kItemRgb14},
        {kItemPoint14, kItemRgbNir14},
        {kItemPoint14, kItemWavepacket14},
        {kItemPoint14, kItemRgbNir14, kItemWavepacket14},
    };
    static const int kCounts[11] = {1, 2, 2, 3, 3, 4, 1, 2, 2, 2, 3};
    std::memcpy(types, kLists[format], sizeof kLists[format]);
    return kCounts[format];
}

bool itemVersionSupported(uint16_t type, uint16_t version) {
    switch (type) {
    case kItemByte:
    case kItemPoint10:
    case kItemGpsTime11:
    case kItemRgb12:
        return version == 1 || version == 2;
    case kItemWavepacket13:
        return version == 1;
    case kItemPoint14:
    case kItemRgb14:
    case kItemRgbNir14:
    case kItemByte14:
        return version >= 2 && version <= 4;  // 2 is coded as 3
    case kItemWavepacket14:
        return version == 3 || version == 4;
    default:
        return false;
    }
}

// Parses and checks the LASzip VLR payload against the header's point format
// and record length.
bool readLaszipVlr(const Vlr& vlr, Header& h, std::string& error) {
    // The fixed part is 34 bytes: compressor at 0, coder at 2, chunk size at 12 and item count at
    // 32. Item entries of 6 bytes (type, size, version) start at 34, so three items need 52 bytes.
    const uint8_t* p = vlr.data;
    if (vlr.recordLength < 34) return fail(error, "the LASzip VLR is too short (%u bytes)", unsigned(vlr.recordLength));
    uint16_t compressor = load<uint16_t>(p);
    uint16_t coder = load<uint16_t>(p + 2);
    uint32_t chunkSize = load<uint32_t>(p + 12);
    uint16_t count = load<uint16_t>(p + 32);
    if (vlr.recordLength < 34 + 6 * uint64_t(count)) {
        return fail(error, "the LASzip VLR is too short for its %u items", unsigned(count));
    }
    if (compressor > 3) return fail(error, "compressor %u is not supported", unsigned(compressor));
    if (coder != 0) return fail(error, "coder %u is not supported", unsigned(coder));
    if (count == 0) return fail(error, "the LASzip VLR lists no items");

    h.items.clear();
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        LazItem item;
        item.type = load<uint16_t>(p + 34 + 6 * i);
        item.size = load<uint16_t>(p + 36 + 6 * i);
        item.version = load<uint16_t>(p + 38 + 6 * i);
        const char* name = itemName(item.type);
        if (!name) return fail(error, "item type %u is not supported", unsigned(item.type));
        uint32_t size = itemSize(item.type);
        // Fixed-size items must declare exactly their size; the BYTE items, for which itemSize
        // gives 0, accept any non-zero size.
        if (size ? item.size != size : item.size == 0) {
            return fail(error, "item %s has size %u, which is not valid", name, unsigned(item.size));
        }
        if (!itemVersionSupported(item.type, item.version)) {
            return fail(error, "item %s version %u is not supported", name, unsigned(item.version));
        }
        total += item.size;
        h.items.push_back(item);
    }
    // Example: format 3 is 34 bytes, so a 38-byte record needs POINT10 20 + GPSTIME11 8 + RGB12 6
    // + a 4-byte BYTE item.
    if (total != h.pointDataRecordLength) {
        return fail(error, "the LASzip items add up to %u bytes, but a point record has %u",
                    unsigned(total), unsigned(h.pointDataRecordLength));
    }

    // The items must be those of the point format, in record order, plus one
    // extra-bytes item when the records are longer than the format.
    uint32_t format = h.pointDataFormat;
    bool layeredFormat = format >= 6;
    // Compressor 3 must go with formats 6-10 and any other compressor with formats 0-5; formats
    // above 10 never match.
    bool itemsMatch = format <= 10 && (compressor == 3) == layeredFormat;
    if (itemsMatch) {
        uint16_t types[5];
        int n = expectedItems(format, types);
        // Relies on extraBytesPerPoint, which readHeader sets before calling here; at most one
        // extra-bytes item is expected, and it must come last.
        if (h.extraBytesPerPoint) types[n++] = layeredFormat ? kItemByte14 : kItemByte;
        itemsMatch = n == int(count);
        for (int i = 0; itemsMatch && i < n; ++i) itemsMatch = h.items[i].type == types[i];
    }
    // With compressor 0 a mismatching list is tolerated, since the reader then treats the points
    // as uncompressed.
    if (!itemsMatch && compressor != 0) {
        std::string list;
        for (const LazItem& item : h.items) list += std::string(list.empty() ? "" : ", ") + itemName(item.type);
        return fail(error, "the compressed items (%s) do not match point format %u%s", list.c_str(),
                    unsigned(format), compressor == 3 ? " and the layered compressor" : "");
    }
    h.compressor = compressor;
    h.chunkSize = chunkSize;
    // A chunk size of 0 with compressor 2 or 3 becomes 0xFFFFFFFF, which the reader takes to mean
    // that each chunk's point count comes from the chunk table.
    if (compressor >= 2 && chunkSize == 0) h.chunkSize = 0xFFFFFFFFu;  // variable chunks
    return true;
}

}  // namespace

const char* itemName(uint16_t type) {
    switch (type) {
    case kItemByte: return "BYTE";
    case kItemPoint10: return "POINT10";
    case kItemGpsTime11: return "GPSTIME11";
    case kItemRgb12: return "RGB12";
    case kItemWavepacket13: return "WAVEPACKET13";
    case kItemPoint14: return "POINT14";
    case kItemRgb14: return "RGB14";
    case kItemRgbNir14: return "RGBNIR14";
    case kItemWavepacket14: return "WAVEPACKET14";
    case kItemByte14: return "BYTE14";
    default: return nullptr;
    }
}

// BYTE and BYTE14 fall to the default 0, like unknown types, because their size is whatever the
// record has left.
uint32_t itemSize(uint16_t type) {
    switch (type) {
    case kItemPoint10: return 20;
    case kItemGpsTime11: return 8;
    case kItemRgb12: return 6;
    case kItemWavepacket13: return 29;
    case kItemPoint14: return 30;
    case kItemRgb14: return 6;
    case kItemRgbNir14: return 8;
    case kItemWavepacket14: return 29;
    default: return 0;
    }
}

// Record sizes of the standard point formats 0 to 10; 0 marks any other format, which readHeader
// treats as having no known layout.
uint32_t pointFormatSize(uint32_t format) {
    static const uint32_t kSizes[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    return format <= 10 ? kSizes[format] : 0;
}

bool readHeader(const uint8_t* data, uint64_t size, Header& h, std::string& error) {
    h = Header();
    if (size < 4 || std::memcmp(data, "LASF", 4) != 0) {
        return fail(error, "not a LAS file (the file does not start with LASF)");
    }
    // Every fixed field read below lies in the first 227 bytes, so this one check keeps those
    // loads in bounds.
    if (size < kHeaderSize10) {
        return fail(error, "the file is too short for a LAS header (%llu bytes)", (unsigned long long)size);
    }
    std::memcpy(h.fileSignature, data, 4);
    h.fileSourceId = load<uint16_t>(data + 4);
    h.globalEncoding = load<uint16_t>(data + 6);
    std::memcpy(h.projectGuid, data + 8, 16);
    h.versionMajor = data[24];
    h.versionMinor = data[25];
    copyText(h.systemIdentifier, data + 26, 32);
    copyText(h.generatingSoftware, data + 58, 32);
    h.fileCreationDay = load<uint16_t>(data + 90);
    h.fileCreationYear = load<uint16_t>(data + 92);
    h.headerSize = load<uint16_t>(data + 94);
    h.offsetToPointData = load<uint32_t>(data + 96);
    h.numberOfVariableLengthRecords = load<uint32_t>(data + 100);
    uint8_t formatByte = data[104];
    h.pointDataRecordLength = load<uint16_t>(data + 105);
    h.numberOfPointRecords = load<uint32_t>(data + 107);
    for (int i = 0; i < 5; ++i) h.numberOfPointsByReturn[i] = load<uint32_t>(data + 111 + 4 * i);
    h.xScaleFactor = load<double>(data + 131);
    h.yScaleFactor = load<double>(data + 139);
    h.zScaleFactor = load<double>(data + 147);
    h.xOffset = load<double>(data + 155);
    h.yOffset = load<double>(data + 163);
    h.zOffset = load<double>(data + 171);
    h.maxX = load<double>(data + 179);
    h.minX = load<double>(data + 187);
    h.maxY = load<double>(data + 195);
    h.minY = load<double>(data + 203);
    h.maxZ = load<double>(data + 211);
    h.minZ = load<double>(data + 219);

    if (h.versionMajor != 1) {
        return fail(error, "LAS version %u.%u is not supported", unsigned(h.versionMajor), unsigned(h.versionMinor));
    }
    if (h.headerSize < kHeaderSize10) {
        return fail(error, "the header size %u is smaller than the %u bytes of a LAS header",
                    unsigned(h.headerSize), unsigned(kHeaderSize10));
    }
    if (h.versionMinor >= 4 && h.headerSize < kHeaderSize14) {
        return fail(error, "the header size %u is smaller than the %u bytes of a LAS 1.%u header",
                    unsigned(h.headerSize), unsigned(kHeaderSize14), unsigned(h.versionMinor));
    }
    // From here on headerSize <= size, which keeps the version-specific loads inside the buffer;
    // the last 1.4 field ends at 255 + 8 * 15 = 375.
    if (h.headerSize > size) {
        return fail(error, "the file ends inside its header (%llu of %u bytes)", (unsigned long long)size,
                    unsigned(h.headerSize));
    }
    if (h.versionMinor >= 3 && h.headerSize >= kHeaderSize13) {
        h.startOfWaveformDataPacketRecord = load<uint64_t>(data + 227);
    }
    if (h.versionMinor >= 4) {
        h.startOfFirstExtendedVariableLengthRecord = load<uint64_t>(data + 235);
        h.numberOfExtendedVariableLengthRecords = load<uint32_t>(data + 243);
        h.extendedNumberOfPointRecords = load<uint64_t>(data + 247);
        for (int i = 0; i < 15; ++i) h.extendedNumberOfPointsByReturn[i] = load<uint64_t>(data + 255 + 8 * i);
    }
    if (h.offsetToPointData < h.headerSize) {
        return fail(error, "the point data offset %u lies inside the %u-byte header",
                    unsigned(h.offsetToPointData), unsigned(h.headerSize));
    }
    if (h.offsetToPointData > size) {
        return fail(error, "the point data offset %u lies beyond the end of the file (%llu bytes)",
                    unsigned(h.offsetToPointData), (unsigned long long)size);
    }

    // VLRs fill the space between the header and the point data. A count
    // that cannot fit there is a corrupt header; within it, a last record
    // running into the point data is clipped.
    uint64_t pos = h.headerSize;
    uint64_t vlrEnd = h.offsetToPointData;
    // Example: a 227-byte header with points at 335 leaves 108 bytes, room for at most 2 VLR
    // headers.
    uint64_t fit = (vlrEnd - pos) / kVlrHeaderSize;
    if (h.numberOfVariableLengthRecords > fit) {
        return fail(error, "the header declares %u VLRs, but the %llu bytes before the point data hold at most %llu",
                    unsigned(h.numberOfVariableLengthRecords), (unsigned long long)(vlrEnd - pos),
                    (unsigned long long)fit);
    }
    h.vlrs.reserve(h.numberOfVariableLengthRecords);
    // The length guard also stops the loop once earlier payloads have used up the space, so a
    // count that passed the check above cannot read past the point data.
    for (uint32_t i = 0; i < h.numberOfVariableLengthRecords && vlrEnd - pos >= kVlrHeaderSize; ++i) {
        Vlr vlr;
        readRecordHeader(data + pos, false, vlr);
        pos += kVlrHeaderSize;
        if (vlr.recordLength > vlrEnd - pos) vlr.recordLength = vlrEnd - pos;
        vlr.data = data + pos;
        pos += vlr.recordLength;
        h.vlrs.push_back(vlr);
    }

    // EVLRs (LAS 1.4) follow the points; keep those that are complete. A
    // truncated file loses them without losing its points.
    if (h.versionMinor >= 4 && h.numberOfExtendedVariableLengthRecords > 0) {
        uint64_t epos = h.startOfFirstExtendedVariableLengthRecord;
        for (uint32_t i = 0; i < h.numberOfExtendedVariableLengthRecords; ++i) {
            // Stop at the first EVLR that starts inside the header or VLR area, lies beyond the
            // file, or sits too close to its end for a header; the EVLRs already read are kept.
            if (epos < h.offsetToPointData || epos > size || size - epos < kEvlrHeaderSize) break;
            Vlr evlr;
            readRecordHeader(data + epos, true, evlr);
            epos += kEvlrHeaderSize;
            // An EVLR whose payload runs past the end of the file is dropped along with all those
            // after it, rather than clipped like a VLR.
            if (evlr.recordLength > size - epos) break;
            evlr.data = data + epos;
            epos += evlr.recordLength;
            h.evlrs.push_back(evlr);
        }
    }

    h.pointCount = h.numberOfPointRecords;
    // A legacy count of 0 in a 1.4 file defers to the 64-bit count.
    if (h.pointCount == 0 && h.versionMinor >= 4) h.pointCount = h.extendedNumberOfPointRecords;
    if (h.pointCount > uint64_t(INT64_MAX)) {
        return fail(error, "the header declares %llu points, more than any file can hold",
                    (unsigned long long)h.pointCount);
    }

    const Vlr* laszipVlr = nullptr;
    for (const Vlr& vlr : h.vlrs) {
        // The first VLR with this user id and record id is taken; any later duplicates are
        // ignored.
        if (std::strcmp(vlr.userId, "laszip encoded") == 0 && vlr.recordId == kLaszipRecordId) {
            laszipVlr = &vlr;
            break;
        }
    }
    h.pointDataFormat = formatByte & 0x3F;
    // The top two bits of the format byte mark compressed points. They are an error only without a
    // LASzip VLR, and the VLR alone is enough to select decompression.
    if (!laszipVlr && (formatByte & 0xC0)) {
        return fail(error, "the point format byte %u marks compressed points, but the file has no LASzip VLR",
                    unsigned(formatByte));
    }
    // A zero length would make the reader's record count divide by zero.
    if (h.pointDataRecordLength == 0) return fail(error, "the point record length is 0");
    uint32_t standard = pointFormatSize(h.pointDataFormat);
    if (standard) {
        if (h.pointDataRecordLength < standard) {
            return fail(error, "the point record length %u is too short for point format %u (%u bytes)",
                        unsigned(h.pointDataRecordLength), unsigned(h.pointDataFormat), unsigned(standard));
        }
        // Example: format 1 records of 34 bytes carry 34 - 28 = 6 extra bytes; unknown formats
        // leave the count at 0.
        h.extraBytesPerPoint = h.pointDataRecordLength - standard;
    }
    if (laszipVlr) {
        // Unknown formats have no item list to check against, so their compressed points are
        // refused.
        if (!standard) {
            return fail(error, "point format %u cannot be decompressed", unsigned(h.pointDataFormat));
        }
        if (!readLaszipVlr(*laszipVlr, h, error)) return false;
    }
    return true;
}

}  // namespace laszip
