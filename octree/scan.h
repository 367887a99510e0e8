// The scanning pass: every input file read once, in parallel over files, for
// the point count, the content bounds, one spatial map per file and the
// attribute histograms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attributes/attribute_stats.h"
#include "input/loader.h"
#include "octree/geometry.h"
#include "octree/smap.h"

// Opens a loader on a path; a seam so that tests can scan in-memory points.
using LoaderFactory = std::function<std::unique_ptr<Loader>(const std::string&)>;

// Scans the inputs and returns the number of points with finite coordinates
// (points with a NaN or infinite coordinate are skipped entirely). `maps` is
// refilled with one map per path, in path order; contentMin/contentMax get
// the bounds of the scanned points; the histograms and counts of `stats` (its
// histograms allocated and zeroed) receive the sums, each only from the files
// that carry the attribute. Prints progress lines to standard output.
//
// A file whose points span more than 2^27 units, or whose coordinates lie so
// far from the origin that a map's cell index leaves 32 bits, is a fatal
// error naming the file and the extent or coordinate.
//
// `open` must be safe to call from several threads at once.
uint64_t scanInputs(const std::vector<std::string>& paths, std::vector<SMap>& maps, Vec3& contentMin, Vec3& contentMax,
                    AttributeStats& stats, const LoaderFactory& open);

// The same over the real files, through createLoader.
uint64_t scanInputs(const std::vector<std::string>& paths, std::vector<SMap>& maps, Vec3& contentMin, Vec3& contentMax,
                    AttributeStats& stats);
