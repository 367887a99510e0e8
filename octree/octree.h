// The Octree descriptor: the settings of the dataset's octree, carried from
// planning to tile construction, the tile block files and the metadata
// document. Built once per run after the root box is known; read-only
// afterwards except blockLevels, which the driver extends level by level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "octree/geometry.h"

struct Octree {
    // Copies the values and creates the directory workDir (one level, its
    // parent must exist); fatal "Error creating " and the path on failure.
    Octree(int32_t rootLevel, int32_t tileSize, int32_t attributes, const Vec3& rootMin, const Vec3& rootMax,
           const Vec3& contentMin, const Vec3& contentMax, const std::string& workDir, const std::string& datasetId);

    int32_t rootLevel = 0;
    int32_t tileSize = 9;              // log2 of the points per tile side: 8 or 9
    std::vector<int32_t> blockLevels;  // rootLevel first, then each finished block level
    int32_t attributes = 0;            // 1 color, 2 intensity, 4 classification
    Vec3 rootMin;
    Vec3 rootMax;
    Vec3 contentMin;
    Vec3 contentMax;
    std::string workDir;    // local directory of this dataset's tile block files
    std::string datasetId;  // the dataset's identifier; prefix of remote names
};
