/*
 * Writes and reads the tagged tile layout: geometry is handed to the geometry codec and the
 * attribute payloads to the attribute codec, while the size of each section is recorded in
 * tile.sectionBytes. writeTile serializes the geometry into its own vector first, and readTile
 * clears the decoded fields, then dispatches on tags until the end tag. encodeTile and decodeTile
 * pass straight through to the geometry codec.
 */
#include "codec/tile_stream.h"

#include "codec/attributes.h"
#include "codec/geometry.h"
#include "support/logger.h"

namespace {

constexpr uint8_t kMagic = 0x54;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kTagGeometry = 1;
constexpr uint8_t kTagColors = 2;
constexpr uint8_t kTagIntensities = 3;
constexpr uint8_t kTagClasses = 4;
constexpr uint8_t kTagEnd = 255;

}  // namespace

void encodeTile(Tile& tile, PointBuffer& buffer, size_t first, size_t last, const Float3& boxMin,
                const Float3& boxMax, const TileCodecParams& params) {
    encodeGeometry(tile, buffer, first, last, boxMin, boxMax, params);
}

void writeTile(Tile& tile, std::vector<uint8_t>& out, const TileCodecParams& params) {
    // The geometry is built apart from `out` because its varint length must be written before the
    // payload.
    const std::vector<uint8_t> geometry = writeGeometry(tile);
    out.push_back(kMagic);
    out.push_back(kVersion);
    out.push_back(tile.isLeaf ? 1 : 0);
    out.push_back(tile.childMask);
    out.push_back(pointSizeHintByte(tile.pointSizeHint));

    // The counters are reset so that a section left out of this write reads 0, even on a tile that
    // was written before.
    tile.sectionBytes = {};
    out.push_back(kTagGeometry);
    writeVarint(out, geometry.size());
    out.insert(out.end(), geometry.begin(), geometry.end());
    tile.sectionBytes[0] = geometry.size();

    if (!tile.colors.empty()) {
        out.push_back(kTagColors);
        // Attribute sections carry no length prefix here; the value the writer returns becomes the
        // section's counter.
        tile.sectionBytes[1] = writeColors(out, tile.colors, params.jpegQuality);
    }
    if (!tile.intensities.empty()) {
        out.push_back(kTagIntensities);
        tile.sectionBytes[2] = writeIntensities(out, tile.intensities, params.jpegQuality);
    }
    if (!tile.classes.empty()) {
        out.push_back(kTagClasses);
        tile.sectionBytes[3] = writeClasses(out, tile.classes);
    }
    out.push_back(kTagEnd);
}

void readTile(Tile& tile, ByteReader& in) {
    if (in.readByte() != kMagic) logger.fatal("Invalid tile data");
    if (in.readByte() != kVersion) logger.fatal("Unsupported file version");
    // Any non-zero leaf byte becomes 1.
    tile.isLeaf = in.readByte() != 0 ? 1 : 0;
    tile.childMask = in.readByte();
    tile.pointSizeHint = pointSizeHintFromByte(in.readByte());

    // These fields are cleared so that a reused Tile keeps nothing from a tile read earlier.
    tile.levelStreams.clear();
    tile.cellStream.clear();
    tile.pointStream.clear();
    tile.subPositionCount = 0;
    tile.colors.clear();
    tile.intensities.clear();
    tile.classes.clear();
    tile.sectionBytes = {};

    bool haveGeometry = false;
    for (;;) {
        const uint8_t tag = in.readByte();
        if (tag == kTagEnd) break;
        switch (tag) {
        case kTagGeometry: {
            // The geometry payload is read within its stated length, so a
            // payload that claims fewer bytes than it needs cannot run on
            // into the following sections.
            const size_t length = in.readLength();
            // The sub-reader is bounded to exactly `length` bytes, and `in` has already moved past
            // them.
            ByteReader payload(in.readBytes(length), length);
            readGeometry(payload, tile);
            tile.sectionBytes[0] = length;
            haveGeometry = true;
            break;
        }
        case kTagColors:
            // These readers consume their sections straight from `in`, so each must read exactly
            // its own bytes, or the next tag will be misread.
            tile.sectionBytes[1] = readColors(in, tile.colors);
            break;
        case kTagIntensities:
            tile.sectionBytes[2] = readIntensities(in, tile.intensities);
            break;
        case kTagClasses:
            tile.sectionBytes[3] = readClasses(in, tile.classes);
            break;
        default: {
            // Only tags written with a varint length can be skipped this way.
            const size_t length = in.readLength();
            in.readBytes(length);
            break;
        }
        }
    }
    if (!haveGeometry) logger.fatal("Invalid tile data");
}

void decodeTile(const Tile& tile, const Float3& boxMin, const Float3& boxMax, PointBuffer& out) {
    // clear keeps the buffer's origin, which the caller sets.
    out.clear();
    decodeGeometry(tile, boxMin, boxMax, out);
}

uint32_t packContentBox(const Tile& tile) {
    const auto field = [&](int i) { return static_cast<uint32_t>(tile.contentBox[i]); };
    // Each field takes 5 bits (0..31); for example, minX 1 and maxZ 6 give 1 | 6 << 25. For the
    // empty box, INT32_MAX in field 0 ORed with its copy shifted by 5 sets every bit, which gives
    // 0xFFFFFFFF.
    return field(0) | field(1) << 5 | field(2) << 10 | field(3) << 15 | field(4) << 20 | field(5) << 25;
}
