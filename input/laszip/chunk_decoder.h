// Decoding of one LAZ chunk into LAS point records. A chunk starts with a
// raw record (the first point) and continues with arithmetic-coded data that
// depends on nothing outside the chunk, so chunks can be decoded in any
// order and on any thread.
//
// A decoder is reused for chunk after chunk: begin() names the chunk's bytes
// and point count, decode() then hands out its points in order, a batch at a
// time. Models are allocated once per decoder and reset per chunk; decoding
// itself never allocates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "input/laszip/laszip_api.h"

namespace laszip {

// No valid stream packs more points into a byte: even a point that repeats
// its predecessor costs about 0.01 bits in each coder's state. Decoding that
// goes further has lost its way in garbage and is stopped, which bounds the
// work on any input by its size.
constexpr uint64_t kMaxPointsPerByte = 4096;

class ChunkDecoder {
public:
    virtual ~ChunkDecoder() = default;

    // Starts a chunk of `count` (>= 1) points whose bytes begin at `data`
    // and may run at most to `end`.
    virtual void begin(const uint8_t* data, const uint8_t* end, uint64_t count) = 0;

    // Decodes the next points of the chunk, up to n, into `out` (n records of
    // the record length). Returns the number decoded; fewer than asked (while
    // the chunk has points left) means the next point cannot be decoded, and
    // error() says why.
    virtual uint64_t decode(uint8_t* out, uint64_t n) = 0;

    // After the last point of the chunk: the bytes the chunk occupied, which
    // is where the next chunk starts.
    virtual uint64_t chunkBytes() const = 0;

    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// A decoder for the compressor and items of `header` (already checked by the
// header reader). `positionAttributesOnly` lets the layered decoder skip the
// layers the Point structure does not report.
std::unique_ptr<ChunkDecoder> makeChunkDecoder(const Header& header, bool positionAttributesOnly);

std::unique_ptr<ChunkDecoder> makePointwiseDecoder(const Header& header);
std::unique_ptr<ChunkDecoder> makeLayeredDecoder(const Header& header, bool positionAttributesOnly);

}  // namespace laszip
