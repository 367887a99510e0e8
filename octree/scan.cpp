/*
 * Reads every input file once, in parallel over files, to build one spatial map per file, the
 * content bounds, the point total and the luma, intensity and classification histograms. A
 * sequential first pass opens each file only for its header, adding up declared counts and
 * choosing each map's cell size, so the map vector is fully sized before the parallel loop. Each
 * worker then writes only its own map and its private FileScan. It touches the shared total,
 * bounds, statistics and progress line only inside critical sections.
 */
#include "octree/scan.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "octree/tile_key.h"
#include "support/logger.h"

namespace {

// Points a worker reads between its progress reports and extent checks.
constexpr uint64_t kProgressInterval = 131072;

void eraseProgressLine() {
    // Blanks the carriage-returned progress line and returns to its start, so later output does
    // not run into the progress text.
    std::fputs("                                      \r", stdout);
    std::fflush(stdout);
}

// More than the octree can hold: the whole cloud is refused anyway, and
// stopping early keeps garbage coordinates from filling a map with cells.
bool extentTooLarge(const Vec3& lo, const Vec3& hi) {
    // The limit matches kMaxRootLevel, the highest root level computeRootBox accepts.
    double limit = std::ldexp(1.0, kMaxRootLevel);
    return hi.x - lo.x > limit || hi.y - lo.y > limit || hi.z - lo.z > limit;
}

std::string farPointMessage(const std::string& path, const double p[3], double cellSize) {
    std::ostringstream text;
    text << path << ": the point " << Vec3{p[0], p[1], p[2]} << " lies too far from the origin (cell index beyond 32 bits"
         << " at cell size " << cellSize << "). Check the input coordinates.";
    return text.str();
}

// The private sums of one file, merged into the shared ones at its end.
struct FileScan {
    // Per-file histograms, zeroed; they are added into the shared stats only for files that carry
    // the attribute.
    std::vector<uint64_t> luma = std::vector<uint64_t>(kLumaBins, 0);
    std::vector<uint64_t> intensity = std::vector<uint64_t>(kIntensityBins, 0);
    std::vector<uint64_t> classes = std::vector<uint64_t>(kClassBins, 0);
    uint64_t colorCount = 0;
    uint64_t intensityCount = 0;
    uint64_t classCount = 0;
    Vec3 lo{DBL_MAX, DBL_MAX, DBL_MAX};
    Vec3 hi{-DBL_MAX, -DBL_MAX, -DBL_MAX};
};

// Requires `into` to have at least as many bins as `from`.
void addHistogram(std::vector<uint64_t>& into, const std::vector<uint64_t>& from) {
    for (size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

}  // namespace

uint64_t scanInputs(const std::vector<std::string>& paths, std::vector<SMap>& maps, Vec3& contentMin, Vec3& contentMax,
                    AttributeStats& stats, const LoaderFactory& open) {
    // Preparation: declared total and one empty map per file, sized from the
    // header bounds so that a file spans at most 2048 cells.
    maps.clear();
    // The declared total only scales the progress line; a negative header count adds nothing.
    uint64_t declared = 0;
    for (const std::string& path : paths) {
        std::unique_ptr<Loader> loader = open(path);
        declared += static_cast<uint64_t>(std::max<int64_t>(loader->numPoints, 0));
        double min[3] = {0, 0, 0};
        double max[3] = {0, 0, 0};
        if (loader->hasBounds) loader->getBounds(min, max);
        bool plausible = true;
        // Implausible bounds still get a map with exponent 1 and only a warning; the scan checks
        // the real extent of the points.
        int32_t k = chooseCellExponent(loader->hasBounds, min, max, &plausible);
        if (!plausible) {
            VT_LOG(0x21) << path << ": the header bounds " << Vec3{min[0], min[1], min[2]} << " to "
                         << Vec3{max[0], max[1], max[2]} << " are unusable; the density map ignores them";
        }
        VT_LOG(0x12) << path << ": smap cell size: " << (int64_t(1) << k);
        // maps[f] belongs to paths[f]. The vector is not resized again, so the workers' references
        // into it stay valid.
        maps.emplace_back(k);
    }

    contentMin = {DBL_MAX, DBL_MAX, DBL_MAX};
    contentMax = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    uint64_t total = 0;
    const double declaredMillions = static_cast<double>(declared) / 1e6;
    const int count = static_cast<int>(paths.size());

#pragma omp parallel for schedule(dynamic, 1)
    for (int f = 0; f < count; ++f) {
        const std::string& path = paths[f];
#pragma omp critical
        {
            eraseProgressLine();
            VT_LOG(0x11) << "Scanning " << path;
        }

        // Each worker opens its own loader, so the factory is called concurrently.
        std::unique_ptr<Loader> loader = open(path);
        const bool hasColor = loader->hasColor;
        const bool hasIntensity = loader->hasIntensity;
        const bool hasClassification = loader->hasClassification;
        SMap& map = maps[f];
        auto scan = std::make_unique<FileScan>();
        uint64_t* luma = scan->luma.data();
        uint64_t* intensity = scan->intensity.data();
        uint64_t* classes = scan->classes.data();
        // Bounds are kept in locals during the point loop and published only at the file's end.
        Vec3 lo = scan->lo;
        Vec3 hi = scan->hi;
        uint64_t n = 0;  // points since the last progress report

        while (loader->readPoint()) {
            double p[3];
            loader->getPosition(p);
            // Non-finite points are dropped before any histogram or map sees them and are not
            // counted in the total.
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
            if (hasColor) {
                int32_t rgb[3];
                loader->getColor(rgb);
                // Luma uses the 0.299, 0.587 and 0.114 weights, rounded. The mask keeps the bin
                // index within 16 bits, as the intensity mask does; the class mask keeps it within
                // 8.
                float y = std::roundf(static_cast<float>(rgb[0]) * 0.299f + static_cast<float>(rgb[1]) * 0.587f +
                                      static_cast<float>(rgb[2]) * 0.114f);
                ++luma[static_cast<int64_t>(y) & 0xFFFF];
                ++scan->colorCount;
            }
            if (hasIntensity) {
                ++intensity[static_cast<uint32_t>(loader->getIntensity()) & 0xFFFF];
                ++scan->intensityCount;
            }
            if (hasClassification) {
                ++classes[static_cast<uint32_t>(loader->getClassification()) & 0xFF];
                ++scan->classCount;
            }
            // A point whose cell index leaves 32 bits ends the run; addPoint has then changed
            // nothing.
            if (!map.addPoint(p[0], p[1], p[2])) logger.fatal(farPointMessage(path, p, map.cellSize));
            lo = {std::min(lo.x, p[0]), std::min(lo.y, p[1]), std::min(lo.z, p[2])};
            hi = {std::max(hi.x, p[0]), std::max(hi.y, p[1]), std::max(hi.z, p[2])};

            // n counts the points processed since the last report, so each report adds exactly
            // those. The first point adds 0 and sets n to 1; the point after 131072 more adds
            // 131072.
            if (n % kProgressInterval == 0) {
                // Checking here stops a file with garbage coordinates after at most one interval
                // rather than after the whole file.
                if (extentTooLarge(lo, hi)) logger.fatal(path + ": " + extentTooLargeMessage(lo, hi));
#pragma omp critical
                {
                    total += n;
                    std::printf("%.1f M points of %.1f M scanned\r", static_cast<double>(total) / 1e6,
                                declaredMillions);
                    std::fflush(stdout);
                }
                n = 1;
            } else {
                ++n;
            }
        }
        // Also covers files whose last points came after the final interval check.
        if (extentTooLarge(lo, hi)) logger.fatal(path + ": " + extentTooLargeMessage(lo, hi));
        loader.reset();

#pragma omp critical
        {
            // The remaining n points complete the total. A file's sums enter the shared stats only
            // for the attributes it has. A file without finite points leaves the content bounds
            // unchanged, because its lo and hi are still the sentinels.
            total += n;
            if (hasColor) {
                addHistogram(stats.lumaHistogram, scan->luma);
                stats.colorCount += scan->colorCount;
            }
            if (hasIntensity) {
                addHistogram(stats.intensityHistogram, scan->intensity);
                stats.intensityCount += scan->intensityCount;
            }
            if (hasClassification) {
                addHistogram(stats.classHistogram, scan->classes);
                stats.classCount += scan->classCount;
            }
            VT_LOG(0x12) << path << ": min=" << lo << ", max=" << hi;
            contentMin = {std::min(contentMin.x, lo.x), std::min(contentMin.y, lo.y), std::min(contentMin.z, lo.z)};
            contentMax = {std::max(contentMax.x, hi.x), std::max(contentMax.y, hi.y), std::max(contentMax.z, hi.z)};
        }
    }

    eraseProgressLine();
    VT_LOG(0x11) << "Total points: " << total;
    return total;
}

uint64_t scanInputs(const std::vector<std::string>& paths, std::vector<SMap>& maps, Vec3& contentMin, Vec3& contentMax,
                    AttributeStats& stats) {
    return scanInputs(paths, maps, contentMin, contentMax, stats, createLoader);
}
