// The entropy decoder of LAZ streams: a 32-bit range decoder reading bytes
// most significant first, with adaptive binary and multi-symbol models.
//
// Read me first. The decoder keeps `value` (code value minus interval base)
// and `length`; after each step the interval is renormalised so that length
// stays at or above 2^24. Models are adaptive frequency counts that rebuild
// their probabilities only every `cycle` symbols; between rebuilds decoding
// is a table look-up, a short bisection and a few multiplications.
//
// Robustness: the decoder never reads outside [begin, end). A read past the
// end returns zero bytes and sets the failed flag, which the chunk decoders
// check once per point; item decoders that detect an impossible stream set it
// too (fail()). Garbage input keeps value <= length, so every table
// index stays in range (see decodeSymbol) and every loop is bounded.
//
// Not thread-safe; each chunk decoder owns its decoders and models.
#pragma once

#include <cstdint>
#include <vector>

namespace laszip {

constexpr uint32_t kMinLength = 1u << 24;

// Adaptive model of one bit; p0 is the 13-bit probability of a 0.
struct BitModel {
    uint32_t count0 = 1;
    uint32_t total = 2;
    uint32_t p0 = 4096;
    uint32_t cycle = 4;
    uint32_t countdown = 4;

    void reset() { *this = BitModel(); }
    void update();
};

// Adaptive model of n symbols (2 <= n <= 2048). `dist` holds the cumulative
// distribution as 15-bit fractions; models of more than 16 symbols also keep a
// look-up table that narrows the search to a few entries. Storage is allocated
// on the first init and kept, so models can be reset per chunk without
// allocating.
//
// Every entry fits 16 bits (dist < 2^15; counts stay below 2^15 plus one
// update cycle; symbols < 2048), which halves the models' cache footprint.
struct SymbolModel {
    uint16_t* dist = nullptr;     // n entries
    uint16_t* counts = nullptr;   // n entries
    uint16_t* table = nullptr;    // tableSize + 2 entries, or null
    uint32_t n = 0;
    uint32_t last = 0;            // n - 1
    uint32_t total = 0;
    uint32_t cycle = 0;
    uint32_t countdown = 0;
    uint32_t tableSize = 0;
    uint32_t shift = 0;
    bool ready = false;           // false: must be initialised before use
    std::vector<uint16_t> storage;

    SymbolModel() = default;
    SymbolModel(const SymbolModel&) = delete;
    SymbolModel& operator=(const SymbolModel&) = delete;
    SymbolModel(SymbolModel&& other) noexcept;
    SymbolModel& operator=(SymbolModel&& other) noexcept;

    // Fresh state for `symbols` symbols: every count 1.
    void init(uint32_t symbols);
    // Initialises the model when it is not ready (lazily created models).
    void ensure(uint32_t symbols) {
        if (!ready) init(symbols);
    }
    void update();

private:
    void bind();
};

class ArithmeticDecoder {
public:
    // Starts decoding the bytes [begin, end): reads the 4 initial bytes.
    void init(const uint8_t* begin, const uint8_t* end) {
        begin_ = begin;
        p_ = begin;
        end_ = end;
        failed_ = false;
        length_ = 0xFFFFFFFFu;
        uint32_t v = uint32_t(nextByte()) << 24;
        v |= uint32_t(nextByte()) << 16;
        v |= uint32_t(nextByte()) << 8;
        v |= uint32_t(nextByte());
        value_ = v;
    }

    __attribute__((always_inline)) uint32_t decodeBit(BitModel& m) {
        uint32_t value = value_, length = length_;
        uint32_t x = m.p0 * (length >> 13);
        uint32_t bit;
        if (value < x) {
            bit = 0;
            length = x;
            ++m.count0;
        } else {
            bit = 1;
            value -= x;
            length -= x;
        }
        if (length < kMinLength) renormalize(value, length);
        value_ = value;
        length_ = length;
        if (--m.countdown == 0) m.update();
        return bit;
    }

    __attribute__((always_inline)) uint32_t decodeSymbol(SymbolModel& m) {
        uint32_t value = value_;
        uint32_t sym;
        uint32_t x;
        uint32_t y = length_;
        uint32_t length = y >> 15;
        const uint16_t* dist = m.dist;
        if (m.table) {
            uint32_t dv = value / length;
            uint32_t t = dv >> m.shift;
            if (t > m.tableSize) t = m.tableSize;
            sym = m.table[t];
            uint32_t hi = m.table[t + 1] + 1u;
            while (hi > sym + 1) {
                uint32_t mid = (sym + hi) >> 1;
                if (dist[mid] > dv)
                    hi = mid;
                else
                    sym = mid;
            }
            x = dist[sym] * length;
            if (sym != m.last) y = dist[sym + 1] * length;
        } else {
            x = 0;
            sym = 0;
            uint32_t hi = m.n;
            uint32_t mid = hi >> 1;
            do {
                uint32_t z = length * dist[mid];
                if (z > value) {
                    hi = mid;
                    y = z;
                } else {
                    sym = mid;
                    x = z;
                }
            } while ((mid = (sym + hi) >> 1) != sym);
        }
        value -= x;
        length = y - x;
        if (length < kMinLength) renormalize(value, length);
        value_ = value;
        length_ = length;
        ++m.counts[sym];
        if (--m.countdown == 0) m.update();
        return sym;
    }

    // k raw bits, 1 <= k <= 32; widths above 19 are read as 16 low bits first.
    uint32_t readBits(uint32_t k) {
        if (k > 19) {
            uint32_t low = readShort();
            uint32_t high = readBits(k - 16);
            return (high << 16) | low;
        }
        uint32_t value = value_, length = length_ >> k;
        uint32_t sym = value / length;
        value -= sym * length;
        if (length < kMinLength) renormalize(value, length);
        value_ = value;
        length_ = length;
        // Only a corrupt stream yields sym >= 2^k; keep the result in range.
        return sym & ((1u << k) - 1);
    }

    uint32_t readShort() {
        uint32_t value = value_, length = length_ >> 16;
        uint32_t sym = value / length;
        value -= sym * length;
        if (length < kMinLength) renormalize(value, length);
        value_ = value;
        length_ = length;
        return sym & 0xFFFF;
    }

    uint32_t readInt() {
        uint32_t low = readShort();
        uint32_t high = readShort();
        return (high << 16) | low;
    }

    uint64_t readInt64() {
        uint64_t low = readInt();
        uint64_t high = readInt();
        return (high << 32) | low;
    }

    // True once a byte past the end was needed or fail() was called.
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }
    // Bytes taken from the input so far (init included).
    uint64_t consumed() const { return uint64_t(p_ - begin_); }

private:
    uint8_t nextByte() {
        if (p_ < end_) return *p_++;
        failed_ = true;
        return 0;
    }

    // Shifts in bytes until length >= 2^24 (at most three).
    void renormalize(uint32_t& value, uint32_t& length) {
        const uint8_t* p = p_;
        do {
            uint32_t byte = 0;
            if (p < end_)
                byte = *p++;
            else
                failed_ = true;
            value = (value << 8) | byte;
        } while ((length <<= 8) < kMinLength);
        p_ = p;
    }

    uint32_t value_ = 0;
    uint32_t length_ = 0xFFFFFFFFu;
    const uint8_t* begin_ = nullptr;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    bool failed_ = false;
};

}  // namespace laszip
