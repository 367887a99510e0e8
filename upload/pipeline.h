// The processing half of an upload: from the input files to the tile block
// files of a dataset, its encoding statistics and its thumbnail.
//
// The run has two halves around the creation of the dataset, which needs the
// declared point total and yields the dataset's identifier:
//   startRun        codec parameters, declared total, disk check, run
//                   directory, log file ("Starting", "Command-line").
//   processInputs   scanning, attribute modes, root box and octree, block
//                   planning, the fine batches (load, build, thumbnail,
//                   write) and the coarse levels up to the root tile, and the
//                   encoding statistics report.
// The upload command calls both with the service in between and publishes
// the result; the offline tool (vistrel-tile) makes a local identifier
// instead and writes the result into a directory.
//
// Both run on the main thread; the parallelism is inside the steps. Errors
// are fatal (logger.fatal) and never return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "attributes/attribute_stats.h"
#include "codec/stats.h"
#include "codec/tile.h"
#include "octree/octree.h"
#include "octree/tile_construction.h"
#include "upload/thumbnail.h"

inline constexpr int32_t kThumbnailWidth = 1200;
inline constexpr int32_t kThumbnailHeight = 750;

// What the first half hands to the second.
struct RunSetup {
    TileCodecParams codecParams;  // meanPointDistance filled by processInputs
    uint64_t declaredTotal = 0;   // sum of the inputs' declared point counts
};

// Where the first half works.
struct RunPlaces {
    std::string spaceDir;  // the disk check asks this existing directory's volume
    std::string runDir;    // created with its parents; holds the log file
    std::string logPath;   // the log file, opened (truncated) in runDir
};

// The upload command's places: spaceDir the configured workDir, runDir
// workDir + "/vistrel/", the log "upload.log" in it.
RunPlaces uploadPlaces(const Config& config);

// Steps before the dataset exists: codec parameters from the configuration
// (fatal for a bad tile size or quality), the declared total of all inputs
// (fatal "No points found in the input file(s)" when it is 0), the free-space
// check (5 bytes per declared point), the run directory, the log file with
// thresholds verbose + 1 (console) and verbose + 2 (file), and the lines
// "Starting vistrel/1.0.1" and "Command-line: ...".
RunSetup startRun(const Config& config, const RunPlaces& places);

// Everything processInputs leaves for publishing.
struct ProcessingResult {
    std::unique_ptr<Octree> octree;        // the dataset's octree; blockLevels complete
    std::unique_ptr<Thumbnail> thumbnail;  // 1200 x 750, every block drawn
    EncodingStats stats;                   // all tiles of all levels
    AttributeStats attributes;             // histograms and resolved modes
    uint64_t scannedPoints = 0;            // points with finite coordinates
};

// Hooks of the caller into processInputs.
struct ProcessingHooks {
    // Every written tile block and index file (required).
    OnFile onFile;
    // Every built block, after the thumbnail has seen it (optional).
    OnBlock onBlock;
    // Called once the blocks and batches are planned, before the first batch
    // is loaded: the upload command starts its upload queue here (optional).
    std::function<void()> onPlanned;
};

// Steps from the scan to the encoding statistics report. The dataset's
// files go to datasetDir (created; its parent must exist); remote names
// start with datasetId. `config` may have attribute modes set to "disable"
// by the attribute resolution.
ProcessingResult processInputs(Config& config, RunSetup& setup, const std::string& datasetId,
                               const std::string& datasetDir, const ProcessingHooks& hooks);

// The metadata document of the processed dataset: the octree members plus
// title, description, attribution, numPoints, compressedSize and classes.
nlohmann::json datasetMetadata(const Config& config, const ProcessingResult& result);

// Sets how many threads each LAS/LAZ loader may use to decode chunks ahead,
// for `filesAtOnce` files read in parallel: the cores are shared among them.
void shareDecodeThreads(int filesAtOnce);
