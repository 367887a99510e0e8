// Item decoders of the point-wise compressors (LAZ compressors 1 and 2): one
// struct per item type and version. Each is set up once (allocating its
// models), initialised at every chunk start from that item's bytes in the raw
// first point, and then decodes one item per point from the chunk's single
// arithmetic stream, writing the item's bytes of the LAS record.
//
// WavepacketCodec is shared with the layered compressor, which keeps one per
// scanner channel.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "input/laszip/arithmetic_decoder.h"
#include "input/laszip/byte_io.h"
#include "input/laszip/integer_decompressor.h"

namespace laszip {

// Streaming median of five: the prediction of the next coordinate
// difference. Not a sliding window: each value displaces the largest or the
// smallest kept value, alternating with the side the values fall on.
struct Median5 {
    int32_t v[5] = {0, 0, 0, 0, 0};
    bool high = true;

    void reset() { *this = Median5(); }
    int32_t get() const { return v[2]; }
    void add(int32_t x) {
        if (high) {
            if (x < v[2]) {
                v[4] = v[3];
                v[3] = v[2];
                if (x < v[0]) {
                    v[2] = v[1];
                    v[1] = v[0];
                    v[0] = x;
                } else if (x < v[1]) {
                    v[2] = v[1];
                    v[1] = x;
                } else {
                    v[2] = x;
                }
            } else {
                if (x < v[3]) {
                    v[4] = v[3];
                    v[3] = x;
                } else {
                    v[4] = x;
                }
                high = false;
            }
        } else {
            if (v[2] < x) {
                v[0] = v[1];
                v[1] = v[2];
                if (v[4] < x) {
                    v[2] = v[3];
                    v[3] = v[4];
                    v[4] = x;
                } else if (v[3] < x) {
                    v[2] = v[3];
                    v[3] = x;
                } else {
                    v[2] = x;
                }
            } else {
                if (v[1] < x) {
                    v[0] = v[1];
                    v[1] = x;
                } else {
                    v[0] = x;
                }
                high = true;
            }
        }
    }
};

// Symbol models chosen by a byte-valued context and created on first use, as
// most of the 256 contexts never occur in a chunk.
template <size_t N>
struct LazyModels {
    std::array<SymbolModel, N> models;
    uint32_t symbols = 256;

    void reset() {
        for (SymbolModel& m : models) m.ready = false;
    }
    SymbolModel& operator[](size_t i) {
        SymbolModel& m = models[i];
        m.ensure(symbols);
        return m;
    }
};

inline uint32_t clampByte(int32_t v) { return v < 0 ? 0u : (v > 255 ? 255u : uint32_t(v)); }

// Mapping of (number of returns, return number) to the predictor slot of
// POINT10 version 2.
extern const uint8_t kReturnMap8[8][8];

// ---------------------------------------------------------------- POINT10 v2

struct Point10V2 {
    void setup();
    void init(const uint8_t* item);
    void decode(ArithmeticDecoder& d, uint8_t* out);

    uint32_t x = 0, y = 0, z = 0;
    uint32_t intensity = 0;
    uint32_t bitByte = 0, classByte = 0, scanAngleRank = 0, userData = 0;
    uint32_t pointSource = 0;
    uint32_t lastIntensity[16] = {};
    uint32_t lastHeight[8] = {};
    Median5 medianX[16], medianY[16];
    SymbolModel changed;
    LazyModels<256> bitByteModels, classModels, userDataModels;
    SymbolModel scanAngleModels[2];
    IntegerDecompressor icIntensity, icPointSource, icDx, icDy, icZ;
};

// ---------------------------------------------------------------- POINT10 v1

struct Point10V1 {
    void setup();
    void init(const uint8_t* item);
    void decode(ArithmeticDecoder& d, uint8_t* out);

    uint32_t x = 0, y = 0, z = 0;
    uint32_t intensity = 0;
    uint32_t bitByte = 0, classByte = 0, scanAngleRank = 0, userData = 0;
    uint32_t pointSource = 0;
    int32_t lastDiffX[3] = {}, lastDiffY[3] = {};
    uint32_t diffIndex = 0;
    SymbolModel changed;
    LazyModels<256> bitByteModels, classModels, userDataModels;
    IntegerDecompressor icDx, icDy, icZ, icIntensity, icScanAngle, icPointSource;
};

// ------------------------------------------------------------- GPSTIME11 v2

// GPS times are handled as 64-bit patterns. Up to four sequences of regular
// time steps are tracked; a time is coded as "unchanged", a multiple of the
// current sequence's step plus a correction, a switch to another sequence, or
// a fresh value.
struct GpsTimeSequences {
    uint64_t time[4] = {};
    int32_t delta[4] = {};
    int32_t counter[4] = {};
    uint32_t last = 0, next = 0;

    void init(uint64_t first) {
        *this = GpsTimeSequences();
        time[0] = first;
    }
    // A decoded difference d of an "extreme" multiplier: the fourth one since
    // the last reset becomes the sequence's step.
    void countExtreme(int32_t d) {
        if (++counter[last] > 3) {
            delta[last] = d;
            counter[last] = 0;
        }
    }
    void add(int32_t d) { time[last] += uint64_t(int64_t(d)); }
    // A new sequence from a 32-bit high part predicted from the current
    // sequence and 32 raw low bits.
    void fullStep(ArithmeticDecoder& d, IntegerDecompressor& ic) {
        next = (next + 1) & 3;
        uint64_t high = ic.decode(d, uint32_t(time[last] >> 32), 8);
        uint64_t low = d.readInt();
        time[next] = (high << 32) | low;
        last = next;
        delta[last] = 0;
        counter[last] = 0;
    }
};

struct GpsTime11V2 {
    void setup();
    void init(const uint8_t* item);
    void decode(ArithmeticDecoder& d, uint8_t* out);

    GpsTimeSequences seq;
    SymbolModel multi, zeroDelta;
    IntegerDecompressor ic;
};

struct GpsTime11V1 {
    void setup();
    void init(const uint8_t* item);
    void decode(ArithmeticDecoder& d, uint8_t* out);

    uint64_t time = 0;
    int32_t delta = 0;
    int32_t counter = 0;
    SymbolModel multi, zeroDelta;
    IntegerDecompressor ic;
};

// ------------------------------------------------------------------ RGB12

// Colour as bytes: low and high byte of red, then green and blue predicted
// from red's change. Shared by RGB12 v2 and the layered RGB14/RGBNIR14.
struct RgbModels {
    SymbolModel changed;
    SymbolModel bytes[6];

    void init() {
        changed.init(128);
        for (SymbolModel& m : bytes) m.init(256);
    }
    // Decodes one colour given the last one (3 x u16), in place.
    void decode(ArithmeticDecoder& d, uint16_t* rgb) {
        uint32_t s = d.decodeSymbol(changed);
        uint32_t r0 = rgb[0], g0 = rgb[1], b0 = rgb[2];
        uint32_t rl = r0 & 255, rh = r0 >> 8;
        if (s & 1) rl = uint8_t(d.decodeSymbol(bytes[0]) + rl);
        if (s & 2) rh = uint8_t(d.decodeSymbol(bytes[1]) + rh);
        uint32_t gl, gh, bl, bh;
        if (s & 64) {
            int32_t diff = int32_t(rl) - int32_t(r0 & 255);
            gl = g0 & 255;
            if (s & 4) gl = uint8_t(d.decodeSymbol(bytes[2]) + clampByte(diff + int32_t(g0 & 255)));
            bl = b0 & 255;
            if (s & 16) {
                int32_t e = (diff + (int32_t(gl) - int32_t(g0 & 255))) / 2;
                bl = uint8_t(d.decodeSymbol(bytes[4]) + clampByte(e + int32_t(b0 & 255)));
            }
            diff = int32_t(rh) - int32_t(r0 >> 8);
            gh = g0 >> 8;
            if (s & 8) gh = uint8_t(d.decodeSymbol(bytes[3]) + clampByte(diff + int32_t(g0 >> 8)));
            bh = b0 >> 8;
            if (s & 32) {
                int32_t e = (diff + (int32_t(gh) - int32_t(g0 >> 8))) / 2;
                bh = uint8_t(d.decodeSymbol(bytes[5]) + clampByte(e + int32_t(b0 >> 8)));
            }
        } else {
            gl = bl = rl;
            gh = bh = rh;
        }
        rgb[0] = uint16_t(rl | (rh << 8));
        rgb[1] = uint16_t(gl | (gh << 8));
        rgb[2] = uint16_t(bl | (bh << 8));
    }
};

struct Rgb12V2 {
    void setup() {}
    void init(const uint8_t* item);
    void decode(ArithmeticDecoder& d, uint8_t* out) {
        models.decode(d, last);
        std::memcpy(out, last, 6);
    }

    uint16_t last[3] = {};
    RgbModels models;
};

struct Rgb12V1 {
    void setup();
    void init(const uint8_t* item);
    void decode(ArithmeticDecoder& d, uint8_t* out);

    uint16_t last[3] = {};
    SymbolModel changed;
    IntegerDecompressor ic;
};

// ------------------------------------------------------------------- BYTE

struct ByteV2 {
    void setup(uint32_t size);
    void init(const uint8_t* item);
    void decode(ArithmeticDecoder& d, uint8_t* out) {
        for (uint32_t i = 0; i < size; ++i) {
            last[i] = uint8_t(last[i] + d.decodeSymbol(models[i]));
        }
        std::memcpy(out, last.data(), size);
    }

    uint32_t size = 0;
    std::vector<uint8_t> last;
    std::vector<SymbolModel> models;
};

struct ByteV1 {
    void setup(uint32_t size);
    void init(const uint8_t* item);
    void decode(ArithmeticDecoder& d, uint8_t* out);

    uint32_t size = 0;
    std::vector<uint8_t> last;
    IntegerDecompressor ic;
};

// ------------------------------------------------------------- wave packet

// The 29-byte wave packet: descriptor index, then offset (u64), packet size
// (u32), return point location and x(t), y(t), z(t) (f32, as bit patterns).
struct WavepacketCodec {
    void setup();
    // Fresh models and state.
    void init();
    // Decodes the next packet, predicted from `last` (29 bytes), into `out`
    // (29 bytes); then stores it in `last` as well.
    void decode(ArithmeticDecoder& d, uint8_t* last, uint8_t* out);

    uint32_t lastDiff32 = 0;
    uint32_t lastKind = 0;
    SymbolModel index;
    SymbolModel offsetKind[4];
    IntegerDecompressor icOffset, icSize, icReturnPoint, icXyz;
};

}  // namespace laszip
