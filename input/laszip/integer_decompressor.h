// Decodes integers as a correction to a prediction: first the number k of
// significant corrector bits (one model per context), then the corrector
// itself (models shared by all contexts; above 8 bits the low bits are raw).
// For widths below 32 the result wraps into [0, 2^bits); for 32 bits it is a
// plain 32-bit wrap. Not thread-safe; one instance per chunk decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "input/laszip/arithmetic_decoder.h"

namespace laszip {

class IntegerDecompressor {
public:
    // Allocates the models for `bits` (1..32) wide values and `contexts`
    // k-models. Call once; reset() before each chunk.
    void setup(uint32_t bits, uint32_t contexts);
    // Fresh models, as at the start of a chunk. Correctors are initialised
    // lazily on first use.
    void reset();

    // The value predicted by `pred` in context `ctx` (< contexts), as the
    // unsigned bit pattern of the result.
    uint32_t decode(ArithmeticDecoder& dec, uint32_t pred, uint32_t ctx) {
        uint32_t real = pred + readCorrector(dec, kModels_[ctx]);
        if (range_) {
            if (int32_t(real) < 0)
                real += range_;
            else if (real >= range_)
                real -= range_;
        }
        return real;
    }

    // Corrector bit count k of the last decode (0..bits).
    uint32_t k() const { return k_; }

private:
    uint32_t readCorrector(ArithmeticDecoder& dec, SymbolModel& kModel) {
        k_ = dec.decodeSymbol(kModel);
        if (k_ == 0) return dec.decodeBit(bit0_);
        if (k_ >= 32) return 0x80000000u;  // the most negative corrector
        SymbolModel& m = correctors_[k_];
        uint32_t c;
        if (k_ <= 8) {
            m.ensure(1u << k_);
            c = dec.decodeSymbol(m);
        } else {
            m.ensure(256);
            uint32_t extra = k_ - 8;
            c = dec.decodeSymbol(m) << extra;
            c |= dec.readBits(extra);
        }
        // c in [0, 2^k): the upper half are positive correctors 2^(k-1)+1 ..
        // 2^k, the lower half negative ones -(2^k - 1) .. -2^(k-1).
        if (c >= (1u << (k_ - 1)))
            return c + 1;
        return c - ((1u << k_) - 1);
    }

    uint32_t bits_ = 0;
    uint32_t range_ = 0;  // 2^bits, or 0 for 32 bits (no wrap)
    uint32_t k_ = 0;
    std::vector<SymbolModel> kModels_;
    BitModel bit0_;
    std::vector<SymbolModel> correctors_;  // index k = 1..bits
};

}  // namespace laszip
