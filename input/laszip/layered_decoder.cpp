// Chunks of the layered compressor (point formats 6 to 10).
//
// Read me first. After the raw first point a layered chunk stores, per field
// group ("layer"), a separately coded stream: the layer sizes come first,
// then the layers' bytes back to back. A layer of size 0 holds a field that
// never changes in the chunk. Each layer has its own arithmetic decoder, so
// layers the caller does not need are simply not decoded.
//
// POINT14 keeps one predictor context per scanner channel (four at most),
// each with its own last point and its own models; a point's first symbol
// says whether the channel changed. The other layered items (colour, NIR,
// wave packet, extra bytes) also keep four contexts and follow the channel
// that POINT14 reports, with a version-dependent rule (see ContextSelect).
#include <array>
#include <cstring>
#include <vector>

#include "input/laszip/chunk_decoder.h"
#include "input/laszip/item_types.h"
#include "input/laszip/pointwise_items.h"

namespace laszip {
namespace {

// Predictor slot of (number of returns, return number) for POINT14.
const uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

// The layers of POINT14, in stream order.
enum Layer14 {
    kLayerXY,
    kLayerZ,
    kLayerClass,
    kLayerFlags,
    kLayerIntensity,
    kLayerScanAngle,
    kLayerUserData,
    kLayerPointSource,
    kLayerGpsTime,
    // Number of POINT14 layers; startChunk reads this many sizes first, and it is the base of
    // layerCount_.
    kLayers14
};

// One point of formats 6-10, unpacked.
struct Point14 {
    // Coordinates are kept as raw 32-bit patterns, so decoded deltas are added with unsigned
    // wraparound.
    uint32_t x = 0, y = 0, z = 0;
    uint32_t intensity = 0;
    uint32_t returnNumber = 0, numberOfReturns = 0;
    uint32_t classFlags = 0, channel = 0, scanDirection = 0, edge = 0;
    uint32_t classification = 0;
    uint32_t userData = 0;
    uint32_t scanAngle = 0;  // 16-bit pattern of the signed angle
    uint32_t pointSource = 0;
    uint64_t gpsTime = 0;    // bit pattern
    // Not a record field: set after each point when that point's GPS time changed. It adds 4 to
    // the next point's changed-model index.
    bool gpsChanged = false;

    // Unpacks the 30-byte core of a format 6-10 record. The low nibble of byte 14 is the return
    // number and the high nibble the number of returns. Byte 15 holds class flags, channel, scan
    // direction and edge, and the GPS time stays a raw pattern at offset 22.
    void load(const uint8_t* rec) {
        x = laszip::load<uint32_t>(rec);
        y = laszip::load<uint32_t>(rec + 4);
        z = laszip::load<uint32_t>(rec + 8);
        intensity = laszip::load<uint16_t>(rec + 12);
        returnNumber = rec[14] & 15;
        numberOfReturns = rec[14] >> 4;
        classFlags = rec[15] & 15;
        channel = (rec[15] >> 4) & 3;
        scanDirection = (rec[15] >> 6) & 1;
        edge = rec[15] >> 7;
        classification = rec[16];
        userData = rec[17];
        scanAngle = laszip::load<uint16_t>(rec + 18);
        pointSource = laszip::load<uint16_t>(rec + 20);
        gpsTime = laszip::load<uint64_t>(rec + 22);
        // A freshly loaded point never counts as following a GPS change.
        gpsChanged = false;
    }

    // Inverse of load. A value wider than its bit field would spill into the neighbouring field of
    // byte 14 or 15, so decodePoint14 keeps returns below 16 and the channel below 4.
    void save(uint8_t* rec) const {
        store<uint32_t>(rec, x);
        store<uint32_t>(rec + 4, y);
        store<uint32_t>(rec + 8, z);
        store<uint16_t>(rec + 12, uint16_t(intensity));
        rec[14] = uint8_t(returnNumber | (numberOfReturns << 4));
        rec[15] = uint8_t(classFlags | (channel << 4) | (scanDirection << 6) | (edge << 7));
        rec[16] = uint8_t(classification);
        rec[17] = uint8_t(userData);
        store<uint16_t>(rec + 18, uint16_t(scanAngle));
        store<uint16_t>(rec + 20, uint16_t(pointSource));
        store<uint64_t>(rec + 22, gpsTime);
    }
};

// Everything POINT14 keeps per scanner channel.
struct Point14Context {
    // used: initialised in the current chunk. allocated: the one-time model setup has run, so
    // later inits only reset.
    bool used = false;
    bool allocated = false;
    Point14 last;
    // lastZ is indexed by the return distance level (0..7); lastIntensity by (cpr << 1) | g
    // (0..7).
    uint32_t lastZ[8] = {};
    uint32_t lastIntensity[8] = {};
    // Indexed by slot = (table entry << 1) | gps-changed bit, so twelve entries cover table
    // entries 0..5.
    Median5 medianX[12], medianY[12];
    GpsTimeSequences gps;

    // Indexed by the previous-point code lpr (0..7). It has 128 symbols because the changed symbol
    // carries bits 0..6.
    LazyModels<8> changed;
    SymbolModel channelModel;
    LazyModels<16> numberOfReturns, returnNumber;
    SymbolModel returnNumberSameGps;
    IntegerDecompressor icDx, icDy, icZ;
    // Each indexed by a 6-bit context (0..63) built from the previous point's class, flags or user
    // data.
    LazyModels<64> classModels, flagsModels, userDataModels;
    IntegerDecompressor icIntensity, icScanAngle, icPointSource;
    SymbolModel gpsMulti, gpsZeroDelta;
    IntegerDecompressor icGps;

    // Fresh models and predictors, continuing from point p.
    void init(const Point14& p) {
        if (!allocated) {
            changed.symbols = 128;
            numberOfReturns.symbols = 16;
            returnNumber.symbols = 16;
            flagsModels.symbols = 64;
            icDx.setup(32, 2);
            icDy.setup(32, 22);
            icZ.setup(32, 20);
            icIntensity.setup(16, 4);
            icScanAngle.setup(16, 2);
            icPointSource.setup(16, 1);
            icGps.setup(32, 9);
            allocated = true;
        }
        used = true;
        last = p;
        // The seeded copy's flag is cleared, so the first coded point uses a model without the
        // GPS-change bit.
        last.gpsChanged = false;
        // Every Z and intensity slot starts at the seed, so whichever slot a point picks first
        // predicts from the seed.
        for (uint32_t& v : lastZ) v = p.z;
        for (uint32_t& v : lastIntensity) v = p.intensity;
        for (Median5& m : medianX) m.reset();
        for (Median5& m : medianY) m.reset();
        gps.init(p.gpsTime);
        changed.reset();
        channelModel.init(3);
        numberOfReturns.reset();
        returnNumber.reset();
        returnNumberSameGps.init(13);
        icDx.reset();
        icDy.reset();
        icZ.reset();
        classModels.reset();
        flagsModels.reset();
        userDataModels.reset();
        icIntensity.reset();
        icScanAngle.reset();
        icPointSource.reset();
        // Symbol counts match decodeGps: 515 multi symbols (0..514) and 5 zero-delta symbols
        // (0..4).
        gpsMulti.init(515);
        gpsZeroDelta.init(5);
        icGps.reset();
    }
};

// Which context of a follower item (colour, wave packet, extra bytes) a point
// uses, and which last value it predicts from. `reported` is the channel
// POINT14 reports for the point. Version 4 follows it exactly. Version 3, as
// written by every LASzip 3 writer, predicts the first point after a switch
// to an already used context from the buffer of the context it leaves.
// Returns the index of the buffer to predict from and update.
template <typename Context>
uint32_t selectContext(std::array<Context, 4>& contexts, uint32_t& current, uint32_t reported,
                       bool version4) {
    // Example, version 3: current 0, reported 1, context 1 already used. current becomes 1, but
    // buffer stays 0, so this point uses context 1's models while predicting from, and updating,
    // context 0's last values. With version 4, buffer becomes 1.
    uint32_t buffer = current;
    if (reported != current) {
        current = reported;
        // An unseen context is seeded with the last values of the context being left and fresh
        // models. It then predicts from itself in both versions.
        if (!contexts[current].used) {
            contexts[current].initFrom(contexts[buffer]);
            buffer = current;
        } else if (version4) {
            buffer = current;
        }
    }
    return buffer;
}

// Colour follower context; last[3] (near infrared) is only read and written when the item has NIR.
struct ColorContext {
    bool used = false;
    uint16_t last[4] = {};  // red, green, blue, near infrared
    RgbModels rgb;
    SymbolModel nirChanged;
    SymbolModel nir[2];

    // Used by selectContext on a context's first use in the chunk: copies another context's last
    // colours and starts fresh models.
    void initFrom(const ColorContext& other) { initFromValues(other.last); }
    void initFromValues(const uint16_t* values) {
        std::memmove(last, values, sizeof last);
        rgb.init();
        nirChanged.init(4);
        nir[0].init(256);
        nir[1].init(256);
        used = true;
    }
};

// Wave packet follower context holding the previous 29-byte packet. The codec is set up once per
// decoder and re-initialised on every seeding.
struct WaveContext {
    bool used = false;
    bool allocated = false;
    uint8_t last[29] = {};
    WavepacketCodec codec;

    void initFrom(const WaveContext& other) { initFromValues(other.last); }
    void initFromValues(const uint8_t* values) {
        if (!allocated) {
            codec.setup();
            allocated = true;
        }
        std::memmove(last, values, sizeof last);
        codec.init();
        used = true;
    }
};

// last and models are sized to byteCount_ in the constructor. initFromValues copies last.size()
// bytes, so the source must hold that many.
struct ByteContext {
    bool used = false;
    std::vector<uint8_t> last;
    std::vector<SymbolModel> models;  // created on first use

    void initFrom(const ByteContext& other) { initFromValues(other.last.data()); }
    void initFromValues(const uint8_t* values) {
        std::memmove(last.data(), values, last.size());
        // Clearing ready makes ensure() in decodeBytes rebuild each byte's model the next time it
        // is used.
        for (SymbolModel& m : models) m.ready = false;
        used = true;
    }
};

// One layer's bytes inside the chunk. begin stays null when the layer's stated size runs past the
// data.
struct LayerRange {
    const uint8_t* begin = nullptr;
    uint32_t size = 0;
};

// ChunkDecoder for layered chunks. begin hands over a chunk's bytes and point count; each decode
// call then fills up to n records. The first call of a chunk reads the layer table and emits the
// raw first point.
class LayeredDecoder final : public ChunkDecoder {
public:
    // Offsets add up item sizes in item-list order, so each follower's offset is its byte position
    // inside the record.
    LayeredDecoder(const Header& header, bool positionAttributesOnly)
        : recordLength_(header.pointDataRecordLength), selective_(positionAttributesOnly) {
        uint32_t offset = 0;
        for (const LazItem& item : header.items) {
            switch (item.type) {
            case kItemPoint14:
                point14Version4_ = item.version >= 4;
                break;
            case kItemRgb14:
            case kItemRgbNir14:
                hasColor_ = true;
                hasNir_ = item.type == kItemRgbNir14;
                colorOffset_ = offset;
                colorVersion4_ = item.version >= 4;
                break;
            case kItemWavepacket14:
                hasWave_ = true;
                waveOffset_ = offset;
                waveVersion4_ = item.version >= 4;
                break;
            // Any other item type is taken as the byte item. Each of its item.size bytes gets its
            // own layer, decoder and model.
            default:  // kItemByte14
                byteCount_ = item.size;
                byteOffset_ = offset;
                byteVersion4_ = item.version >= 4;
                for (ByteContext& c : byteContexts_) {
                    c.last.assign(byteCount_, 0);
                    c.models.resize(byteCount_);
                }
                byteDecoders_.resize(byteCount_);
                byteLayers_.resize(byteCount_);
                byteOn_.assign(byteCount_, false);
                break;
            }
            offset += item.size;
        }
        // Example: POINT14 plus RGBNIR14 plus 2 extra bytes gives 9 + 2 + 2 = 13 sizes in the
        // chunk's layer table.
        layerCount_ = kLayers14 + (hasColor_ ? (hasNir_ ? 2 : 1) : 0) + (hasWave_ ? 1 : 0) + byteCount_;
    }

    // done_ = 0 makes the next decode call start the chunk. count is its point count, including
    // the raw first point.
    void begin(const uint8_t* data, const uint8_t* end, uint64_t count) override {
        data_ = data;
        end_ = end;
        count_ = count;
        done_ = 0;
        chunkBytes_ = 0;
        error_.clear();
    }

    // Records are written at recordLength_ stride. The return value is the number of complete
    // records. A result below n with error_ set means failure, and 0 means the chunk head itself
    // failed.
    uint64_t decode(uint8_t* out, uint64_t n) override {
        uint64_t i = 0;
        if (done_ == 0 && n > 0) {
            if (!startChunk(out)) return 0;
            done_ = 1;
            i = 1;
        }
        for (; i < n; ++i) {
            // Every 1024 points the count is checked against the XY layer's consumed bytes, since
            // each point reads at least one symbol from it. This stops corrupt data from yielding
            // a near-endless run of points.
            if ((done_ & 1023) == 0 && done_ > kMaxPointsPerByte * xy().consumed()) {
                error_ = "the compressed data is corrupt (too many points for its size)";
                return i;
            }
            decodePoint(out + i * recordLength_);
            // Failure is checked after the point is written, but returning i leaves that point out
            // of the count.
            for (ArithmeticDecoder* d : active_) {
                if (d->failed()) {
                    error_ = "the compressed data is truncated or corrupt";
                    return i;
                }
            }
            ++done_;
        }
        return i;
    }

    // Bytes from the chunk start to the end of its last layer; 0 until startChunk succeeds.
    uint64_t chunkBytes() const override { return chunkBytes_; }

private:
    ArithmeticDecoder& xy() { return decoders14_[kLayerXY]; }

    // Reads the chunk's head and layer table, sets up a decoder per layer in
    // use and initialises every context from the raw first point.
    bool startChunk(uint8_t* out) {
        // Head = raw record + 4-byte point count + 4 bytes per layer size. Example: a 30-byte
        // record with 13 layers needs 30 + 4 + 52 = 86 bytes.
        uint64_t avail = uint64_t(end_ - data_);
        uint64_t head = uint64_t(recordLength_) + 4 + 4 * uint64_t(layerCount_);
        if (avail < head) {
            error_ = "the chunk ends inside its header";
            return false;
        }
        // The first point is stored uncompressed and becomes record 0 as is.
        std::memcpy(out, data_, recordLength_);
        // The chunk's own point count (after the raw point) is not needed:
        // counts come from the chunk size or the chunk table.
        const uint8_t* sizes = data_ + recordLength_ + 4;
        const uint8_t* p = data_ + head;
        uint64_t left = avail - head;
        uint32_t layer = 0;
        // Each call reads the next size in table order and reserves that many bytes after the
        // head. The calls below must follow the file's layer order: POINT14 layers, RGB, NIR, wave
        // packet, then each extra byte.
        auto take = [&](LayerRange& range) {
            range.size = load<uint32_t>(sizes + 4 * layer++);
            range.begin = nullptr;
            if (range.size > left) return false;
            range.begin = p;
            p += range.size;
            left -= range.size;
            return true;
        };
        bool ok = true;
        // The && short-circuit stops taking layers at the first size that overruns the data.
        for (LayerRange& r : layers14_) ok = ok && take(r);
        if (hasColor_) ok = ok && take(colorLayer_);
        if (hasColor_ && hasNir_) ok = ok && take(nirLayer_);
        if (hasWave_) ok = ok && take(waveLayer_);
        for (LayerRange& r : byteLayers_) ok = ok && take(r);
        if (!ok) {
            error_ = "the chunk ends inside its compressed layers";
            return false;
        }
        chunkBytes_ = uint64_t(p - data_);

        // Every point after the first decodes its changed symbol from XY, so only a one-point
        // chunk may lack that layer.
        if (count_ > 1 && layers14_[kLayerXY].size == 0) {
            error_ = "the chunk has no coordinate layer";
            return false;
        }
        active_.clear();
        // Only wanted, non-empty layers get a decoder. A size-0 or skipped layer leaves the
        // context's field at its seeded value, which is the first point's. active_ lists exactly
        // the decoders checked for failure.
        auto open = [&](ArithmeticDecoder& d, const LayerRange& r, bool wanted) {
            if (!wanted || r.size == 0) return false;
            d.init(r.begin, r.begin + r.size);
            active_.push_back(&d);
            return true;
        };
        bool all = !selective_;
        // With positionAttributesOnly, the layers kept are XY, Z, classification and intensity.
        // Colour stays on, while NIR, wave packet and extra bytes are off.
        static constexpr bool kWanted[kLayers14] = {true, true, true, false, true,
                                                    false, false, false, false};
        for (int k = 0; k < kLayers14; ++k) {
            on14_[k] = open(decoders14_[k], layers14_[k], all || kWanted[k]);
        }
        if (hasColor_) {
            colorOn_ = open(colorDecoder_, colorLayer_, true);
            nirOn_ = hasNir_ && open(nirDecoder_, nirLayer_, all);
        }
        if (hasWave_) waveOn_ = open(waveDecoder_, waveLayer_, all);
        for (uint32_t b = 0; b < byteCount_; ++b) {
            byteOn_[b] = open(byteDecoders_[b], byteLayers_[b], all);
        }
        // A decoder that fails right after init had too few bytes to fill its start state.
        for (ArithmeticDecoder* d : active_) {
            if (d->failed()) {
                error_ = "a compressed layer of the chunk is too short";
                return false;
            }
        }

        Point14 first;
        first.load(out);
        // The first point's channel picks the starting context for POINT14 and every follower. All
        // other contexts are marked unused, so they get seeded on first use.
        current_ = first.channel;
        for (Point14Context& c : contexts_) c.used = false;
        contexts_[current_].init(first);
        reported_ = current_;
        if (hasColor_) {
            for (ColorContext& c : colorContexts_) c.used = false;
            uint16_t values[4] = {};
            // Copies 6 or 8 bytes; without NIR, values[3] stays 0.
            std::memcpy(values, out + colorOffset_, hasNir_ ? 8 : 6);
            colorCurrent_ = current_;
            colorContexts_[current_].initFromValues(values);
        }
        if (hasWave_) {
            for (WaveContext& c : waveContexts_) c.used = false;
            // Kept apart from the context buffers because decodeWave copies it for every point
            // while the wave layer is off.
            std::memcpy(firstWave_, out + waveOffset_, 29);
            waveCurrent_ = current_;
            waveContexts_[current_].initFromValues(firstWave_);
        }
        if (byteCount_) {
            for (ByteContext& c : byteContexts_) c.used = false;
            byteCurrent_ = current_;
            // Seeds from byteCount_ bytes of the raw record at the byte item's offset.
            byteContexts_[current_].initFromValues(out + byteOffset_);
        }
        return true;
    }

    void decodePoint(uint8_t* rec) {
        // POINT14 must run first: it sets reported_, which the followers use to choose their
        // context.
        decodePoint14(rec);
        if (hasColor_) decodeColor(rec + colorOffset_);
        if (hasWave_) decodeWave(rec + waveOffset_);
        if (byteCount_) decodeBytes(rec + byteOffset_);
    }

    void decodePoint14(uint8_t* rec) {
        ArithmeticDecoder& dxy = decoders14_[kLayerXY];
        Point14Context* c = &contexts_[current_];
        Point14* p = &c->last;
        // Model index from the previous point: +1 for a first return, +2 for a last return, +4 if
        // its GPS time changed. Example: a single return (r = n = 1) after a new time gives 1 + 2
        // + 4 = 7.
        uint32_t lpr = (p->returnNumber == 1 ? 1 : 0) +
                       (p->returnNumber >= p->numberOfReturns ? 2 : 0) + (p->gpsChanged ? 4 : 0);
        // Bits of cv: 64 channel switch, 32 point source changed, 16 GPS time changed, 8 scan
        // angle changed, 4 number of returns changed, 0..3 return-number code.
        uint32_t cv = dxy.decodeSymbol(c->changed[lpr]);
        // Version 3 reports channel 0 for every point that does not switch.
        reported_ = point14Version4_ ? current_ : 0;
        if (cv & 64) {
            uint32_t diff = dxy.decodeSymbol(c->channelModel);
            // The decoded diff plus 1 is an offset of 1..3 modulo 4, so next always differs from
            // current. Example: current 3, diff 0 gives 0.
            uint32_t next = (current_ + diff + 1) & 3;
            // *p is still the last point of the context being left, so a new context continues
            // from it.
            if (!contexts_[next].used) contexts_[next].init(*p);
            current_ = next;
            reported_ = next;
            c = &contexts_[next];
            p = &c->last;
            p->channel = next;
        }
        uint32_t g = (cv >> 4) & 1;
        uint32_t n = p->numberOfReturns;
        uint32_t r = p->returnNumber;
        if (cv & 4) {
            n = dxy.decodeSymbol(c->numberOfReturns[n]);
            p->numberOfReturns = n;
        }
        // Codes 1 and 2 step the return number up or down modulo 16 (0 minus 1 gives 15). With
        // code 3, a new GPS time decodes r directly; otherwise r moves by the decoded symbol plus
        // 2.
        switch (cv & 3) {
        case 0:
            break;
        case 1:
            r = (r + 1) & 15;
            break;
        case 2:
            r = (r + 15) & 15;
            break;
        default:
            if (g)
                r = dxy.decodeSymbol(c->returnNumber[r]);
            else
                r = (r + dxy.decodeSymbol(c->returnNumberSameGps) + 2) & 15;
            break;
        }
        p->returnNumber = r;

        // level = |n - r| clamped to 7 indexes lastZ. cpr is 2 for a first return plus 1 for a
        // last return, so 3 for a single return. single picks a separate context inside the
        // integer decoders.
        uint32_t m = kReturnMap6[n][r];
        uint32_t level = n > r ? n - r : r - n;
        if (level > 7) level = 7;
        uint32_t cpr = (r == 1 ? 2 : 0) + (r >= n ? 1 : 0);
        uint32_t single = n == 1 ? 1 : 0;
        uint32_t slot = (m << 1) | g;

        // dx is predicted by the median of earlier dx values in the same slot. The bit size kx
        // then picks dy's context. Example: kx 7 gives context single + 6; any kx of 20 or more
        // gives single + 20.
        uint32_t dx = c->icDx.decode(dxy, uint32_t(c->medianX[slot].get()), single);
        p->x += dx;
        c->medianX[slot].add(int32_t(dx));
        uint32_t kx = c->icDx.k();
        uint32_t dy = c->icDy.decode(dxy, uint32_t(c->medianY[slot].get()),
                                     single + (kx < 20 ? kx & ~1u : 20));
        p->y += dy;
        c->medianY[slot].add(int32_t(dy));

        if (on14_[kLayerZ]) {
            // Z's context comes from the average bit size of dx and dy, rounded down to even and
            // capped at 18. Z predicts from the last Z at this point's return distance level.
            uint32_t k = (c->icDx.k() + c->icDy.k()) / 2;
            p->z = c->icZ.decode(decoders14_[kLayerZ], c->lastZ[level],
                                 single + (k < 18 ? k & ~1u : 18));
            c->lastZ[level] = p->z;
        }
        if (on14_[kLayerClass]) {
            // Context is the previous class's low 5 bits times 2, plus 1 for a single return.
            uint32_t ctx = ((p->classification & 31) << 1) + (cpr == 3 ? 1 : 0);
            p->classification = decoders14_[kLayerClass].decodeSymbol(c->classModels[ctx]);
        }
        if (on14_[kLayerFlags]) {
            // The previous edge, scan direction and class flags form the 6-bit context. The
            // channel is absent here because XY codes it.
            uint32_t ctx = (p->edge << 5) | (p->scanDirection << 4) | p->classFlags;
            uint32_t f = decoders14_[kLayerFlags].decodeSymbol(c->flagsModels[ctx]);
            p->edge = (f >> 5) & 1;
            p->scanDirection = (f >> 4) & 1;
            p->classFlags = f & 15;
        }
        if (on14_[kLayerIntensity]) {
            // Slot (cpr << 1) | g is 0..7 and indexes both the predictor array and the stored
            // result.
            uint32_t j = (cpr << 1) | g;
            p->intensity =
                c->icIntensity.decode(decoders14_[kLayerIntensity], c->lastIntensity[j], cpr) & 0xFFFF;
            c->lastIntensity[j] = p->intensity;
        }
        if (on14_[kLayerScanAngle] && (cv & 8)) {
            // The predictor sign-extends the stored 16-bit pattern (0xFFFF becomes -1). The result
            // is masked back to 16 bits.
            uint32_t pred = uint32_t(int32_t(int16_t(uint16_t(p->scanAngle))));
            p->scanAngle = c->icScanAngle.decode(decoders14_[kLayerScanAngle], pred, g) & 0xFFFF;
        }
        if (on14_[kLayerUserData]) {
            // Context is the previous user data value divided by 4, giving 0..63.
            p->userData = decoders14_[kLayerUserData].decodeSymbol(c->userDataModels[p->userData / 4]);
        }
        if (on14_[kLayerPointSource] && (cv & 32)) {
            p->pointSource =
                c->icPointSource.decode(decoders14_[kLayerPointSource], p->pointSource, 0) & 0xFFFF;
        }
        // The point's time is whatever the current sequence slot holds after decodeGps.
        if (on14_[kLayerGpsTime] && g) {
            decodeGps(*c);
            p->gpsTime = c->gps.time[c->gps.last];
        }
        p->save(rec);
        // Set after save, so the flag affects only the next point's model choice, never the
        // written record.
        p->gpsChanged = g != 0;
    }

    // GPS time of a point whose time changed: as the point-wise coding
    // without its "unchanged" codes.
    void decodeGps(Point14Context& c) {
        // Each sequence switch costs one attempt. After four attempts without a time, the decoder
        // is marked failed, and decode reports that as corrupt data.
        ArithmeticDecoder& d = decoders14_[kLayerGpsTime];
        GpsTimeSequences& seq = c.gps;
        for (int attempt = 0;; ++attempt) {
            if (attempt == 4) {
                d.fail();
                return;
            }
            uint32_t last = seq.last;
            // With a zero delta: symbol 0 codes a new delta, 1 a full time, and 2..4 switch to
            // sequence (last + s - 1) mod 4.
            if (seq.delta[last] == 0) {
                uint32_t s = d.decodeSymbol(c.gpsZeroDelta);
                if (s == 0) {
                    seq.delta[last] = int32_t(c.icGps.decode(d, 0, 0));
                    seq.add(seq.delta[last]);
                    seq.counter[last] = 0;
                    return;
                }
                if (s == 1) {
                    seq.fullStep(d, c.icGps);
                    return;
                }
                seq.last = (last + s - 1) & 3;
                continue;
            }
            // Multi symbols: 1 repeats the delta with a correction; 0 is a small difference;
            // 2..499 and 500 predict s times the delta; 501..509 predict (500 - s) times it (503
            // gives -3); 510 predicts -10 times it; 511 is a full time; 512..514 switch sequence.
            uint32_t s = d.decodeSymbol(c.gpsMulti);
            uint32_t step = uint32_t(seq.delta[last]);
            if (s == 1) {
                seq.add(int32_t(c.icGps.decode(d, step, 1)));
                seq.counter[last] = 0;
                return;
            }
            if (s < 511) {
                int32_t diff;
                if (s == 0) {
                    diff = int32_t(c.icGps.decode(d, 0, 7));
                    seq.countExtreme(diff);
                } else if (s < 10) {
                    diff = int32_t(c.icGps.decode(d, s * step, 2));
                } else if (s < 500) {
                    diff = int32_t(c.icGps.decode(d, s * step, 3));
                } else if (s == 500) {
                    diff = int32_t(c.icGps.decode(d, 500u * step, 4));
                    seq.countExtreme(diff);
                } else if (s < 510) {
                    diff = int32_t(c.icGps.decode(d, uint32_t(500 - int32_t(s)) * step, 5));
                } else {
                    diff = int32_t(c.icGps.decode(d, uint32_t(-10) * step, 6));
                    seq.countExtreme(diff);
                }
                seq.add(diff);
                return;
            }
            if (s == 511) {
                seq.fullStep(d, c.icGps);
                return;
            }
            // Switch offsets for s = 512..514 are 1..3 modulo 4.
            seq.last = (last + s - 511) & 3;
        }
    }

    void decodeColor(uint8_t* out) {
        // Models come from the current context, values from buffer b. Decoding in place makes the
        // new colour the buffer's next prediction.
        uint32_t b = selectContext(colorContexts_, colorCurrent_, reported_, colorVersion4_);
        ColorContext& c = colorContexts_[colorCurrent_];
        uint16_t* last = colorContexts_[b].last;
        if (colorOn_) c.rgb.decode(colorDecoder_, last);
        if (nirOn_) {
            uint32_t s = nirDecoder_.decodeSymbol(c.nirChanged);
            // Bit 1 of the symbol means the low NIR byte changed, bit 2 the high byte. Each adds a
            // decoded delta modulo 256.
            uint32_t low = last[3] & 255, high = last[3] >> 8;
            if (s & 1) low = uint8_t(nirDecoder_.decodeSymbol(c.nir[0]) + low);
            if (s & 2) high = uint8_t(nirDecoder_.decodeSymbol(c.nir[1]) + high);
            last[3] = uint16_t(low | (high << 8));
        }
        std::memcpy(out, last, hasNir_ ? 8 : 6);
    }

    void decodeWave(uint8_t* out) {
        uint32_t b = selectContext(waveContexts_, waveCurrent_, reported_, waveVersion4_);
        if (waveOn_) {
            // Uses the current context's codec with the previous packet from buffer b, writing the
            // new packet to the record.
            waveContexts_[waveCurrent_].codec.decode(waveDecoder_, waveContexts_[b].last, out);
        } else {
            // An unchanging (or skipped) layer leaves the first point's packet.
            std::memcpy(out, firstWave_, 29);
        }
    }

    void decodeBytes(uint8_t* out) {
        uint32_t b = selectContext(byteContexts_, byteCurrent_, reported_, byteVersion4_);
        ByteContext& c = byteContexts_[byteCurrent_];
        uint8_t* last = byteContexts_[b].last.data();
        // Each extra byte has its own layer. A skipped or empty one repeats the buffer's value;
        // otherwise a decoded delta is added modulo 256.
        for (uint32_t i = 0; i < byteCount_; ++i) {
            if (byteOn_[i]) {
                SymbolModel& m = c.models[i];
                m.ensure(256);
                last[i] = uint8_t(last[i] + byteDecoders_[i].decodeSymbol(m));
            }
        }
        std::memcpy(out, last, byteCount_);
    }

    // Record stride in out, and the raw first point's size.
    uint32_t recordLength_;
    bool selective_;
    bool point14Version4_ = false;
    bool hasColor_ = false, hasNir_ = false, hasWave_ = false;
    bool colorVersion4_ = false, waveVersion4_ = false, byteVersion4_ = false;
    uint32_t colorOffset_ = 0, waveOffset_ = 0, byteOffset_ = 0;
    uint32_t byteCount_ = 0;
    uint32_t layerCount_ = 0;

    const uint8_t* data_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t count_ = 0;
    // Points emitted from the chunk, including the raw one; 0 means the next decode starts the
    // chunk.
    uint64_t done_ = 0;
    uint64_t chunkBytes_ = 0;

    LayerRange layers14_[kLayers14];
    LayerRange colorLayer_, nirLayer_, waveLayer_;
    std::vector<LayerRange> byteLayers_;
    ArithmeticDecoder decoders14_[kLayers14];
    ArithmeticDecoder colorDecoder_, nirDecoder_, waveDecoder_;
    std::vector<ArithmeticDecoder> byteDecoders_;
    bool on14_[kLayers14] = {};
    bool colorOn_ = false, nirOn_ = false, waveOn_ = false;
    std::vector<bool> byteOn_;
    // Pointers into this object's decoders. byteDecoders_ is only resized in the constructor, so
    // they stay valid.
    std::vector<ArithmeticDecoder*> active_;

    std::array<Point14Context, 4> contexts_;
    // current_ is POINT14's context. reported_ is the channel the last point reported, which every
    // follower's selectContext reads.
    uint32_t current_ = 0;
    uint32_t reported_ = 0;
    std::array<ColorContext, 4> colorContexts_;
    uint32_t colorCurrent_ = 0;
    std::array<WaveContext, 4> waveContexts_;
    uint32_t waveCurrent_ = 0;
    uint8_t firstWave_[29] = {};
    std::array<ByteContext, 4> byteContexts_;
    uint32_t byteCurrent_ = 0;
};

}  // namespace

// The header's item list fixes the layer layout; positionAttributesOnly selects which layers get
// decoded.
std::unique_ptr<ChunkDecoder> makeLayeredDecoder(const Header& header, bool positionAttributesOnly) {
    return std::make_unique<LayeredDecoder>(header, positionAttributesOnly);
}

}  // namespace laszip
