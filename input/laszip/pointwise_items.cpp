/*
 * Decodes the items of the point-wise compressors, one struct per item type and version. setup
 * sizes the models once, init seeds the previous-value state from the raw first point of a chunk,
 * and decode then reads one item per point from the shared arithmetic decoder, updating that state
 * and writing the item's record bytes. Values are predicted from the previous point:
 * median-filtered coordinate differences, per-return intensity and height, GPS time steps, and the
 * previous colour and bytes. Contexts are chosen from fields already decoded, so the order of
 * reads within each decode cannot change.
 */
#include "input/laszip/pointwise_items.h"

#include <cstring>

namespace laszip {

// Indexed [number of returns][return number], giving a slot from 0 to 15. For example, a single
// return (1, 1) maps to 0, and a second of two returns (2, 2) maps to 2. Row 0 and column 0 map to
// high slots.
const uint8_t kReturnMap8[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  //
    {14, 0, 1, 3, 6, 10, 10, 9},     //
    {13, 1, 2, 4, 7, 11, 11, 10},    //
    {12, 3, 4, 5, 8, 12, 12, 11},    //
    {11, 6, 7, 8, 9, 13, 13, 12},    //
    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14},  //
    {8, 9, 10, 11, 12, 13, 14, 15},   //
};

namespace {

// Median of three with at most three comparisons; ties resolve to an equal value. For example, {1,
// 3, 2} returns 2 and {5, 5, 3} returns 5.
int32_t median3(const int32_t v[3]) {
    if (v[0] < v[1]) {
        if (v[1] < v[2]) return v[1];
        if (v[0] < v[2]) return v[2];
        return v[0];
    }
    if (v[0] < v[2]) return v[0];
    if (v[1] < v[2]) return v[2];
    return v[1];
}

// The 20 bytes of a POINT10 item from unpacked fields.
void storePoint10(uint8_t* out, uint32_t x, uint32_t y, uint32_t z, uint32_t intensity,
                  uint32_t bitByte, uint32_t classByte, uint32_t rank, uint32_t userData,
                  uint32_t pointSource) {
    // Fields land at offsets 0, 4, 8, 12, 14, 15, 16, 17 and 18 of the 20-byte item; each value is
    // truncated to its field's width.
    store<uint32_t>(out, x);
    store<uint32_t>(out + 4, y);
    store<uint32_t>(out + 8, z);
    store<uint16_t>(out + 12, uint16_t(intensity));
    out[14] = uint8_t(bitByte);
    out[15] = uint8_t(classByte);
    out[16] = uint8_t(rank);
    out[17] = uint8_t(userData);
    store<uint16_t>(out + 18, uint16_t(pointSource));
}

}  // namespace

// ---------------------------------------------------------------- POINT10 v2

void Point10V2::setup() {
    // Each second argument equals the number of contexts decode can pass. icDy's context reaches 1
    // + 20 = 21 of 22, and icZ's reaches 1 + 18 = 19 of 20.
    icIntensity.setup(16, 4);
    icPointSource.setup(16, 1);
    icDx.setup(32, 2);
    icDy.setup(32, 22);
    icZ.setup(32, 20);
}

void Point10V2::init(const uint8_t* item) {
    x = load<uint32_t>(item);
    y = load<uint32_t>(item + 4);
    z = load<uint32_t>(item + 8);
    // Intensity is not taken from the item, because decode always replaces it with a value
    // predicted from lastIntensity, which starts at zero.
    intensity = 0;
    bitByte = item[14];
    classByte = item[15];
    scanAngleRank = item[16];
    userData = item[17];
    pointSource = load<uint16_t>(item + 18);
    std::memset(lastIntensity, 0, sizeof lastIntensity);
    std::memset(lastHeight, 0, sizeof lastHeight);
    for (Median5& m : medianX) m.reset();
    for (Median5& m : medianY) m.reset();
    // 64 symbols cover the six change flags tested in decode.
    changed.init(64);
    bitByteModels.reset();
    classModels.reset();
    userDataModels.reset();
    // Two scan-angle models, selected in decode by bit 6 of the bit byte.
    scanAngleModels[0].init(256);
    scanAngleModels[1].init(256);
    icIntensity.reset();
    icPointSource.reset();
    icDx.reset();
    icDy.reset();
    icZ.reset();
}

// Reads the change mask first, then the changed attributes, then x, y and z. r and n are the
// return number and number of returns from the bit byte; for example, bitByte 0x12 gives r = 2, n
// = 2, slot m = 2 and height index l = 0.
void Point10V2::decode(ArithmeticDecoder& d, uint8_t* out) {
    uint32_t cv = d.decodeSymbol(changed);
    if (cv & 32) bitByte = d.decodeSymbol(bitByteModels[bitByte]);
    uint32_t r = bitByte & 7;
    uint32_t n = (bitByte >> 3) & 7;
    uint32_t m = kReturnMap8[n][r];
    uint32_t l = n > r ? n - r : r - n;
    if (cv & 16) {
        // Predicted from the last intensity of the same return slot; slots above 2 share context
        // 3.
        intensity = icIntensity.decode(d, lastIntensity[m], m < 3 ? m : 3) & 0xFFFF;
        lastIntensity[m] = intensity;
    } else {
        intensity = lastIntensity[m];
    }
    if (cv & 8) classByte = d.decodeSymbol(classModels[classByte]);
    if (cv & 4) {
        // The decoded symbol is a delta added modulo 256.
        scanAngleRank = uint8_t(scanAngleRank + d.decodeSymbol(scanAngleModels[(bitByte >> 6) & 1]));
    }
    if (cv & 2) userData = d.decodeSymbol(userDataModels[userData]);
    if (cv & 1) pointSource = icPointSource.decode(d, pointSource, 0) & 0xFFFF;

    uint32_t single = n == 1 ? 1 : 0;
    // Predicted from the median of this slot's recent x differences. Unsigned wraparound makes the
    // addition work for negative differences.
    uint32_t dx = icDx.decode(d, uint32_t(medianX[m].get()), single);
    x += dx;
    medianX[m].add(int32_t(dx));
    uint32_t kx = icDx.k();
    // The context grows with the magnitude k of the x difference, rounded down to an even number
    // and capped at 20, plus 1 for single-return points.
    uint32_t dy = icDy.decode(d, uint32_t(medianY[m].get()), single + (kx < 20 ? kx & ~1u : 20));
    y += dy;
    medianY[m].add(int32_t(dy));
    uint32_t kz = (icDx.k() + icDy.k()) / 2;
    // z is predicted from the last height at the same distance |n - r|, not from the previous z.
    z = icZ.decode(d, lastHeight[l], single + (kz < 18 ? kz & ~1u : 18));
    lastHeight[l] = z;
    storePoint10(out, x, y, z, intensity, bitByte, classByte, scanAngleRank, userData,
                 pointSource);
}

// ---------------------------------------------------------------- POINT10 v1

void Point10V1::setup() {
    // Context counts match decode: icDy and icZ pass at most 19, and icScanAngle passes 0 or 1.
    icDx.setup(32, 1);
    icDy.setup(32, 20);
    icZ.setup(32, 20);
    icIntensity.setup(16, 1);
    icScanAngle.setup(8, 2);
    icPointSource.setup(16, 1);
}

void Point10V1::init(const uint8_t* item) {
    x = load<uint32_t>(item);
    y = load<uint32_t>(item + 4);
    z = load<uint32_t>(item + 8);
    // Unlike version 2, the starting intensity is read from the item, because decode predicts from
    // it directly.
    intensity = load<uint16_t>(item + 12);
    bitByte = item[14];
    classByte = item[15];
    scanAngleRank = item[16];
    userData = item[17];
    pointSource = load<uint16_t>(item + 18);
    std::memset(lastDiffX, 0, sizeof lastDiffX);
    std::memset(lastDiffY, 0, sizeof lastDiffY);
    diffIndex = 0;
    changed.init(64);
    bitByteModels.reset();
    classModels.reset();
    userDataModels.reset();
    icDx.reset();
    icDy.reset();
    icZ.reset();
    icIntensity.reset();
    icScanAngle.reset();
    icPointSource.reset();
}

void Point10V1::decode(ArithmeticDecoder& d, uint8_t* out) {
    // Version 1 decodes coordinates before the change mask; x and y are predicted from the median
    // of their last three differences, and z from the previous z.
    uint32_t dx = icDx.decode(d, uint32_t(median3(lastDiffX)), 0);
    x += dx;
    uint32_t kx = icDx.k();
    uint32_t dy = icDy.decode(d, uint32_t(median3(lastDiffY)), kx < 19 ? kx : 19);
    y += dy;
    uint32_t k = (kx + icDy.k()) / 2;
    z = icZ.decode(d, z, k < 19 ? k : 19);
    uint32_t cv = d.decodeSymbol(changed);
    // A zero mask skips every attribute read and keeps all previous values.
    if (cv) {
        if (cv & 32) intensity = icIntensity.decode(d, intensity, 0) & 0xFFFF;
        if (cv & 16) bitByte = d.decodeSymbol(bitByteModels[bitByte]);
        if (cv & 8) classByte = d.decodeSymbol(classModels[classByte]);
        if (cv & 4) scanAngleRank = icScanAngle.decode(d, scanAngleRank, k < 3 ? 1 : 0) & 0xFF;
        if (cv & 2) userData = d.decodeSymbol(userDataModels[userData]);
        if (cv & 1) pointSource = icPointSource.decode(d, pointSource, 0) & 0xFFFF;
    }
    // The last three differences form a ring buffer; diffIndex cycles 0, 1, 2.
    lastDiffX[diffIndex] = int32_t(dx);
    lastDiffY[diffIndex] = int32_t(dy);
    diffIndex = diffIndex == 2 ? 0 : diffIndex + 1;
    storePoint10(out, x, y, z, intensity, bitByte, classByte, scanAngleRank, userData,
                 pointSource);
}

// ------------------------------------------------------------- GPSTIME11 v2

void GpsTime11V2::setup() { ic.setup(32, 9); }

void GpsTime11V2::init(const uint8_t* item) {
    seq.init(load<uint64_t>(item));
    // 516 symbols cover the multipliers and codes 0 to 515, and zeroDelta's six cover codes 0 to
    // 5.
    multi.init(516);
    zeroDelta.init(6);
    ic.reset();
}

void GpsTime11V2::decode(ArithmeticDecoder& d, uint8_t* out) {
    // A valid stream switches sequence at most once per value; more means
    // garbage, and the loop must still end.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 4) {
            d.fail();
            break;
        }
        uint32_t last = seq.last;
        // With no step, code 0 keeps the time, 1 sets the first step, 2 starts a new sequence, and
        // 3 to 5 switch to sequence last + 1 to + 3, modulo 4.
        if (seq.delta[last] == 0) {
            uint32_t s = d.decodeSymbol(zeroDelta);
            if (s == 0) break;
            if (s == 1) {
                seq.delta[last] = int32_t(ic.decode(d, 0, 0));
                seq.add(seq.delta[last]);
                seq.counter[last] = 0;
                break;
            }
            if (s == 2) {
                seq.fullStep(d, ic);
                break;
            }
            seq.last = (last + s - 2) & 3;
            continue;
        }
        // With a step, code s predicts s times the step, or (500 - s) times it for 501 to 509. For
        // example, s = 503 with step 100 predicts -300. Code 510 predicts -10 steps, 511 keeps the
        // time, 512 starts a new sequence and 513 to 515 switch sequences. Each range has its own
        // context.
        uint32_t s = d.decodeSymbol(multi);
        uint32_t step = uint32_t(seq.delta[last]);
        if (s == 1) {
            seq.add(int32_t(ic.decode(d, step, 1)));
            seq.counter[last] = 0;
            break;
        }
        if (s < 511) {
            int32_t diff;
            if (s == 0) {
                diff = int32_t(ic.decode(d, 0, 7));
                seq.countExtreme(diff);
            } else if (s < 10) {
                diff = int32_t(ic.decode(d, s * step, 2));
            } else if (s < 500) {
                diff = int32_t(ic.decode(d, s * step, 3));
            } else if (s == 500) {
                diff = int32_t(ic.decode(d, 500u * step, 4));
                seq.countExtreme(diff);
            } else if (s < 510) {
                diff = int32_t(ic.decode(d, uint32_t(500 - int32_t(s)) * step, 5));
            } else {
                diff = int32_t(ic.decode(d, uint32_t(-10) * step, 6));
                seq.countExtreme(diff);
            }
            seq.add(diff);
            break;
        }
        if (s == 511) break;
        if (s == 512) {
            seq.fullStep(d, ic);
            break;
        }
        seq.last = (last + s - 512) & 3;
    }
    // The output is always the current sequence's time, also after a failed attempt.
    store<uint64_t>(out, seq.time[seq.last]);
}

// ------------------------------------------------------------- GPSTIME11 v1

void GpsTime11V1::setup() { ic.setup(32, 6); }

void GpsTime11V1::init(const uint8_t* item) {
    time = load<uint64_t>(item);
    delta = 0;
    counter = 0;
    multi.init(512);
    zeroDelta.init(3);
    ic.reset();
}

// With no step: code 0 keeps the time, 1 sets the first step, 2 reads a raw 64-bit time. With a
// step: code 1 replaces it, 0 predicts a quarter step, 2 to 509 predict s steps in three context
// bands, 510 reads a raw time and 511 keeps the time. For example, step 400 with s = 3 predicts
// 1200.
void GpsTime11V1::decode(ArithmeticDecoder& d, uint8_t* out) {
    if (delta == 0) {
        uint32_t s = d.decodeSymbol(zeroDelta);
        if (s == 1) {
            delta = int32_t(ic.decode(d, 0, 0));
            time += uint64_t(int64_t(delta));
        } else if (s == 2) {
            time = d.readInt64();
        }
    } else {
        uint32_t s = d.decodeSymbol(multi);
        uint32_t step = uint32_t(delta);
        if (s < 510) {
            int32_t diff;
            if (s == 1) {
                diff = int32_t(ic.decode(d, step, 1));
                delta = diff;
                counter = 0;
            } else if (s == 0) {
                // After more than three such small differences in a row, the last one becomes the
                // step; code 509 does the same.
                diff = int32_t(ic.decode(d, uint32_t(delta / 4), 2));
                if (++counter > 3) {
                    delta = diff;
                    counter = 0;
                }
            } else if (s < 10) {
                diff = int32_t(ic.decode(d, s * step, 3));
            } else if (s < 50) {
                diff = int32_t(ic.decode(d, s * step, 4));
            } else {
                diff = int32_t(ic.decode(d, s * step, 5));
                if (s == 509 && ++counter > 3) {
                    delta = diff;
                    counter = 0;
                }
            }
            time += uint64_t(int64_t(diff));
        } else if (s == 510) {
            time = d.readInt64();
        }
    }
    store<uint64_t>(out, time);
}

// ------------------------------------------------------------------ RGB12

void Rgb12V2::init(const uint8_t* item) {
    std::memcpy(last, item, 6);
    models.init();
}

// One context per colour byte: red, green and blue, low then high.
void Rgb12V1::setup() { ic.setup(8, 6); }

void Rgb12V1::init(const uint8_t* item) {
    std::memcpy(last, item, 6);
    changed.init(64);
    ic.reset();
}

// Bit 2c of the mask marks a change in the low byte of colour c, and bit 2c + 1 its high byte. For
// example, mask 4 decodes only green's low byte; other bytes keep their previous values.
void Rgb12V1::decode(ArithmeticDecoder& d, uint8_t* out) {
    uint32_t s = d.decodeSymbol(changed);
    for (uint32_t c = 0; c < 3; ++c) {
        uint32_t low = last[c] & 255, high = last[c] >> 8;
        if (s & (1u << (2 * c))) low = ic.decode(d, low, 2 * c) & 255;
        if (s & (2u << (2 * c))) high = ic.decode(d, high, 2 * c + 1) & 255;
        last[c] = uint16_t(low | (high << 8));
    }
    std::memcpy(out, last, 6);
}

// ------------------------------------------------------------------- BYTE

void ByteV2::setup(uint32_t bytes) {
    size = bytes;
    last.assign(bytes, 0);
    models.clear();
    // One adaptive model per byte position; init gives each 256 symbols at every chunk start.
    models.resize(bytes);
}

void ByteV2::init(const uint8_t* item) {
    std::memcpy(last.data(), item, size);
    for (SymbolModel& m : models) m.init(256);
}

void ByteV1::setup(uint32_t bytes) {
    size = bytes;
    last.assign(bytes, 0);
    // One context per byte position.
    ic.setup(8, bytes);
}

void ByteV1::init(const uint8_t* item) {
    std::memcpy(last.data(), item, size);
    ic.reset();
}

void ByteV1::decode(ArithmeticDecoder& d, uint8_t* out) {
    // Each byte is predicted from the previous point's byte at the same position.
    for (uint32_t i = 0; i < size; ++i) last[i] = uint8_t(ic.decode(d, last[i], i));
    std::memcpy(out, last.data(), size);
}

// ------------------------------------------------------------- wave packet

void WavepacketCodec::setup() {
    icOffset.setup(32, 1);
    icSize.setup(32, 1);
    icReturnPoint.setup(32, 1);
    // icXyz has one context per coordinate.
    icXyz.setup(32, 3);
}

void WavepacketCodec::init() {
    lastDiff32 = 0;
    lastKind = 0;
    index.init(256);
    // Each offset-kind model is chosen by the previous kind, starting from 0 at every chunk.
    for (SymbolModel& m : offsetKind) m.init(4);
    icOffset.reset();
    icSize.reset();
    icReturnPoint.reset();
    icXyz.reset();
}

// The descriptor index is coded directly. The offset kind selects: 0, the previous offset; 1, the
// previous offset plus the previous size (1000 and 200 give 1200); 2, a signed 32-bit difference
// predicted from the previous one; 3, a raw 64-bit value. The size, return point and x, y, z are
// predicted from the previous packet's bit patterns.
void WavepacketCodec::decode(ArithmeticDecoder& d, uint8_t* last, uint8_t* out) {
    uint8_t item[29];
    item[0] = uint8_t(d.decodeSymbol(index));
    uint64_t lastOffset = load<uint64_t>(last + 1);
    uint32_t lastSize = load<uint32_t>(last + 9);
    lastKind = d.decodeSymbol(offsetKind[lastKind]);
    uint64_t offset;
    switch (lastKind) {
    case 0:
        offset = lastOffset;
        break;
    case 1:
        offset = lastOffset + lastSize;
        break;
    case 2:
        lastDiff32 = icOffset.decode(d, lastDiff32, 0);
        offset = lastOffset + uint64_t(int64_t(int32_t(lastDiff32)));
        break;
    default:
        offset = d.readInt64();
        break;
    }
    store<uint64_t>(item + 1, offset);
    store<uint32_t>(item + 9, icSize.decode(d, lastSize, 0));
    store<uint32_t>(item + 13, icReturnPoint.decode(d, load<uint32_t>(last + 13), 0));
    for (uint32_t c = 0; c < 3; ++c) {
        uint32_t off = 17 + 4 * c;
        store<uint32_t>(item + off, icXyz.decode(d, load<uint32_t>(last + off), c));
    }
    // The previous packet is replaced so the next decode predicts from this one.
    std::memcpy(last, item, 29);
    std::memcpy(out, item, 29);
}

}  // namespace laszip
