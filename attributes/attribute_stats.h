// Statistics of the raw attribute values of one upload and the resolution of
// the configured attribute modes into concrete 8-bit mappings.
//
// The scanning pass fills the histograms and counts; resolveAttributes then
// reports them, switches off attributes that carry no information and turns
// each mode into a byte choice, a stretch factor or an equalization table.
// After that the object is read-only and may be read from any thread.
#pragma once

#include <cstdint>
#include <vector>

class Config;

// How an attribute becomes 8 bits. The numbers are those of the command-line
// mode names ("disable" 0 .. "equalize" 5). After resolution "auto" is gone:
// color and intensity are 0, 2, 3, 4 or 5; classification is 0 or 1.
enum class AttributeMode : int32_t {
    Disable = 0,
    Auto = 1,
    LowByte = 2,
    HighByte = 3,
    Stretch = 4,
    Equalize = 5,
};

inline constexpr int kLumaBins = 65536;
inline constexpr int kIntensityBins = 65536;
inline constexpr int kClassBins = 256;

// Ends the program for a mapping asked of an unresolved or disabled mode.
[[noreturn]] void attributeInternalError(const char* message);

// The "stretch" mapping: value * scale rounded to nearest in single precision,
// clipped to 0..255. Clipping at the top is the mapping itself; the clip at 0
// only guards against negative raw values, which the loaders never deliver.
inline int stretchValue(int32_t value, float scale) {
    float scaled = static_cast<float>(value) * scale + 0.5f;
    if (scaled >= 255.0f) return 255;
    if (scaled < 0.0f) return 0;
    return static_cast<int>(scaled);
}

struct AttributeStats {
    AttributeMode colorMode = AttributeMode::Disable;
    AttributeMode intensityMode = AttributeMode::Disable;
    AttributeMode classMode = AttributeMode::Disable;

    // Points per luma value (low 16 bits of the rounded luma).
    std::vector<uint64_t> lumaHistogram = std::vector<uint64_t>(kLumaBins, 0);
    uint64_t colorCount = 0;
    // Points per intensity value (low 16 bits).
    std::vector<uint64_t> intensityHistogram = std::vector<uint64_t>(kIntensityBins, 0);
    uint64_t intensityCount = 0;
    // Points per classification code (low 8 bits).
    std::vector<uint64_t> classHistogram = std::vector<uint64_t>(kClassBins, 0);
    uint64_t classCount = 0;

    // 65536 entries once intensity mode "equalize" is resolved, else empty.
    std::vector<uint8_t> equalizeTable;
    // Stretch factors: raw value times scale, rounded, clipped at 255.
    float colorScale = 0.0f;
    float intensityScale = 0.0f;

    // Maps a raw intensity to the stored value; the caller keeps the low
    // 8 bits. Only for a resolved mode other than Disable. Thread-safe, runs
    // once per loaded point: no allocation, one branch on the mode.
    int adjustIntensity(int32_t value) const {
        switch (intensityMode) {
            case AttributeMode::LowByte: return value;
            case AttributeMode::HighByte: return (value >> 8) & 0xFF;
            case AttributeMode::Stretch: return stretchValue(value, intensityScale);
            case AttributeMode::Equalize: return equalizeTable[static_cast<uint32_t>(value) & 0xFFFF];
            default: attributeInternalError("adjustIntensity: internal error");
        }
    }
};

// Upper percentile of a histogram: the smallest value whose cumulative count
// is non-zero and at least count * (1 - percentile / 100) (less one double
// epsilon). Fatal "No values in histogram" when no value qualifies.
int upperPercentile(const std::vector<uint64_t>& histogram, uint64_t count, double percentile);

// The intensity equalization table: every value mapped to its mid-rank in the
// cumulative distribution, scaled to 0..255 (65536 entries).
std::vector<uint8_t> buildEqualizeTable(const std::vector<uint64_t>& histogram, uint64_t count);

// Runs once after the scan: logs the value ranges, rewrites the configured
// mode names to "disable" where an attribute is absent or all zero, and
// resolves the three modes, scales and table in `stats`. Fatal errors for
// mode names that an attribute does not support.
void resolveAttributes(Config& config, AttributeStats& stats);

// 1 when color is stored, plus 2 for intensity, plus 4 for classification.
int32_t attributeBits(const AttributeStats& stats);

// The classification codes that occur in the scanned points, ascending.
std::vector<int32_t> classList(const AttributeStats& stats);
