/*
 * Checks how adjustColor and AttributeStats::adjustIntensity turn raw attribute values into output
 * bytes under each resolved AttributeMode. Each test fills an AttributeStats with a mode and scale
 * and compares the results with hand-worked tables. Color cases go through mapColor, which also
 * checks that adjustColor writes into the caller's buffer and returns it. A color mode of Auto and
 * an intensity mode of Disable are each expected to end the process with exit code 1.
 */
#include "attributes/attribute_mapping.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Pre-filling with 1, 2, 3 means a channel left unwritten by adjustColor shows up as a mismatch.
// The EXPECT checks that the returned pointer is the buffer passed in.
std::array<int, 3> mapColor(const AttributeStats& stats, int32_t r, int32_t g, int32_t b) {
    uint8_t out[3] = {1, 2, 3};
    EXPECT_EQ(adjustColor(out, stats, r, g, b), out);
    return {out[0], out[1], out[2]};
}

TEST(AdjustColor, Table) {
    struct Case {
        AttributeMode mode;
        float scale;
        std::array<int32_t, 3> raw;
        std::array<int, 3> expected;
    };
    // LowByte keeps bits 0-7, so 0x0100 gives 0. HighByte keeps bits 8-15, so 0x00FF gives 0.
    // Stretch multiplies by the scale, adds 0.5, truncates and clips at 255, so 65535 saturates.
    const Case cases[] = {
        {AttributeMode::LowByte, 0, {0x12AB, 0x00FF, 0x0100}, {0xAB, 0xFF, 0x00}},
        {AttributeMode::HighByte, 0, {0x12AB, 0x00FF, 0xFFFF}, {0x12, 0x00, 0xFF}},
        // 240 * 1.0625 + 0.5 = 255.5; 250 * 1.0625 = 265.625, clipped; 100 * 1.0625 + 0.5 = 106.75.
        {AttributeMode::Stretch, 1.0625f, {240, 250, 100}, {255, 255, 106}},
        {AttributeMode::Stretch, 1.0625f, {0, 1, 65535}, {0, 1, 255}},
    };
    for (const Case& c : cases) {
        AttributeStats stats;
        stats.colorMode = c.mode;
        stats.colorScale = c.scale;
        EXPECT_EQ(mapColor(stats, c.raw[0], c.raw[1], c.raw[2]), c.expected) << static_cast<int>(c.mode);
    }
}

TEST(AdjustColor, FileWithoutColorMapsBlack) {
    for (AttributeMode mode : {AttributeMode::LowByte, AttributeMode::HighByte, AttributeMode::Stretch}) {
        AttributeStats stats;
        stats.colorMode = mode;
        stats.colorScale = 2.5f;
        EXPECT_EQ(mapColor(stats, 0, 0, 0), (std::array<int, 3>{0, 0, 0}));
    }
}

TEST(AdjustIntensity, Table) {
    AttributeStats equalize;
    equalize.intensityMode = AttributeMode::Equalize;
    // The expected results equal the table entries at the raw values, so the table needs one entry
    // per 16-bit value. Only three entries are non-zero, which makes each lookup distinguishable.
    equalize.equalizeTable.assign(65536, 0);
    equalize.equalizeTable[0] = 17;
    equalize.equalizeTable[1234] = 99;
    equalize.equalizeTable[65535] = 250;

    struct Case {
        AttributeMode mode;
        float scale;
        int32_t raw;
        int expectedLowByte;
    };
    const Case cases[] = {
        {AttributeMode::LowByte, 0, 0x12AB, 0xAB},
        {AttributeMode::HighByte, 0, 0x12AB, 0x12},
        {AttributeMode::Stretch, 0.5f, 511, 255},  // 255.5 + 0.5, clipped
        {AttributeMode::Stretch, 0.5f, 509, 255},  // 254.5 + 0.5 = 255
        {AttributeMode::Stretch, 0.5f, 508, 254},
        {AttributeMode::Stretch, 0.5f, 65535, 255},
    };
    for (const Case& c : cases) {
        AttributeStats stats;
        stats.intensityMode = c.mode;
        stats.intensityScale = c.scale;
        // Only the low byte is compared because adjustIntensity returns a wider integer. For
        // example, 508 * 0.5 + 0.5 = 254.5 truncates to 254.
        EXPECT_EQ(stats.adjustIntensity(c.raw) & 0xFF, c.expectedLowByte) << c.raw;
    }
    EXPECT_EQ(equalize.adjustIntensity(0), 17);
    EXPECT_EQ(equalize.adjustIntensity(1234), 99);
    EXPECT_EQ(equalize.adjustIntensity(65535), 250);
}

TEST(AdjustDeath, UnresolvedModes) {
    AttributeStats stats;
    stats.colorMode = AttributeMode::Auto;
    stats.intensityMode = AttributeMode::Disable;
    uint8_t out[3];
    // EXPECT_EXIT runs each call in a child process. Neither mode is a mapping mode here, so each
    // function prints its internal error and exits with code 1.
    EXPECT_EXIT(adjustColor(out, stats, 1, 2, 3), testing::ExitedWithCode(1), "adjustColor: internal error");
    EXPECT_EXIT(stats.adjustIntensity(5), testing::ExitedWithCode(1), "adjustIntensity: internal error");
}

}  // namespace
