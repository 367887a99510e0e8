/*
 * Keeps the parallel point arrays of PointBuffer in step, derives encoder settings from the
 * configuration, counts the points of a coded tile, converts the point-size hint to and from its
 * header byte, and writes and reads varints. ByteReader's reads all fail through logger.fatal with
 * the same message, and its varint read goes through tryReadVarint, the non-fatal core it shares
 * with other callers.
 */
#include "codec/tile.h"

#include <bit>
#include <cmath>
#include <ostream>

#include "app/config/config.h"
#include "support/logger.h"

int PointBuffer::attributeMask() const {
    int mask = 0;
    if (!colors.empty()) mask |= kColors;
    if (!intensities.empty()) mask |= kIntensities;
    if (!classes.empty()) mask |= kClasses;
    return mask;
}

void PointBuffer::clear() {
    positions.clear();
    colors.clear();
    intensities.clear();
    classes.clear();
}

void PointBuffer::reserve(size_t n, int mask) {
    positions.reserve(3 * n);
    if (mask & kColors) colors.reserve(3 * n);
    if (mask & kIntensities) intensities.reserve(n);
    if (mask & kClasses) classes.reserve(n);
}

void PointBuffer::releaseSpare() {
    positions.shrink_to_fit();
    colors.shrink_to_fit();
    intensities.shrink_to_fit();
    classes.shrink_to_fit();
}

void PointBuffer::release() {
    std::vector<float>().swap(positions);
    std::vector<uint8_t>().swap(colors);
    std::vector<uint8_t>().swap(intensities);
    std::vector<uint8_t>().swap(classes);
}

void PointBuffer::append(const PointBuffer& source) {
    // The offset is taken in double before the conversion, so large origins cancel while precision
    // is still kept; for example, origins 1000000.25 and 1000000.0 give an offset of exactly 0.25.
    const float offset[3] = {static_cast<float>(source.origin[0] - origin[0]),
                             static_cast<float>(source.origin[1] - origin[1]),
                             static_cast<float>(source.origin[2] - origin[2])};
    // Positions are resized once and then filled in place; n is source.size(), so the loop reads
    // exactly 3n floats.
    const size_t base = positions.size();
    positions.resize(base + source.positions.size());
    float* out = positions.data() + base;
    const float* in = source.positions.data();
    const size_t n = source.size();
    for (size_t i = 0; i < n; ++i) {
        out[3 * i + 0] = in[3 * i + 0] + offset[0];
        out[3 * i + 1] = in[3 * i + 1] + offset[1];
        out[3 * i + 2] = in[3 * i + 2] + offset[2];
    }
    // The attribute arrays keep one entry per position only when both buffers carry the same
    // attributes.
    colors.insert(colors.end(), source.colors.begin(), source.colors.end());
    intensities.insert(intensities.end(), source.intensities.begin(), source.intensities.end());
    classes.insert(classes.end(), source.classes.begin(), source.classes.end());
}

TileCodecParams makeTileCodecParams(const Config& config) {
    TileCodecParams params;
    // A tile size of 512 keeps the default of 9 levels, and 256 sets 8. The size is checked before
    // the quality word.
    if (config.tileSize == 256) {
        params.levels = 8;
    } else if (config.tileSize != 512) {
        logger.fatal("Tile size must be 256 or 512.");
    }
    if (config.quality == "high") {
        params.innerCellType = 1;
        params.leafCellType = 3;
        params.jpegQuality = 95.0f;
    } else if (config.quality == "medium" || config.quality == "med") {
        params.innerCellType = 1;
        params.leafCellType = 2;
        params.jpegQuality = 90.0f;
    } else if (config.quality == "low") {
        params.innerCellType = 0;
        params.leafCellType = 2;
        params.jpegQuality = 85.0f;
    } else {
        logger.fatal("Quality must be one of: low, medium, high");
    }
    return params;
}

size_t tilePointCount(const Tile& tile) {
    // A leaf's pointStream and an inner tile's cellStream each hold one byte per output point, so
    // their length is the count.
    const std::vector<uint8_t>& stream = tile.isLeaf ? tile.pointStream : tile.cellStream;
    if (!stream.empty()) return stream.size();
    if (!tile.colors.empty()) return tile.colors.size() / 3;
    if (!tile.intensities.empty()) return tile.intensities.size();
    if (!tile.classes.empty()) return tile.classes.size();
    size_t count = 0;
    // With no stream or attributes, each set bit of a lowest-level mask is one occupied cell, and
    // so one point; for example, masks 0x03 and 0x80 give 3.
    if (!tile.levelStreams.empty()) {
        for (uint8_t mask : tile.levelStreams[0]) count += static_cast<size_t>(std::popcount(mask));
    }
    return count;
}

// For example, a hint of 1.5 gives 24. NaN fails the comparison and gives 0, as does any hint that
// rounds to 0 or below.
uint8_t pointSizeHintByte(float hint) {
    const float scaled = std::round(16.0f * hint);
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 255.0f) return 255;
    return static_cast<uint8_t>(scaled);
}

// Multiplying by 1/16 undoes the scaling, so byte 24 reads back as 1.5.
float pointSizeHintFromByte(uint8_t byte) { return static_cast<float>(byte) * 0.0625f; }

void writeVarint(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low 7 bits and adds the continuation bit; for example, 300 is written
        // as 0xAC 0x02.
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void writeVarint(std::ostream& out, uint64_t value) {
    // Ten bytes hold 70 bits, enough for any 64-bit value, so the buffer cannot overflow.
    char bytes[kMaxVarintBytes];
    int n = 0;
    while (value >= 0x80) {
        bytes[n++] = static_cast<char>(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    bytes[n++] = static_cast<char>(static_cast<uint8_t>(value));
    out.write(bytes, n);
}

bool tryReadVarint(const uint8_t*& pos, const uint8_t* end, uint64_t& value) {
    uint64_t result = 0;
    const uint8_t* p = pos;
    // The shift runs through 0, 7, ..., 63, so at most ten bytes are read.
    for (int shift = 0; shift < 7 * kMaxVarintBytes; shift += 7) {
        if (p == end) return false;
        const uint8_t byte = *p++;
        const uint64_t group = byte & 0x7F;
        // The tenth byte may only hold the top bit of a 64-bit value.
        if (shift == 63 && group > 1) return false;
        result |= group << shift;
        if (!(byte & 0x80)) {
            value = result;
            // The caller's cursor moves only on success, so a failed read leaves pos where it was.
            pos = p;
            return true;
        }
    }
    // Ten bytes that all carry the continuation bit are rejected as overlong.
    return false;
}

uint8_t ByteReader::readByte() {
    if (pos == end) logger.fatal("Invalid tile data");
    return *pos++;
}

uint64_t ByteReader::readVarint() {
    uint64_t value = 0;
    if (!tryReadVarint(pos, end, value)) logger.fatal("Invalid tile data");
    return value;
}

size_t ByteReader::readLength() {
    const uint64_t value = readVarint();
    // A length is bounded by the bytes left, so no caller can size a buffer by a value larger than
    // the data.
    if (value > remaining()) logger.fatal("Invalid tile data");
    return static_cast<size_t>(value);
}

const uint8_t* ByteReader::readBytes(size_t n) {
    if (n > remaining()) logger.fatal("Invalid tile data");
    // The returned pointer points into the reader's own bytes, without a copy, so it is valid only
    // while those bytes live.
    const uint8_t* data = pos;
    pos += n;
    return data;
}
