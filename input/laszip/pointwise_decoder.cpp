// Chunks of the point-wise compressors: the raw first point, then one
// arithmetic stream in which every later point's items follow each other in
// item order.
#include <cstring>
#include <vector>

#include "input/laszip/chunk_decoder.h"
#include "input/laszip/item_types.h"
#include "input/laszip/pointwise_items.h"

namespace laszip {
namespace {

// Item decoder chosen for each slot; the constructor maps item type and version to one of these,
// so decoding a point needs only one switch per item.
enum class Kind : uint8_t { Point10V1, Point10V2, Gps11V1, Gps11V2, Rgb12V1, Rgb12V2, Wave13, ByteV1, ByteV2 };

// One entry per header item, in header order; offset is the item's byte position in the record,
// the sum of the sizes of the items before it.
struct Slot {
    Kind kind;
    uint32_t offset;
};

class PointwiseDecoder final : public ChunkDecoder {
public:
    // Each header item's decoder is set up once here, and the item gets a slot. For example, items
    // of 20, 8 and 6 bytes get offsets 0, 20 and 28.
    explicit PointwiseDecoder(const Header& header) : recordLength_(header.pointDataRecordLength) {
        uint32_t offset = 0;
        for (const LazItem& item : header.items) {
            Kind kind = Kind::Point10V2;
            // Only version 1 selects the older decoders; any other version number takes the
            // version-2 path.
            bool v1 = item.version == 1;
            switch (item.type) {
            case kItemPoint10:
                kind = v1 ? Kind::Point10V1 : Kind::Point10V2;
                if (v1)
                    point10v1_.setup();
                else
                    point10v2_.setup();
                break;
            case kItemGpsTime11:
                kind = v1 ? Kind::Gps11V1 : Kind::Gps11V2;
                if (v1)
                    gps11v1_.setup();
                else
                    gps11v2_.setup();
                break;
            case kItemRgb12:
                kind = v1 ? Kind::Rgb12V1 : Kind::Rgb12V2;
                // Rgb12V2 has an empty setup; its models are initialised per chunk in init.
                if (v1) rgb12v1_.setup();
                break;
            case kItemWavepacket13:
                kind = Kind::Wave13;
                wave_.setup();
                break;
            // Any type not matched above is decoded as item.size generic bytes.
            default:  // kItemByte
                kind = v1 ? Kind::ByteV1 : Kind::ByteV2;
                if (v1)
                    byteV1_.setup(item.size);
                else
                    byteV2_.setup(item.size);
                break;
            }
            slots_.push_back({kind, offset});
            offset += item.size;
        }
    }

    // The chunk spans [data, end). Setting done_ to 0 makes the next decode call start from the
    // raw first point.
    void begin(const uint8_t* data, const uint8_t* end, uint64_t count) override {
        data_ = data;
        end_ = end;
        count_ = count;
        done_ = 0;
        error_.clear();
    }

    // Writes up to n records of recordLength_ bytes into out and returns how many were written.
    // Repeated calls continue the chunk, with out indexed from 0 each time. On error it sets
    // error_ and returns the count so far.
    uint64_t decode(uint8_t* out, uint64_t n) override {
        uint64_t i = 0;
        if (done_ == 0 && n > 0) {
            if (uint64_t(end_ - data_) < recordLength_) {
                error_ = "the chunk ends inside its first point";
                return 0;
            }
            std::memcpy(out, data_, recordLength_);
            // Every item decoder is seeded from its bytes in the raw first point before any
            // compressed symbol is read.
            initItems(out);
            // The stream's first bytes are read with the first point, even
            // when the chunk holds no other.
            dec_.init(data_ + recordLength_, end_);
            if (dec_.failed()) {
                error_ = "the chunk ends before its compressed data starts";
                return 0;
            }
            // done_ counts this chunk's points, the raw one included.
            done_ = 1;
            i = 1;
        }
        for (; i < n; ++i) {
            // Every 1024 points, the point count is checked against the bytes consumed. A garbage
            // or exhausted stream could otherwise keep producing points without end. For example,
            // at 2048 points the check trips if kMaxPointsPerByte times consumed() is below 2048.
            if ((done_ & 1023) == 0 && done_ > kMaxPointsPerByte * dec_.consumed()) {
                error_ = "the compressed data is corrupt (too many points for its size)";
                return i;
            }
            uint8_t* rec = out + i * recordLength_;
            // Items are read in header order from the one stream, so this order must match the
            // order in which they were written.
            for (const Slot& s : slots_) decodeItem(s, rec + s.offset);
            // Failure is checked once per point, after all its items. The failed record has been
            // written to out but is not counted.
            if (dec_.failed()) {
                error_ = "the compressed data is truncated or corrupt";
                return i;
            }
            ++done_;
        }
        return i;
    }

    // The raw first point plus the bytes the arithmetic decoder has consumed.
    uint64_t chunkBytes() const override { return recordLength_ + dec_.consumed(); }

private:
    void initItems(const uint8_t* rec) {
        for (const Slot& s : slots_) {
            const uint8_t* item = rec + s.offset;
            switch (s.kind) {
            case Kind::Point10V1: point10v1_.init(item); break;
            case Kind::Point10V2: point10v2_.init(item); break;
            case Kind::Gps11V1: gps11v1_.init(item); break;
            case Kind::Gps11V2: gps11v2_.init(item); break;
            case Kind::Rgb12V1: rgb12v1_.init(item); break;
            case Kind::Rgb12V2: rgb12v2_.init(item); break;
            // WavepacketCodec keeps no previous packet of its own, so the raw packet is kept in
            // lastWave_ as the first prediction.
            case Kind::Wave13:
                std::memcpy(lastWave_, item, 29);
                wave_.init();
                break;
            case Kind::ByteV1: byteV1_.init(item); break;
            case Kind::ByteV2: byteV2_.init(item); break;
            }
        }
    }

    void decodeItem(const Slot& s, uint8_t* out) {
        switch (s.kind) {
        case Kind::Point10V1: point10v1_.decode(dec_, out); break;
        case Kind::Point10V2: point10v2_.decode(dec_, out); break;
        case Kind::Gps11V1: gps11v1_.decode(dec_, out); break;
        case Kind::Gps11V2: gps11v2_.decode(dec_, out); break;
        case Kind::Rgb12V1: rgb12v1_.decode(dec_, out); break;
        case Kind::Rgb12V2: rgb12v2_.decode(dec_, out); break;
        case Kind::Wave13: wave_.decode(dec_, lastWave_, out); break;
        case Kind::ByteV1: byteV1_.decode(dec_, out); break;
        case Kind::ByteV2: byteV2_.decode(dec_, out); break;
        }
    }

    uint32_t recordLength_;
    std::vector<Slot> slots_;
    const uint8_t* data_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t count_ = 0;
    uint64_t done_ = 0;
    ArithmeticDecoder dec_;
    Point10V1 point10v1_;
    Point10V2 point10v2_;
    GpsTime11V1 gps11v1_;
    GpsTime11V2 gps11v2_;
    Rgb12V1 rgb12v1_;
    Rgb12V2 rgb12v2_;
    WavepacketCodec wave_;
    // The previous wave packet; wave_.decode reads it as the prediction and overwrites it with
    // each new packet.
    uint8_t lastWave_[29] = {};
    ByteV1 byteV1_;
    ByteV2 byteV2_;
};

}  // namespace

std::unique_ptr<ChunkDecoder> makePointwiseDecoder(const Header& header) {
    return std::make_unique<PointwiseDecoder>(header);
}

std::unique_ptr<ChunkDecoder> makeChunkDecoder(const Header& header, bool positionAttributesOnly) {
    // Compressor 3 selects the layered decoder; every other value falls to the point-wise one.
    if (header.compressor == 3) return makeLayeredDecoder(header, positionAttributesOnly);
    return makePointwiseDecoder(header);
}

}  // namespace laszip
