// Order-0 rANS byte-stream compressor used for every losslessly stored byte
// stream of a tile (occupancy streams, cell-content streams, classes).
//
// A stream is either empty (empty input), 0x75 followed by the raw bytes, or
// 0x65, version 1, a run-length coded table of 256 frequencies summing to
// 16384, the decoded length n, the coder's final state, and the
// renormalization bytes in the order the decoder reads them. The compressor
// falls back to the raw form whenever coding would not come out shorter.
// docs/tile-format.md describes the bytes in full.
//
// Both functions are pure and reentrant: all tables live in the call's own
// storage, so any number of threads may call them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Compresses `in` into `out` (a different vector), replacing its previous
// contents. Never fails. The result is never longer than in.size() + 1 bytes;
// inputs of 2^32 bytes or more, whose length the coded form cannot hold, are
// stored raw.
void ransCompress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

// Decompresses the whole stored stream `in` into `out` (a different vector),
// replacing its previous contents. A stream that cannot be decoded ends the
// program through logger.fatal with "Invalid compressed stream" (or
// "Unsupported compressed stream" for an unknown version).
void ransDecompress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

// The same as ransDecompress over a byte range, but reports a bad stream by
// returning false with the message in `error` instead of ending the program.
// Used by readers that add their own context and by the fuzz targets.
bool ransDecompressChecked(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                           std::string& error);

// Largest stream a decoder accepts, in decoded bytes (default 1 GiB). A
// stream of one symbol value codes any length in 17 bytes, so the length
// field alone cannot bound the allocation; every other stream is also bounded
// by what its bytes can hold. Fuzz targets lower the limit; set it before
// starting threads.
void setRansDecodeLimit(size_t bytes);

// One encoding step for a symbol of frequency f (1..16384) starting at c:
// x -> floor(x / f) * 16384 + (x mod f) + c. The division is a multiply by a
// rounded-up reciprocal of f (exact for every x below 2^31) followed by a
// right shift; for f = 1 the reciprocal is 2^32 - 1, giving x - 1, and the
// bias absorbs the difference. Exposed so that tests can hold it against
// plain division.
struct RansEncoderSymbol {
    uint32_t xMax = 0;   // renormalize while x >= xMax = f * 2^17
    uint32_t rcp = 0;    // reciprocal of f
    uint32_t bias = 0;   // c, or c + 16383 for f = 1
    uint32_t cmpl = 0;   // 16384 - f
    uint32_t shift = 0;  // right shift applied to the high word of x * rcp
};
RansEncoderSymbol ransEncoderSymbol(uint32_t f, uint32_t c);

// The step itself, for a state already renormalized (1 <= x < xMax).
inline uint32_t ransEncodeStep(uint32_t x, const RansEncoderSymbol& s) {
    const uint32_t q = static_cast<uint32_t>((uint64_t(x) * s.rcp) >> 32) >> s.shift;
    return x + s.bias + q * s.cmpl;
}
