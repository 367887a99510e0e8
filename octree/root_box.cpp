/*
 * Computes the octree's root cube from the spatial maps' aligned bounds. It merges the bounds and
 * the largest cell size, picks the smallest power-of-two side that holds the extent plus one cell,
 * places the cube and snaps its corner down to the cell grid. The scanner also uses the extent
 * message when one file alone exceeds the limit.
 */
#include "octree/root_box.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>

#include "octree/tile_key.h"
#include "support/logger.h"

std::string extentTooLargeMessage(const Vec3& lo, const Vec3& hi) {
    // The largest axis span is reported, since the root cube must cover that span on every axis.
    double extent = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
    std::ostringstream text;
    text << "The point cloud's extent of " << extent << " units (from " << lo << " to " << hi
         << ") is too large: at most " << (int64_t(1) << kMaxRootLevel)
         << " units are supported. Check the input coordinates.";
    return text.str();
}

RootBox computeRootBox(const std::vector<RootBoxInput>& inputs) {
    RootBox root;
    if (inputs.empty()) {
        root.max = {1.0, 1.0, 1.0};
        return root;
    }

    Vec3 lo{DBL_MAX, DBL_MAX, DBL_MAX};
    Vec3 hi{-DBL_MAX, -DBL_MAX, -DBL_MAX};
    double l = 1.0;
    for (const RootBoxInput& in : inputs) {
        lo = {std::min(lo.x, in.min.x), std::min(lo.y, in.min.y), std::min(lo.z, in.min.z)};
        hi = {std::max(hi.x, in.max.x), std::max(hi.y, in.max.y), std::max(hi.z, in.max.z)};
        l = std::max(l, in.cellSize);
    }

    // The extra l leaves room for snapping the corner down to the l grid.
    double u = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z}) + l;
    // Spans up to 1 keep level 0 with side 1; otherwise n is the smallest level from 1 with 2^n >=
    // u. Example: spans of 100 and cell size 2 give u = 102 and n = 7, side 128. If no level up to
    // kMaxRootLevel suffices, n ends one past it and the run stops.
    int32_t n = 0;
    double v = 1.0;
    if (u > 1.0) {
        n = 1;
        while (n <= kMaxRootLevel && std::ldexp(1.0, n) < u) ++n;
        if (n > kMaxRootLevel) logger.fatal(extentTooLargeMessage(lo, hi));
        v = std::ldexp(1.0, n);
    }

    double x0 = (lo.x + hi.x) / 2 - v / 2;
    double y0 = (lo.y + hi.y) / 2 - v / 2;
    // z is centred only when the vertical span exceeds half of u; a flat cloud keeps its lowest z
    // as the floor. Example: x from 0 to 100 with side 128 and cell 2 gives x0 = 50 - 64 = -14,
    // already on the grid.
    double z0 = hi.z - lo.z > u / 2 ? (lo.z + hi.z) / 2 - v / 2 : lo.z;
    double inv = 1.0 / l;
    root.min = {std::floor(x0 * inv) * l, std::floor(y0 * inv) * l, std::floor(z0 * inv) * l};
    root.max = {root.min.x + v, root.min.y + v, root.min.z + v};
    root.level = n;

    VT_LOG(0x12) << "Octree root box: " << root.min << ", " << root.max;
    VT_LOG(0x12) << "Root level: " << n;
    return root;
}
