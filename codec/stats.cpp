/*
 * Adds each written tile's point count and its four section byte counters into the LevelStats of
 * the tile's level, and turns the totals into a bytes-per-point report. addTile fills the shared
 * levels map, and report and totalBytes only read it. Each per-level line divides by all points of
 * that level, but the closing total divides the bytes of every level by leaf points only.
 */
#include "codec/stats.h"

#include <ostream>

#include "support/text.h"

namespace {

// The divisor is checked so that a level without points prints 0.00 instead of dividing by zero;
// for example, 1500 bytes over 1000 points prints 1.50.
std::string perPoint(uint64_t bytes, uint64_t points) {
    return format("%.2f", points == 0 ? 0.0 : double(bytes) / double(points));
}

uint64_t levelBytes(const LevelStats& s) {
    return s.xyzBytes + s.rgbBytes + s.intBytes + s.clsBytes;
}

}  // namespace

void EncodingStats::addTile(int32_t level, const Tile& tile) {
    LevelStats& s = levels[level];
    const uint64_t count = tilePointCount(tile);
    s.points += count;
    s.xyzBytes += tile.sectionBytes[0];
    s.rgbBytes += tile.sectionBytes[1];
    s.intBytes += tile.sectionBytes[2];
    s.clsBytes += tile.sectionBytes[3];
    s.tiles += 1;
    // Only leaf tiles feed leafPoints, which report uses as the divisor of the closing total.
    if (tile.isLeaf) {
        s.leafTiles += 1;
        s.leafPoints += count;
    }
}

void EncodingStats::report(std::ostream& out) const {
    uint64_t allBytes = 0;
    uint64_t allLeafPoints = 0;
    // The map is ordered, so levels print in ascending order; each level's bytes and leaf points
    // also add to the running totals.
    for (const auto& [level, s] : levels) {
        const uint64_t bytes = levelBytes(s);
        out << "Level " << level << ": XYZ " << perPoint(s.xyzBytes, s.points);
        // A section with no bytes at a level, such as a dataset without colors, is left out of
        // that level's line.
        if (s.rgbBytes != 0) out << ", RGB " << perPoint(s.rgbBytes, s.points);
        if (s.intBytes != 0) out << ", INT " << perPoint(s.intBytes, s.points);
        if (s.clsBytes != 0) out << ", CLS " << perPoint(s.clsBytes, s.points);
        out << ", total " << perPoint(bytes, s.points) << " Bpp (" << s.points << " points, " << bytes
            << " bytes, leafs " << s.leafTiles << "/" << s.tiles << ")\n";
        out.flush();
        allBytes += bytes;
        allLeafPoints += s.leafPoints;
    }
    out << "Total: " << perPoint(allBytes, allLeafPoints) << " Bpp (" << allLeafPoints << " leaf points, "
        << allBytes << " total bytes)";
}

uint64_t EncodingStats::totalBytes() const {
    uint64_t total = 0;
    for (const auto& entry : levels) total += levelBytes(entry.second);
    return total;
}
