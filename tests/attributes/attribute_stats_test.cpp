/*
 * Tests the statistics side of attribute handling. It covers upperPercentile over a histogram,
 * buildEqualizeTable, and resolveAttributes, which turns configured mode names plus scanned
 * histograms into AttributeMode values, scales and an equalize table. It also covers attributeBits
 * and classList. Helpers build histograms from (value, count) pairs. statsOf fills the luma,
 * intensity and class histograms of an AttributeStats together with their count fields, the state
 * resolveAttributes reads. Each resolve case checks both the modes left in AttributeStats and the
 * names written back into Config, and fatal cases are checked as exits with code 1.
 */
#include "attributes/attribute_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/config/config.h"

namespace {

using Counts = std::vector<std::pair<int, uint64_t>>;  // value, count

// Adds each count to its bin and to the running total, so the total equals the histogram's sum.
// Values must index inside the histogram.
void fill(std::vector<uint64_t>& histogram, uint64_t& count, const Counts& counts) {
    for (auto [value, n] : counts) {
        histogram[value] += n;
        count += n;
    }
}

// The total is reset first, so it reflects only these counts; the histogram has kIntensityBins
// entries.
std::vector<uint64_t> histogramOf(const Counts& counts, uint64_t& total) {
    std::vector<uint64_t> h(kIntensityBins, 0);
    total = 0;
    fill(h, total, counts);
    return h;
}

// Inclusive at both ends: oneEach(0, 999) gives 1000 values, each counted once.
Counts oneEach(int from, int to) {
    Counts c;
    for (int v = from; v <= to; ++v) c.push_back({v, 1});
    return c;
}

TEST(UpperPercentile, Table) {
    struct Case {
        const char* name;
        Counts counts;
        double percentile;
        int expected;
    };
    // The result is the first value whose cumulative count reaches (100 - percentile) % of the
    // total. At 1 % of 1000 that is 990 counts, reached at 989. At 0 % all 1000 are needed, giving
    // the maximum. At 50 % of 100 the target is 50, reached at 10. With 995 zeros the target 990
    // is already reached at 0.
    const Case cases[] = {
        // 1000 values, default 1 %: the first value whose cumulative count reaches 990.
        {"thousand values", oneEach(0, 999), 1.0, 989},
        {"zero percent keeps the maximum", oneEach(0, 999), 0.0, 999},
        {"hundred percent gives the first present value", {{7, 5}, {300, 5}}, 100.0, 7},
        {"half", {{10, 50}, {20, 50}}, 50.0, 10},
        {"mostly zeros", {{0, 995}, {1000, 5}}, 1.0, 0},
    };
    for (const Case& c : cases) {
        uint64_t total = 0;
        std::vector<uint64_t> h = histogramOf(c.counts, total);
        EXPECT_EQ(upperPercentile(h, total, c.percentile), c.expected) << c.name;
    }
}

TEST(UpperPercentileDeath, EmptyHistogram) {
    std::vector<uint64_t> h(kIntensityBins, 0);
    // An all-zero histogram with total 0 has no percentile, so the call exits with code 1.
    EXPECT_EXIT(upperPercentile(h, 0, 1.0), testing::ExitedWithCode(1), "No values in histogram");
}

TEST(EqualizeTable, MidRanksScaledTo255) {
    uint64_t total = 0;
    // Counts 1 and 50 of 51: t = 5, so entry 7 is 0.5 * 5 = 2.5, rounded away from zero.
    std::vector<uint64_t> h = histogramOf({{7, 1}, {9, 50}}, total);
    // The table covers every 16-bit raw value, independent of how many values the histogram holds.
    std::vector<uint8_t> table = buildEqualizeTable(h, total);
    ASSERT_EQ(table.size(), 65536u);
    // Each entry is (count below v plus half the count at v) * 255 / total, rounded. Entry 9 is (1
    // + 25) * 5 = 130. Entry 8, between present values, gets 1 * 5 = 5. Values below the first
    // present one give 0, and values above the last give 255.
    const std::pair<int, int> expected[] = {{0, 0}, {6, 0}, {7, 3}, {8, 5}, {9, 130}, {10, 255}, {65535, 255}};
    for (auto [value, entry] : expected) EXPECT_EQ(table[value], entry) << "value " << value;

    // The lowest present value maps near half its share, the highest near 255 minus half its share.
    h = histogramOf({{10, 100}, {20, 300}}, total);
    table = buildEqualizeTable(h, total);
    EXPECT_EQ(table[10], 32);   // 50 * 255 / 400 = 31.875
    EXPECT_EQ(table[15], 64);   // 100 * 255 / 400 = 63.75
    EXPECT_EQ(table[20], 159);  // 250 * 255 / 400 = 159.375
}

struct Scan {
    Counts luma;
    Counts intensity;
    Counts classes;
};

// Builds stats as a scan would leave them; color presence is judged from lumaHistogram, and each
// count field matches its histogram's sum.
AttributeStats statsOf(const Scan& scan) {
    AttributeStats stats;
    fill(stats.lumaHistogram, stats.colorCount, scan.luma);
    fill(stats.intensityHistogram, stats.intensityCount, scan.intensity);
    fill(stats.classHistogram, stats.classCount, scan.classes);
    return stats;
}

TEST(ResolveAttributes, ModeTable) {
    struct Case {
        const char* name;
        Scan scan;
        std::string color, intensity, cls;             // configured names
        AttributeMode colorMode, intensityMode, classMode;
        std::string colorAfter, intensityAfter, classAfter;  // names afterwards
        int32_t bits;
    };
    // Intensities 0 and 30000: present, not all zero, and wider than one byte.
    const Counts las16 = {{0, 10}, {30000, 10}};
    // Under auto, color and intensity choose LowByte while every value fits in 0..255, and
    // HighByte once one value is 256 or more; class auto stays Auto. An empty or all-zero
    // histogram disables the attribute whatever was asked and writes "disable" back. The zero
    // check comes before the support check, so class "stretch" over zero classes is disabled
    // instead of exiting. attributeBits adds 1 for color, 2 for intensity and 4 for classes.
    const Case cases[] = {
        {"8-bit colors under auto keep the low byte", {{{0, 5}, {255, 5}}, {{0, 1}, {200, 3}}, {{2, 4}}},
         "auto", "auto", "auto", AttributeMode::LowByte, AttributeMode::LowByte, AttributeMode::Auto,
         "auto", "auto", "auto", 7},
        {"one luma of 256 switches to the high byte", {{{0, 5}, {256, 1}}, {{256, 1}}, {{1, 1}}},
         "auto", "auto", "auto", AttributeMode::HighByte, AttributeMode::HighByte, AttributeMode::Auto,
         "auto", "auto", "auto", 7},
        {"all-black color is disabled whatever was asked", {{{0, 9}}, las16, {{2, 1}}},
         "stretch", "high-byte", "auto", AttributeMode::Disable, AttributeMode::HighByte, AttributeMode::Auto,
         "disable", "high-byte", "auto", 6},
        {"a PLY cloud has color only", {{{10, 3}, {90, 1}}, {}, {}},
         "auto", "equalize", "auto", AttributeMode::LowByte, AttributeMode::Disable, AttributeMode::Disable,
         "auto", "disable", "disable", 1},
        {"no attributes at all", {{}, {}, {}},
         "auto", "equalize", "auto", AttributeMode::Disable, AttributeMode::Disable, AttributeMode::Disable,
         "disable", "disable", "disable", 0},
        {"disable is kept", {{{40, 1}}, las16, {{3, 1}}},
         "disable", "disable", "disable", AttributeMode::Disable, AttributeMode::Disable, AttributeMode::Disable,
         "disable", "disable", "disable", 0},
        {"zero intensities and classes are disabled", {{{40, 1}}, {{0, 4}}, {{0, 4}}},
         "low-byte", "stretch", "auto", AttributeMode::LowByte, AttributeMode::Disable, AttributeMode::Disable,
         "low-byte", "disable", "disable", 1},
        {"all-zero classes with an unsupported mode are simply disabled", {{{40, 1}}, las16, {{0, 4}}},
         "high-byte", "low-byte", "stretch", AttributeMode::HighByte, AttributeMode::LowByte, AttributeMode::Disable,
         "high-byte", "low-byte", "disable", 3},
        {"equalize and stretch", {{{0, 1}, {500, 1}}, las16, {{5, 1}}},
         "stretch", "equalize", "auto", AttributeMode::Stretch, AttributeMode::Equalize, AttributeMode::Auto,
         "stretch", "equalize", "auto", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.colorMode = c.color;
        config.intensityMode = c.intensity;
        config.classMode = c.cls;
        AttributeStats stats = statsOf(c.scan);
        resolveAttributes(config, stats);
        EXPECT_EQ(stats.colorMode, c.colorMode);
        EXPECT_EQ(stats.intensityMode, c.intensityMode);
        EXPECT_EQ(stats.classMode, c.classMode);
        EXPECT_EQ(config.colorMode, c.colorAfter);
        EXPECT_EQ(config.intensityMode, c.intensityAfter);
        EXPECT_EQ(config.classMode, c.classAfter);
        EXPECT_EQ(attributeBits(stats), c.bits);
        // An equalize table exists exactly when intensity resolves to Equalize, and then has 65536
        // entries.
        EXPECT_EQ(stats.equalizeTable.size(), stats.intensityMode == AttributeMode::Equalize ? 65536u : 0u);
    }
}

TEST(ResolveAttributes, StretchFactors) {
    Config config;
    config.colorMode = "stretch";
    config.intensityMode = "stretch";
    Scan scan;
    scan.luma = oneEach(1, 1000);       // upper percentile 990
    scan.intensity = oneEach(0, 999);   // upper percentile 989
    AttributeStats stats = statsOf(scan);
    resolveAttributes(config, stats);
    // Scale is 255 divided by the upper percentile; the scales are floats, so the expected values
    // are cast the same way for exact equality.
    EXPECT_EQ(stats.colorScale, static_cast<float>(255.0 / 990));
    EXPECT_EQ(stats.intensityScale, static_cast<float>(255.0 / 989));

    // Config.percentile sets the percentile used. Stats are rebuilt so the second resolve starts
    // from unresolved state; at 50 % luma 1..1000 gives 500.
    config.percentile = 50.0;
    stats = statsOf(scan);
    resolveAttributes(config, stats);
    EXPECT_EQ(stats.colorScale, static_cast<float>(255.0 / 500));
}

// At least 99 % zeros with a non-zero maximum put the upper percentile on 0,
// where 255 / 0 would be infinite: 0 stays 0 and everything else becomes 255.
TEST(ResolveAttributes, UpperPercentileZeroGivesFiniteStretch) {
    Config config;
    config.colorMode = "stretch";
    config.intensityMode = "stretch";
    Scan scan;
    scan.luma = {{0, 995}, {40, 5}};
    scan.intensity = {{0, 999}, {65535, 1}};
    AttributeStats stats = statsOf(scan);
    resolveAttributes(config, stats);
    ASSERT_EQ(stats.colorMode, AttributeMode::Stretch);
    ASSERT_EQ(stats.intensityMode, AttributeMode::Stretch);
    EXPECT_TRUE(std::isfinite(stats.colorScale));
    EXPECT_TRUE(std::isfinite(stats.intensityScale));
    const std::pair<int, int> expected[] = {{0, 0}, {1, 255}, {40, 255}, {65535, 255}};
    for (auto [raw, mapped] : expected) EXPECT_EQ(stats.adjustIntensity(raw), mapped) << raw;
}

// The unsupported-mode messages appear only because these attributes hold non-zero data. Each run
// uses a fresh Config in its own child process.
TEST(ResolveAttributesDeath, UnsupportedModes) {
    Scan scan{{{10, 1}}, {{10, 1}}, {{2, 1}}};
    EXPECT_EXIT(
        {
            Config config;
            config.colorMode = "equalize";
            AttributeStats stats = statsOf(scan);
            resolveAttributes(config, stats);
        },
        testing::ExitedWithCode(1), "Color mode 'equalize' not implemented\\.");
    EXPECT_EXIT(
        {
            Config config;
            config.classMode = "stretch";
            AttributeStats stats = statsOf(scan);
            resolveAttributes(config, stats);
        },
        testing::ExitedWithCode(1), "Classification mode 'stretch' not supported\\.");
}

TEST(ClassList, PresentCodesAscending) {
    AttributeStats stats;
    // classList lists the codes with a non-zero count in ascending order, whatever order they were
    // counted in, and is empty with no counts.
    EXPECT_TRUE(classList(stats).empty());
    stats = statsOf({{}, {}, {{9, 1}, {2, 40}, {255, 3}}});
    EXPECT_EQ(classList(stats), (std::vector<int32_t>{2, 9, 255}));
}

}  // namespace
