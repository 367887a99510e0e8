/*
 * Rebuilds the adaptive models' probabilities from their counts. The decoder bumps a count per
 * decoded symbol and calls update when the countdown runs out. update adds the cycle just finished
 * to the total, halves the counts when the total grows too large, and rescales the counts by 2^31
 * / total. The cycle to the next rebuild then grows by a quarter, up to a cap.
 */
#include "input/laszip/arithmetic_decoder.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace laszip {

void BitModel::update() {
    total += cycle;
    if (total > 8192) {
        total = (total + 1) >> 1;
        count0 = (count0 + 1) >> 1;
        // After halving, count0 may equal total, for example 8193 and 8193 both becoming 4097; the
        // extra 1 keeps p0 below 2^13, so a 1 bit never gets zero probability.
        if (count0 == total) ++total;
    }
    uint32_t scale = 0x80000000u / total;
    // count0 / total as a 13-bit fraction without overflow, since count0 * scale <= 2^31; with the
    // defaults count0 = 1 and total = 2, scale is 2^30 and p0 is 4096.
    p0 = (count0 * scale) >> 18;
    // The cycle grows 4, 5, 6, 7, 8, 10, and so on up to 64 bits between rebuilds.
    cycle = std::min<uint32_t>((5 * cycle) >> 2, 64);
    countdown = cycle;
}

SymbolModel::SymbolModel(SymbolModel&& other) noexcept { *this = std::move(other); }

SymbolModel& SymbolModel::operator=(SymbolModel&& other) noexcept {
    n = other.n;
    last = other.last;
    total = other.total;
    cycle = other.cycle;
    countdown = other.countdown;
    tableSize = other.tableSize;
    shift = other.shift;
    ready = other.ready;
    storage = std::move(other.storage);
    // The pointers must be re-derived from the moved storage; the source is cleared and marked not
    // ready, so ensure re-initialises it before any later use.
    bind();
    other.dist = other.counts = other.table = nullptr;
    other.ready = false;
    return *this;
}

// Layout of storage: n dist entries, then n counts, then the table of tableSize + 2 entries.
void SymbolModel::bind() {
    if (storage.empty()) {
        dist = counts = table = nullptr;
        return;
    }
    dist = storage.data();
    counts = dist + n;
    table = tableSize ? counts + n : nullptr;
}

void SymbolModel::init(uint32_t symbols) {
    assert(symbols >= 2 && symbols <= 2048);
    n = symbols;
    last = symbols - 1;
    if (symbols > 16) {
        // About one table entry per symbol, so that a look-up mostly lands on
        // one or two candidates. Any size gives the same symbols.
        uint32_t bits = 3;
        while ((1u << bits) < symbols) ++bits;
        tableSize = 1u << bits;
        // Shifting a 15-bit dist value right by shift gives a table index from 0 to tableSize; for
        // 17 symbols, bits = 5, tableSize = 32 and shift = 10.
        shift = 15 - bits;
    } else {
        tableSize = 0;
        shift = 0;
    }
    size_t need = size_t(2) * n + (tableSize ? tableSize + 2 : 0);
    // Reuses the allocation when the size is unchanged, so a per-chunk re-init does not allocate.
    if (storage.size() != need) storage.assign(need, 0);
    bind();
    std::fill(counts, counts + n, uint16_t(1));
    // The first update adds cycle = n to a total of 0, giving the sum of the
    // counts; the countdown is then set for the first real cycle.
    total = 0;
    cycle = n;
    update();
    cycle = (n + 6) >> 1;
    countdown = cycle;
    ready = true;
}

void SymbolModel::update() {
    total += cycle;
    // Halving with rounding up keeps every count at least 1, so no symbol gets an empty interval.
    if (total > (1u << 15)) {
        total = 0;
        for (uint32_t k = 0; k < n; ++k) {
            counts[k] = uint16_t((counts[k] + 1) >> 1);
            total += counts[k];
        }
    }
    uint32_t scale = 0x80000000u / total;
    uint32_t sum = 0;
    if (table) {
        uint32_t s = 0;
        for (uint32_t k = 0; k < n; ++k) {
            // sum / total as a 15-bit fraction; scale * sum never exceeds 2^31.
            dist[k] = uint16_t((scale * sum) >> 16);
            sum += counts[k];
            // Table entries from s + 1 to w get k - 1, so each table entry holds the lowest symbol
            // a value in that slice can decode to.
            uint32_t w = dist[k] >> shift;
            while (s < w) table[++s] = uint16_t(k - 1);
        }
        table[0] = 0;
        while (s <= tableSize) table[++s] = uint16_t(n - 1);
    } else {
        for (uint32_t k = 0; k < n; ++k) {
            dist[k] = uint16_t((scale * sum) >> 16);
            sum += counts[k];
        }
    }
    // For 17 symbols the cycle starts at 11 and is capped at 184.
    cycle = std::min<uint32_t>((5 * cycle) >> 2, (n + 6) << 3);
    countdown = cycle;
}

}  // namespace laszip
