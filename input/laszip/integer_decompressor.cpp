/*
 * Sizes the model tables that decode uses and restores them for each chunk; setup must come before
 * reset, and reset before any decoding.
 */
#include "input/laszip/integer_decompressor.h"

#include <cassert>

namespace laszip {

void IntegerDecompressor::setup(uint32_t bits, uint32_t contexts) {
    assert(bits >= 1 && bits <= 32 && contexts >= 1);
    bits_ = bits;
    // Shifting 1u by 32 is undefined, so a 32-bit width stores 0, which decode reads as no wrap.
    range_ = bits < 32 ? (1u << bits) : 0;
    kModels_.clear();
    kModels_.resize(contexts);
    correctors_.clear();
    correctors_.resize(bits + 1);
}

void IntegerDecompressor::reset() {
    for (SymbolModel& m : kModels_) m.init(bits_ + 1);
    bit0_.reset();
    for (SymbolModel& m : correctors_) m.ready = false;
    k_ = 0;
}

}  // namespace laszip
