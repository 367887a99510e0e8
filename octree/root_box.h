// The root box: the smallest power-of-two cube, snapped to the spatial maps'
// cell grid, that holds the whole cloud.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "octree/geometry.h"

// One spatial map's contribution: its cell size (a power of two, at least 2)
// and its cell-aligned bounds.
struct RootBoxInput {
    double cellSize = 2.0;
    Vec3 min;
    Vec3 max;
};

struct RootBox {
    Vec3 min;
    Vec3 max;
    int32_t level = 0;
};

// Encloses every input's aligned bounds in a cube of side 2^level: centred
// horizontally, centred vertically for a tall cloud and resting on the lowest
// z otherwise, with its min corner on the grid of the largest cell size.
// Logs the box and level at info 2. A cloud that would need a root level
// above kMaxRootLevel (extent beyond 2^27 units, nearly always garbage
// coordinates) is a fatal error naming the extent. Without inputs the result
// is the unit cube at the origin, level 0.
RootBox computeRootBox(const std::vector<RootBoxInput>& inputs);

// The message of that fatal error, also used when a single coordinate already
// lies beyond what the spatial maps can index.
std::string extentTooLargeMessage(const Vec3& lo, const Vec3& hi);
