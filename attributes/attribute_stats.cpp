/*
 * Turns the scanned attribute statistics into concrete mappings. resolveAttributes resolves color,
 * then intensity, then classification, in that order. Each step checks its point count and logs
 * the value range from its histogram. It rewrites the configured mode name to "disable" when the
 * attribute is absent or its largest value is 0, then parses the name into the mode, scale or
 * table kept in stats. upperPercentile and buildEqualizeTable derive stretch factors and the
 * equalization table from histogram counts. attributeBits and classList only read the resolved
 * result.
 */
#include "attributes/attribute_stats.h"

#include <cmath>
#include <string>

#include "app/config/config.h"
#include "support/logger.h"

namespace {

// Smallest and largest value with a non-zero count.
void valueRange(const std::vector<uint64_t>& histogram, int& lo, int& hi) {
    int n = static_cast<int>(histogram.size());
    lo = 0;
    while (lo < n && histogram[lo] == 0) ++lo;
    // An all-zero histogram is fatal here, so callers only pass histograms whose count is above
    // zero.
    if (lo == n) logger.fatal("No minimum value found");
    // The downward scan needs no bound: the check above proves a non-zero bin exists at lo, so it
    // stops there at the latest.
    hi = n - 1;
    while (histogram[hi] == 0) --hi;
}

// A stretch factor 255 / u. When the upper percentile is 0 (most values are
// 0 while some are not) the quotient would be infinite, which no float-to-
// integer conversion can take; 256 gives the intended limit instead: 0 stays
// 0 and every value above 0 maps to 255.
float stretchScale(int upper) {
    if (upper == 0) return 256.0f;
    // Example: upper 1000 gives about 0.255, so a raw 1000 becomes 1000 * 0.255 + 0.5 = 255.5,
    // which stretchValue clips to 255.
    return static_cast<float>(255.0 / upper);
}

void disable(std::string& modeName, const char* message) {
    VT_LOG(0x11) << message;
    // Rewriting the name, not only the resolved mode, leaves the caller's configuration showing
    // the attribute as disabled.
    modeName = "disable";
}

void resolveColor(Config& config, AttributeStats& stats) {
    int hi = 0;
    if (stats.colorCount > 0) {
        int lo = 0;
        valueRange(stats.lumaHistogram, lo, hi);
        VT_LOG(0x11) << "Color: min luma: " << lo << ", max luma: " << hi;
        // A maximum luma of 0 means every colored point is black, so color carries nothing.
        if (hi == 0 || config.colorMode == "disable") disable(config.colorMode, "Disabling color attribute.");
    } else {
        disable(config.colorMode, "No color information.");
    }

    switch (static_cast<AttributeMode>(parseAttributeMode(config.colorMode))) {
        case AttributeMode::Disable: stats.colorMode = AttributeMode::Disable; break;
        case AttributeMode::LowByte: stats.colorMode = AttributeMode::LowByte; break;
        case AttributeMode::HighByte: stats.colorMode = AttributeMode::HighByte; break;
        case AttributeMode::Auto:
            // Auto picks the byte from the maximum luma, not per channel: a maximum of 300 selects
            // HighByte, 200 selects LowByte.
            stats.colorMode = hi > 255 ? AttributeMode::HighByte : AttributeMode::LowByte;
            break;
        case AttributeMode::Stretch:
            stats.colorMode = AttributeMode::Stretch;
            stats.colorScale = stretchScale(upperPercentile(stats.lumaHistogram, stats.colorCount, config.percentile));
            break;
        // Equalize has no color case, so asking for it ends here.
        default: logger.fatal("Color mode '" + config.colorMode + "' not implemented.");
    }
}

void resolveIntensity(Config& config, AttributeStats& stats) {
    int hi = 0;
    int upper = 0;
    if (stats.intensityCount > 0) {
        int lo = 0;
        valueRange(stats.intensityHistogram, lo, hi);
        // Computed before the mode is known because both logging and Stretch use it. It stays 0
        // when no intensities exist, but the mode is then forced to Disable.
        upper = upperPercentile(stats.intensityHistogram, stats.intensityCount, config.percentile);
        VT_LOG(0x11) << "Intensity: min: " << lo << ", max: " << hi << ", upper percentile: " << upper;
        if (hi == 0 || config.intensityMode == "disable")
            disable(config.intensityMode, "Disabling intensity attribute.");
    } else {
        disable(config.intensityMode, "No intensity information.");
    }

    switch (static_cast<AttributeMode>(parseAttributeMode(config.intensityMode))) {
        case AttributeMode::Disable: stats.intensityMode = AttributeMode::Disable; break;
        case AttributeMode::LowByte: stats.intensityMode = AttributeMode::LowByte; break;
        case AttributeMode::HighByte: stats.intensityMode = AttributeMode::HighByte; break;
        case AttributeMode::Auto:
            stats.intensityMode = hi < 256 ? AttributeMode::LowByte : AttributeMode::HighByte;
            break;
        case AttributeMode::Stretch:
            stats.intensityMode = AttributeMode::Stretch;
            stats.intensityScale = stretchScale(upper);
            break;
        case AttributeMode::Equalize:
            stats.intensityMode = AttributeMode::Equalize;
            stats.equalizeTable = buildEqualizeTable(stats.intensityHistogram, stats.intensityCount);
            break;
        default: logger.fatal("Intensity mode '" + config.intensityMode + "' not implemented.");
    }
}

AttributeMode classificationMode(const std::string& name) {
    // Classification only accepts disable and auto; every other name is fatal.
    switch (static_cast<AttributeMode>(parseAttributeMode(name))) {
        case AttributeMode::Disable: return AttributeMode::Disable;
        case AttributeMode::Auto: return AttributeMode::Auto;
        default: logger.fatal("Classification mode '" + name + "' not supported.");
    }
}

void resolveClassification(Config& config, AttributeStats& stats) {
    if (stats.classCount > 0) {
        int lo = 0;
        int hi = 0;
        valueRange(stats.classHistogram, lo, hi);
        VT_LOG(0x11) << "Classification: min: " << lo << ", max: " << hi;
        if (hi != 0 && config.classMode != "disable") {
            stats.classMode = classificationMode(config.classMode);
            // The early return keeps the configured name unchanged when classification stays on.
            return;
        }
        VT_LOG(0x11) << "Disabling classification attribute.";
    } else {
        VT_LOG(0x11) << "No classification information.";
    }
    config.classMode = "disable";
    stats.classMode = classificationMode(config.classMode);
}

}  // namespace

void attributeInternalError(const char* message) { logger.fatal(message); }

int upperPercentile(const std::vector<uint64_t>& histogram, uint64_t count, double percentile) {
    double x = 1.0 - percentile / 100.0;
    // Example: percentile 95 with count 1000 gives a threshold just under 50, so the first value
    // whose cumulative count reaches 50 is returned.
    double threshold = static_cast<double>(count) * x - 2.220446049250313e-16;
    uint64_t cumulative = 0;
    for (size_t v = 0; v < histogram.size(); ++v) {
        cumulative += histogram[v];
        // The non-zero test keeps an empty low bin from qualifying when the threshold is at or
        // below 0, as with percentile 100.
        if (cumulative != 0 && static_cast<double>(cumulative) >= threshold) return static_cast<int>(v);
    }
    logger.fatal("No values in histogram");
}

std::vector<uint8_t> buildEqualizeTable(const std::vector<uint64_t>& histogram, uint64_t count) {
    std::vector<uint8_t> table(kIntensityBins, 0);
    double t = 255.0 / static_cast<double>(count);
    uint64_t below = 0;
    for (int v = 0; v < kIntensityBins; ++v) {
        uint64_t n = v < static_cast<int>(histogram.size()) ? histogram[v] : 0;
        double rank = static_cast<double>(n) * 0.5 + static_cast<double>(below);
        // Example: two points at 0 and two at 10, count 4, t 63.75. Value 0 has rank 1 and maps to
        // 64; values 1 to 9 have rank 2 and map to 128; value 10 has rank 3 and maps to 191;
        // values above 10 map to 255.
        table[v] = static_cast<uint8_t>(static_cast<int>(std::round(rank * t)));
        below += n;
    }
    return table;
}

void resolveAttributes(Config& config, AttributeStats& stats) {
    resolveColor(config, stats);
    resolveIntensity(config, stats);
    resolveClassification(config, stats);
}

int32_t attributeBits(const AttributeStats& stats) {
    int32_t bits = 0;
    // Example: color and classification kept, intensity disabled, gives 1 | 4 = 5.
    if (stats.colorMode != AttributeMode::Disable) bits |= 1;
    if (stats.intensityMode != AttributeMode::Disable) bits |= 2;
    if (stats.classMode != AttributeMode::Disable) bits |= 4;
    return bits;
}

std::vector<int32_t> classList(const AttributeStats& stats) {
    std::vector<int32_t> classes;
    for (size_t code = 0; code < stats.classHistogram.size(); ++code)
        if (stats.classHistogram[code] != 0) classes.push_back(static_cast<int32_t>(code));
    return classes;
}
