// The records the tile codec shares with the rest of the program: the point
// arrays it encodes from and decodes into (PointBuffer), the encoder settings
// (TileCodecParams), one tile in coded form (Tile), and the unsigned varints
// that every length field of the tile format uses.
//
// Thread safety: plain data; each record belongs to one thread at a time.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

class Config;

// A position or a box corner in the float frame of a PointBuffer.
using Float3 = std::array<float, 3>;

// Points as parallel arrays indexed by point number. Each attribute array is
// either empty (the dataset lacks that attribute) or holds exactly one entry
// (three bytes for colors) per position. Whoever reorders points moves every
// present array together with the positions.
struct PointBuffer {
    // World position that `positions` are relative to. The codec ignores it.
    std::array<double, 3> origin{0.0, 0.0, 0.0};
    std::vector<float> positions;      // x, y, z per point
    std::vector<uint8_t> colors;       // R, G, B per point, or empty
    std::vector<uint8_t> intensities;  // one per point, or empty
    std::vector<uint8_t> classes;      // one per point, or empty

    // Attribute mask bits, as used by reserve().
    static constexpr int kColors = 1;
    static constexpr int kIntensities = 2;
    static constexpr int kClasses = 4;

    size_t size() const { return positions.size() / 3; }
    bool empty() const { return positions.empty(); }

    // Mask of the attributes this buffer carries (kColors | ...).
    int attributeMask() const;

    // Empties the four arrays; keeps `origin` and the capacity.
    void clear();

    // Reserves room for n points: positions always, each attribute array only
    // when its bit is set in `attributeMask`.
    void reserve(size_t n, int attributeMask);

    // Returns the spare capacity of all four arrays to the allocator.
    void releaseSpare();

    // Frees all four arrays entirely (clear plus releaseSpare).
    void release();

    void appendPosition(float x, float y, float z) {
        positions.push_back(x);
        positions.push_back(y);
        positions.push_back(z);
    }
    void appendColor(uint8_t r, uint8_t g, uint8_t b) {
        colors.push_back(r);
        colors.push_back(g);
        colors.push_back(b);
    }
    void appendIntensity(uint8_t value) { intensities.push_back(value); }
    void appendClass(uint8_t value) { classes.push_back(value); }

    // Appends all points of `source`, moving them into this buffer's frame:
    // offset = (source.origin - origin) in double, converted to float, and
    // added to each position in single precision. Attribute arrays are
    // appended unchanged.
    void append(const PointBuffer& source);
};

// Encoder settings, derived once per run from the configuration.
struct TileCodecParams {
    int32_t levels = 9;             // octree levels per tile: 8 (256 cells a side) or 9 (512)
    int32_t innerCellType = 1;      // cell type of inner tiles, 0..3
    int32_t leafCellType = 3;       // cell type of leaf tiles: 0, 2 or 3
    float jpegQuality = 95.0f;      // JPEG quality of colors and intensities
    float meanPointDistance = 0.0f; // the dataset's mean point distance, in buffer units
    uint8_t leafAllowed = 1;        // tiles may become leaf tiles
};

// Settings from Config::tileSize and Config::quality. A tile size other than
// 256 or 512, or a quality word other than "high", "medium", "med" or "low"
// (exact, case-sensitive), is a fatal error. The size is checked first.
TileCodecParams makeTileCodecParams(const Config& config);

// Maximum number of sub-positions of a cell type.
inline constexpr int kMaxSubPositions = 32;

// One tile in coded form: filled by the geometry encoder and written, or read
// and then decoded.
struct Tile {
    // levelStreams[a]: occupancy masks of the octree nodes at level index a
    // (levels-1 is the root, 0 the nodes of 2x2x2 cells) with a non-zero
    // mask, depth-first, children in ascending child number. An empty tile
    // holds a single 0 byte in the root entry and nothing else.
    std::vector<std::vector<uint8_t>> levelStreams;
    // Inner tile: the sub-position index of each kept cell's point; leaf tile:
    // the number of points of each cell. Empty for cell type 0.
    std::vector<uint8_t> cellStream;
    // Leaf tile of cell type 2 or 3: the sub-position index of every point.
    std::vector<uint8_t> pointStream;
    // Sub-cell positions of the tile's cell type, fractions of the cell size.
    std::array<Float3, kMaxSubPositions> subPositions{};
    int32_t subPositionCount = 0;

    uint8_t isLeaf = 0;
    uint8_t childMask = 0;      // bit i: child tile i exists
    float pointSizeHint = 0.0f; // 1.0 .. 2.0; 0 for a tile without points
    // Min x, y, z and max x, y, z of the occupied nodes at level index
    // levels-6 (each 0..31); an empty tile keeps the empty box.
    std::array<int32_t, 6> contentBox{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN};

    // Attribute values of the output points, in decoding order.
    std::vector<uint8_t> colors;
    std::vector<uint8_t> intensities;
    std::vector<uint8_t> classes;

    // Bytes of the geometry payload, the color JPEG data, the intensity JPEG
    // data and the compressed classes.
    std::array<uint64_t, 4> sectionBytes{};

    // Geometry encoder working data, released when encoding ends.
    std::vector<int32_t> cellCoords;   // i, j, k per occupied cell, depth-first
    std::vector<uint32_t> cellStarts;  // first point of each cell, then the range end
    std::vector<uint64_t> dropBits;    // one bit per cell: dropped from an inner tile
};

// Number of points the tile decodes to: the length of pointStream (leaf) or
// cellStream (inner) when not empty; else the length of the first non-empty
// attribute array (colors in triples); else the set bits of levelStreams[0].
size_t tilePointCount(const Tile& tile);

// The tile header's byte for the point-size hint: round(16 * hint) in single
// precision, halves away from zero (16..32 for hints 1..2, 0 for a tile
// without points; clamped to 0..255), and the hint a reader takes from it.
uint8_t pointSizeHintByte(float hint);
float pointSizeHintFromByte(uint8_t byte);

// Unsigned varints: 7-bit groups, least significant first, the high bit set
// on every byte but the last.
void writeVarint(std::vector<uint8_t>& out, uint64_t value);
void writeVarint(std::ostream& out, uint64_t value);

// At most this many bytes encode a 64-bit varint.
inline constexpr int kMaxVarintBytes = 10;

// A bounds-checked cursor over bytes read from disk. Every read that would
// pass the end, and every varint that does not end within 10 bytes or does
// not fit 64 bits, ends the program with logger.fatal("Invalid tile data").
// The bytes must outlive the reader.
struct ByteReader {
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;

    ByteReader() = default;
    ByteReader(const uint8_t* data, size_t size) : pos(data), end(data + size) {}
    explicit ByteReader(const std::vector<uint8_t>& bytes) : ByteReader(bytes.data(), bytes.size()) {}

    size_t remaining() const { return static_cast<size_t>(end - pos); }
    bool atEnd() const { return pos == end; }

    uint8_t readByte();
    uint64_t readVarint();
    // A varint that must also fit the remaining bytes: for lengths of data
    // that follows, so that no caller sizes anything by an unchecked value.
    size_t readLength();
    // Returns a pointer to the next n bytes and moves past them.
    const uint8_t* readBytes(size_t n);
};

// Non-fatal varint decoding for callers that report errors themselves:
// returns false (leaving `pos` unchanged) for a truncated or overlong varint.
bool tryReadVarint(const uint8_t*& pos, const uint8_t* end, uint64_t& value);
