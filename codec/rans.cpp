#include "codec/rans.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "support/logger.h"

namespace {

constexpr uint32_t kScaleBits = 14;
constexpr uint32_t kScale = 1u << kScaleBits;  // M: frequencies sum to this
constexpr uint32_t kLow = 1u << 23;            // L: lower end of the state interval
constexpr uint8_t kCodedMarker = 0x65;         // "e"
constexpr uint8_t kRawMarker = 0x75;           // "u"
constexpr uint8_t kVersion = 1;

// One plane of the frequency table holds at most 256 value bytes, one count
// byte per value run (a run holds at least one value) and one skip byte more
// than there are value runs: 769 bytes. Two planes plus marker and version.
constexpr size_t kMaxHeaderBytes = 2 + 2 * 769;

std::atomic<size_t> decodeLimit{size_t{1} << 30};

const char* const kInvalid = "Invalid compressed stream";
const char* const kUnsupported = "Unsupported compressed stream";

// Frequencies f[0..255] summing to kScale, every occurring symbol at least 1.
void normalizeFrequencies(const uint8_t* data, size_t n, uint32_t freq[256]) {
    // Four histograms break the store-to-load dependency on runs of one value.
    uint32_t counts[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[0][data[i]];
        ++counts[1][data[i + 1]];
        ++counts[2][data[i + 2]];
        ++counts[3][data[i + 3]];
    }
    for (; i < n; ++i) ++counts[0][data[i]];

    uint64_t cnt[256];
    uint32_t cum[257];
    uint64_t running = 0;
    cum[0] = 0;
    for (int s = 0; s < 256; ++s) {
        cnt[s] = uint64_t(counts[0][s]) + counts[1][s] + counts[2][s] + counts[3][s];
        running += cnt[s];
        cum[s + 1] = static_cast<uint32_t>(uint64_t(kScale) * running / n);
    }

    // A symbol whose range rounded away to nothing takes one unit from the
    // narrowest symbol that can spare one (width at least 2, lowest index on
    // ties); the cumulative counts between the two shift by one.
    for (int s = 0; s < 256; ++s) {
        if (cnt[s] == 0 || cum[s + 1] != cum[s]) continue;
        uint32_t bestWidth = UINT32_MAX;
        int donor = -1;
        for (int j = 0; j < 256; ++j) {
            const uint32_t width = cum[j + 1] - cum[j];
            if (width >= 2 && width < bestWidth) {
                bestWidth = width;
                donor = j;
            }
        }
        if (donor < s) {
            for (int j = donor + 1; j <= s; ++j) --cum[j];
        } else {
            for (int j = s + 1; j <= donor; ++j) ++cum[j];
        }
    }
    for (int s = 0; s < 256; ++s) freq[s] = cum[s + 1] - cum[s];
}

// Writes one byte plane (v[s] for all symbols) as alternating skip and value
// runs; returns the number of bytes written.
size_t writePlane(const uint8_t v[256], uint8_t* out) {
    size_t o = 0;
    int a = 0;
    for (;;) {
        int skip = 0;
        while (a + skip < 256 && skip < 255 && v[a + skip] == 0) ++skip;
        out[o++] = static_cast<uint8_t>(skip);
        a += skip;
        if (a > 255) break;
        // A value run starts at a non-zero byte, or at symbol 255 after a
        // full skip of 255 zeros. It ends before two zeros in a row, after 255
        // values, or after symbol 255.
        const size_t countAt = o++;
        int count = 0;
        for (;;) {
            if (v[a] == 0 && a != 255 && v[a + 1] == 0) break;
            out[o++] = v[a++];
            ++count;
            if (count == 255 || a == 256) break;
        }
        out[countAt] = static_cast<uint8_t>(count);
        if (a > 255) break;
    }
    return o;
}

void storeRaw(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    out.resize(in.size() + 1);
    out[0] = kRawMarker;
    std::memcpy(out.data() + 1, in.data(), in.size());
}

void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool fail(std::string& error, const char* message) {
    error = message;
    return false;
}

// Upper bound on the number of symbols a coded stream can decode to before it
// runs out of renormalization bytes, when the largest frequency is fMax < M.
//
// Derivation: a decoding step from a state x >= L gives
//   x' = f * floor(x / M) + (x mod M) - c  <=  x - (M - fMax) * floor(x / M)
// and floor(x / M) >= x / M - 1 >= (x / M) * (1 - 1/512) because x >= 512 M,
// so x' <= x * (1 - r) with r = (M - fMax) / M * (511 / 512). Each
// renormalization byte multiplies the state by at most 256 * (1 + 2^-9)
// (x' >= 512 after a step, so 256 x + 255 <= 256 x (1 + 2^-9)). The state
// after the first step is below 2^32 and must stay at least L after every
// later step, so (n - 1) * -ln(1 - r) <= ln(2^32 / L) + bytes * ln(256 (1 + 2^-9)).
double maxDecodedSymbols(uint32_t fMax, size_t bytes) {
    const double r = double(kScale - fMax) / kScale * (511.0 / 512.0);
    const double perStep = -std::log1p(-r);
    const double budget = 9.0 * std::log(2.0) + double(bytes) * std::log(256.0 * (1.0 + 1.0 / 512.0));
    // The small factor and the constant cover rounding in the logarithms.
    return 2.0 + budget / perStep * 1.000001;
}


// Decoding. The state update x -> f * (x >> 14) + (x mod M) - c and the
// renormalization after it form one dependency chain through every byte, so
// the speed is that chain's length. `lookup(k)` gives, for slot k, the symbol
// and the two numbers the update needs: f and k - c.
struct SlotCode {
    uint32_t freq;
    uint32_t bias;  // k - c, below freq
    uint8_t symbol;
};

// value < limit ? below : otherwise as a compare and a conditional move. The
// compilers turn the plain form into a branch, which on well compressed data
// goes either way about as often and would be mispredicted.
inline uint32_t selectBelow(uint32_t value, uint32_t limit, uint32_t below, uint32_t otherwise) {
#if defined(__x86_64__) && defined(__GNUC__)
    uint32_t result = otherwise;
    __asm__("cmpl %[limit], %[value]\n\tcmovb %[below], %[result]"
            : [result] "+r"(result)
            : [value] "r"(value), [limit] "ir"(limit), [below] "r"(below)
            : "cc");
    return result;
#else
    return value < limit ? below : otherwise;
#endif
}

// Decodes n symbols into dst, reading renormalization bytes from p up to end.
// Returns false when the bytes run out before n symbols are out.
//
// kPredictable: renormalize with branches. Right when most steps read
// nothing (a dominant symbol), because then the branches are well predicted
// and take the renormalization off the chain; otherwise all outcomes are
// formed and one picked without a branch.
template <bool kPredictable, typename Lookup>
bool decodeLoop(uint32_t x, const uint8_t* p, const uint8_t* const end, uint8_t* dst, size_t n,
                const Lookup& lookup) {
    uint8_t* const dstEnd = dst + n;
    // A step reads at most two bytes (x >= L gives x' >= 512, and
    // 512 * 2^16 >= L). So with r bytes left, the next floor(r / 2) steps can
    // each read up to two bytes at p unchecked: step j starts with at least
    // r - 2j >= 2 bytes left.
    for (;;) {
        const size_t steps = std::min(static_cast<size_t>(dstEnd - dst), static_cast<size_t>(end - p) / 2);
        if (steps == 0) break;
        uint8_t* const chunkEnd = dst + steps;
        while (dst != chunkEnd) {
            const uint32_t k = x & (kScale - 1);
            const SlotCode code = lookup(k);
            *dst++ = code.symbol;
            // One byte when x < 2^23, two when x < 2^15 (then x << 8 < 2^23).
            if constexpr (kPredictable) {
                x = code.freq * (x >> kScaleBits) + code.bias;
                if (__builtin_expect(x < kLow, 0)) {
                    x = x << 8 | *p++;
                    if (x < kLow) x = x << 8 | *p++;
                }
            } else {
                // The state after reading one or two bytes, x' << 8 | b0 and
                // x' << 16 | b0 << 8 | b1 (modulo 2^32, like the shifts), are
                // computed from f and k - c alongside x' itself instead of
                // after it; a compare on x' then picks one.
                const uint32_t b0 = p[0];
                const uint32_t b1 = p[1];
                const uint32_t hi = x >> kScaleBits;
                const uint32_t next = code.freq * hi + code.bias;
                const uint32_t withOne = code.freq * (hi << 8) + (code.bias << 8 | b0);
                const uint32_t withTwo = code.freq * (hi << 16) + (code.bias << 16 | b0 << 8 | b1);
                p += uint32_t(next < kLow) + uint32_t(next < (kLow >> 8));
                x = selectBelow(next, kLow >> 8, withTwo, selectBelow(next, kLow, withOne, next));
            }
        }
    }
    while (dst != dstEnd) {
        const uint32_t k = x & (kScale - 1);
        const SlotCode code = lookup(k);
        *dst++ = code.symbol;
        x = code.freq * (x >> kScaleBits) + code.bias;
        while (x < kLow) {
            if (p == end) return false;
            x = (x << 8) | *p++;
        }
    }
    return true;
}

// A symbol owning at least this much of M counts as dominant: a step first
// checks whether the slot is its own and then takes f and c from registers.
// That branch, right at least five times in eight, takes the table loads off
// the chain; below about this share the mispredictions cost more than that
// saves (measured on streams with one symbol at 45% to 85%).
constexpr uint32_t kDominantFreq = kScale * 5 / 8;

// Picks the loop for the distribution: with a dominant symbol, `lookup` is
// only asked for slots outside that symbol's range.
template <typename Lookup>
bool decodeWith(const uint32_t freq[256], uint32_t x, const uint8_t* p, const uint8_t* end, uint8_t* dst,
                size_t n, const Lookup& lookup) {
    uint32_t top = 0;
    uint32_t topStart = 0;
    uint32_t start = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        if (freq[s] > freq[top]) {
            top = s;
            topStart = start;
        }
        start += freq[s];
    }
    const uint32_t topFreq = freq[top];
    if (topFreq < kDominantFreq) return decodeLoop<false>(x, p, end, dst, n, lookup);
    const uint8_t topSymbol = static_cast<uint8_t>(top);
    return decodeLoop<true>(x, p, end, dst, n, [&](uint32_t k) {
        const uint32_t offset = k - topStart;  // wraps to a large value below the range
        if (__builtin_expect(offset < topFreq, 1)) return SlotCode{topFreq, offset, topSymbol};
        return lookup(k);
    });
}

// A short stream with a dominant symbol is decoded without the 16 KB symbol
// table, whose setup would cost more than the few lookups outside that
// symbol.
constexpr uint32_t kSearchDecodeMax = 4096;

// Slot k names its symbol; per symbol, f and c feed the update. Only one
// symbol can own kDominantFreq > M / 2 slots, and decodeWith answers for that
// symbol's slots itself without calling the lookup, so they stay unfilled.
bool decodeWithSymbolTable(const uint32_t freq[256], uint32_t x, const uint8_t* p, const uint8_t* end,
                           uint8_t* dst, size_t n) {
    uint8_t symbolOf[kScale];
    uint32_t freqOf[256];
    uint32_t startOf[256];
    uint32_t start = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t f = freq[s];
        if (f < kDominantFreq) std::memset(symbolOf + start, static_cast<int>(s), f);
        freqOf[s] = f;
        startOf[s] = start;
        start += f;
    }
    return decodeWith(freq, x, p, end, dst, n, [&](uint32_t k) {
        const uint8_t s = symbolOf[k];
        return SlotCode{freqOf[s], k - startOf[s], s};
    });
}

// Short streams with a dominant symbol: the occurring symbols in slot order,
// and for each of 256 buckets of 64 slots the symbol holding its first slot
// (the ranges cover all of M, so every bucket gets one); a lookup walks
// forward from there. The walk ends at the latest at the last symbol, whose
// range ends at M.
bool decodeSearching(const uint32_t freq[256], uint32_t x, const uint8_t* p, const uint8_t* end,
                     uint8_t* dst, size_t n) {
    uint8_t symbols[256];
    uint32_t freqs[256];
    uint32_t ends[256];
    uint8_t firstInBucket[256];
    uint32_t count = 0;
    uint32_t start = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        if (freq[s] == 0) continue;
        symbols[count] = static_cast<uint8_t>(s);
        freqs[count] = freq[s];
        const uint32_t stop = start + freq[s];
        ends[count] = stop;
        // Buckets starting inside [start, stop) begin in this symbol.
        for (uint32_t b = (start + 63) >> 6; b < 256 && (b << 6) < stop; ++b) {
            firstInBucket[b] = static_cast<uint8_t>(count);
        }
        start = stop;
        ++count;
    }
    return decodeWith(freq, x, p, end, dst, n, [&](uint32_t k) {
        uint32_t j = firstInBucket[k >> 6];
        while (ends[j] <= k) ++j;
        return SlotCode{freqs[j], k - (ends[j] - freqs[j]), symbols[j]};
    });
}

}  // namespace

RansEncoderSymbol ransEncoderSymbol(uint32_t f, uint32_t c) {
    RansEncoderSymbol e;
    e.xMax = f << 17;  // (L / M) * 256 * f
    e.cmpl = kScale - f;
    if (f < 2) {
        e.rcp = UINT32_MAX;
        e.shift = 0;
        e.bias = c + kScale - 1;
        return e;
    }
    // k = the smallest k >= 1 with f <= 2^k; rcp = ceil(2^(31+k) / f), which
    // fits 32 bits because f > 2^(k-1). The quotient is (x * rcp) >> (31 + k).
    uint32_t k = 1;
    while ((1u << k) < f) ++k;
    e.rcp = static_cast<uint32_t>(((uint64_t(1) << (k + 31)) + f - 1) / f);
    e.shift = k - 1;
    e.bias = c;
    return e;
}

void setRansDecodeLimit(size_t bytes) {
    decodeLimit.store(bytes, std::memory_order_relaxed);
}

void ransCompress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    out.clear();
    const size_t n = in.size();
    if (n == 0) return;

    uint32_t freq[256];
    normalizeFrequencies(in.data(), n, freq);

    uint8_t header[kMaxHeaderBytes];
    size_t headerSize = 0;
    header[headerSize++] = kCodedMarker;
    header[headerSize++] = kVersion;
    uint8_t plane[256];
    for (int s = 0; s < 256; ++s) plane[s] = static_cast<uint8_t>(freq[s]);
    headerSize += writePlane(plane, header + headerSize);
    for (int s = 0; s < 256; ++s) plane[s] = static_cast<uint8_t>(freq[s] >> 8);
    headerSize += writePlane(plane, header + headerSize);

    // Coding gives up as soon as the renormalization bytes E reach
    // n - T - 8; the test is signed so that short inputs, where that bound is
    // zero or negative, are stored raw before anything is coded.
    const int64_t budget = int64_t(n) - int64_t(headerSize) - 8;
    if (budget <= 0 || n > UINT32_MAX) {
        storeRaw(in, out);
        return;
    }

    RansEncoderSymbol sym[256];
    uint32_t start = 0;
    for (int s = 0; s < 256; ++s) {
        if (freq[s] == 0) continue;
        sym[s] = ransEncoderSymbol(freq[s], start);
        start += freq[s];
    }

    // At every budget check E < n - T - 8 holds and one byte emits at most
    // two renormalization bytes, so E never exceeds n - T - 7 and the bytes,
    // written backwards from the end of an (n + 1)-byte buffer, never reach
    // the T + 8 bytes of header and length fields at its front.
    out.resize(n + 1);
    uint8_t* const bufEnd = out.data() + out.size();
    uint8_t* const limit = bufEnd - budget;  // E >= budget  <=>  ptr <= limit
    uint8_t* ptr = bufEnd;
    uint32_t x = kLow;
    const uint8_t* const data = in.data();
    for (size_t i = n; i-- > 0;) {
        if (ptr <= limit) {
            storeRaw(in, out);
            return;
        }
        // At most two bytes leave per symbol (x < 2^32 and xMax >= 2^17).
        // Both are stored and as many kept as are due, which avoids a badly
        // predicted branch; the stores stay inside the buffer because ptr is
        // above limit >= T + 9 here, and land in unused space.
        const RansEncoderSymbol& e = sym[data[i]];
        const uint32_t count = uint32_t(x >= e.xMax) + uint32_t(uint64_t(x) >= uint64_t(e.xMax) << 8);
        ptr[-1] = static_cast<uint8_t>(x);
        ptr[-2] = static_cast<uint8_t>(x >> 8);
        ptr -= count;
        x = static_cast<uint32_t>(uint64_t(x) >> (count * 8));
        x = ransEncodeStep(x, e);
    }

    const size_t emitted = static_cast<size_t>(bufEnd - ptr);
    uint8_t* const base = out.data();
    std::memcpy(base, header, headerSize);
    putU32(base + headerSize, static_cast<uint32_t>(n));
    putU32(base + headerSize + 4, x);
    std::memmove(base + headerSize + 8, ptr, emitted);
    out.resize(headerSize + 8 + emitted);
}

bool ransDecompressChecked(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                           std::string& error) {
    out.clear();
    if (size == 0) return true;
    if (data[0] == kRawMarker) {
        out.assign(data + 1, data + size);
        return true;
    }
    if (data[0] != kCodedMarker) return fail(error, kInvalid);
    if (size < 2) return fail(error, kInvalid);
    if (data[1] != kVersion) return fail(error, kUnsupported);

    const uint8_t* p = data + 2;
    const uint8_t* const end = data + size;
    uint32_t freq[256] = {};
    for (int planeShift = 0; planeShift <= 8; planeShift += 8) {
        uint32_t a = 0;
        for (;;) {
            if (p == end) return fail(error, kInvalid);
            a += *p++;
            if (a > 255) break;
            if (p == end) return fail(error, kInvalid);
            const uint32_t count = *p++;
            if (a + count > 256 || size_t(end - p) < count) return fail(error, kInvalid);
            for (uint32_t k = 0; k < count; ++k) freq[a + k] |= uint32_t(*p++) << planeShift;
            a += count;
            if (a > 255) break;
        }
    }

    uint32_t total = 0;
    uint32_t fMax = 0;
    int onlySymbol = 0;
    for (int s = 0; s < 256; ++s) {
        total += freq[s];
        if (freq[s] > fMax) {
            fMax = freq[s];
            onlySymbol = s;
        }
    }
    if (total != kScale) return fail(error, kInvalid);
    if (end - p < 8) return fail(error, kInvalid);
    const uint32_t n = getU32(p);
    uint32_t x = getU32(p + 4);
    p += 8;
    // Every state the coder produces lies in [L, 2^31); a smaller one cannot
    // come from it, and rejecting it here bounds each step to two bytes.
    if (x < kLow) return fail(error, kInvalid);

    const size_t bytes = static_cast<size_t>(end - p);
    if (n > decodeLimit.load(std::memory_order_relaxed)) return fail(error, kInvalid);
    if (fMax == kScale) {
        // One symbol owns the whole range: every step leaves the state as it
        // is and reads nothing.
        out.assign(n, static_cast<uint8_t>(onlySymbol));
        return true;
    }
    if (double(n) > maxDecodedSymbols(fMax, bytes)) return fail(error, kInvalid);

    out.resize(n);
    const bool ok = n < kSearchDecodeMax && fMax >= kDominantFreq
                        ? decodeSearching(freq, x, p, end, out.data(), n)
                        : decodeWithSymbolTable(freq, x, p, end, out.data(), n);
    if (!ok) {
        out.clear();
        return fail(error, kInvalid);
    }
    return true;
}

void ransDecompress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    std::string error;
    if (!ransDecompressChecked(in.data(), in.size(), out, error)) logger.fatal(error);
}
