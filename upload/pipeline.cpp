/*
 * Carries the input files through two calls. startRun checks the configuration, the declared point
 * total and the free disk space, and opens the log. processInputs then scans the inputs, builds
 * the octree, plans tile blocks and memory-bounded batches, and encodes the fine batches followed
 * by coarser levels up to the root level. The RunSetup from the first call carries the codec
 * parameters into the second, which adds the mean point distance. Callers follow progress through
 * ProcessingHooks, and datasetMetadata turns the ProcessingResult into the metadata document.
 */
#include "upload/pipeline.h"

#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "input/laz_loader.h"
#include "input/loader.h"
#include "octree/batch_loading.h"
#include "octree/metadata.h"
#include "octree/planning.h"
#include "octree/root_box.h"
#include "octree/scan.h"
#include "octree/smap.h"
#include "support/logger.h"
#include "support/text.h"

namespace {

// Disk space needed per declared point: 200 million points ask for 1,000,000,000 bytes free.
constexpr uint64_t kDiskBytesPerPoint = 5;

// blockSize million points as a 32-bit count; sizes beyond the 32-bit range
// keep the largest count.
int32_t maxBlockPoints(double blockSize) {
    // Example: 0.5 gives 500000. 3000 gives 3e9, which is not below 2147483647, so it gives
    // INT32_MAX; the negated test also sends NaN there. 0 or negative sizes give 1.
    const double points = std::trunc(blockSize * 1e6);
    if (!(points < 2147483647.0)) return INT32_MAX;
    return points < 1.0 ? 1 : static_cast<int32_t>(points);
}

// maxMem GB in bytes, saturating.
uint64_t memoryBudget(double maxMem) {
    // Example: 2 GB gives 2147483648 bytes. As in maxBlockPoints, NaN and huge values saturate,
    // and values below one byte become 1.
    const double bytes = std::trunc(maxMem * 1073741824.0);
    if (!(bytes < 18446744073709551615.0)) return UINT64_MAX;
    return bytes < 1.0 ? 1 : static_cast<uint64_t>(bytes);
}

// CPU seconds of the whole process so far, for the phase lines of the log.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time are added separately for seconds and microseconds, so a microsecond sum
    // above 1000000 still adds correctly as a fraction.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// "<wall> s (<cpu> s CPU)" of a phase that began at cpuStart, with tic().
std::string phaseTimes(double cpuStart) {
    // toc() measures from the latest tic(), so callers must call tic() right after taking
    // cpuStart.
    const double wall = toc();
    return format("%.2f s (%.2f s CPU)", wall, cpuSeconds() - cpuStart);
}

// The number of distinct input files the batch's blocks read.
int batchFileCount(const std::vector<TileBlock>& blocks, const Batch& batch) {
    std::vector<int32_t> files;
    for (int i = batch.first; i < batch.last; ++i)
        files.insert(files.end(), blocks[i].sources.begin(), blocks[i].sources.end());
    // Sorting and then applying unique counts each file once: sources {2, 0} and {0, 1} give 0, 0,
    // 1, 2 and a count of 3.
    std::sort(files.begin(), files.end());
    return static_cast<int>(std::unique(files.begin(), files.end()) - files.begin());
}

}  // namespace

void shareDecodeThreads(int filesAtOnce) {
    const int cores = std::max(1, omp_get_num_procs());
    // Example: 16 cores and 3 files give 5 threads each. 0 files clamp to 1 and get all 16 cores;
    // 40 files clamp to 16 and get 1 thread each.
    const int parallel = std::clamp(filesAtOnce, 1, cores);
    const int threads = std::max(1, cores / parallel);
    LAZLoader::setDecodeThreads(threads);
    VT_LOG(0x13) << "LAS/LAZ decoding threads per file: " << threads;
}

RunPlaces uploadPlaces(const Config& config) {
    RunPlaces places;
    places.spaceDir = config.workDir;
    places.runDir = config.workDir + "/vistrel/";
    places.logPath = places.runDir + "upload.log";
    return places;
}

RunSetup startRun(const Config& config, const RunPlaces& places) {
    RunSetup setup;
    // 1. Codec parameters: their errors come before any file is opened.
    setup.codecParams = makeTileCodecParams(config);

    // 2-3. The declared total.
    for (const std::string& path : config.inputs) {
        std::unique_ptr<Loader> loader = createLoader(path);
        // A negative declared count adds nothing instead of wrapping around in the unsigned sum.
        setup.declaredTotal += static_cast<uint64_t>(std::max<int64_t>(loader->numPoints, 0));
    }
    if (setup.declaredTotal == 0) logger.fatal("No points found in the input file(s)");

    // 4. Room for the tile block files.
    std::error_code error;
    // spaceDir must already exist, since the run directory is only created afterwards.
    const std::filesystem::space_info space = std::filesystem::space(places.spaceDir, error);
    if (error) logger.fatal("Cannot use the work directory " + places.spaceDir + ": " + error.message());
    const uint64_t needed = kDiskBytesPerPoint * setup.declaredTotal;
    if (space.available < needed)
        logger.fatal("Not enough free disk space (at " + places.spaceDir + ").\nPlease free up at least " +
                     formatSize(needed, 0) + " to process this dataset.");

    // 5-7. The run directory and the log file.
    std::filesystem::create_directories(places.runDir, error);
    if (error) logger.fatal("Error creating " + places.runDir + ": " + error.message());
    // The log file can only be opened once its directory exists.
    logger.openFile(places.logPath);
    logger.setThresholds(config.verbose + 1, config.verbose + 2);
    VT_LOG(0x11) << "Starting " << kVersionString;
    VT_LOG(0x12) << "Command-line: " << config.commandLine;
    return setup;
}

ProcessingResult processInputs(Config& config, RunSetup& setup, const std::string& datasetId,
                               const std::string& datasetDir, const ProcessingHooks& hooks) {
    ProcessingResult result;
    TileCodecParams& params = setup.codecParams;
    const std::vector<std::string>& inputs = config.inputs;

    // 11. Scanning pass.
    std::vector<SMap> maps;
    Vec3 contentMin;
    Vec3 contentMax;
    // Scanning reads every input, so the cores are shared among all of them.
    shareDecodeThreads(static_cast<int>(inputs.size()));
    double cpuStart = cpuSeconds();
    tic();
    result.scannedPoints = scanInputs(inputs, maps, contentMin, contentMax, result.attributes);
    VT_LOG(0x13) << "Scanned in " << phaseTimes(cpuStart);
    // Declared points that all turned out unusable (non-finite coordinates)
    // leave nothing to place in an octree.
    if (result.scannedPoints == 0) logger.fatal("No points found in the input file(s)");

    // 12-13. Attribute modes and the density estimate.
    resolveAttributes(config, result.attributes);
    params.meanPointDistance = meanPointDistance(maps);
    VT_LOG(0x11) << "Estimated mean point distance: " << format("%.3f", params.meanPointDistance);

    // 14-15. Root box and octree.
    const RootBox root = computeRootBox(rootBoxInputs(maps));
    result.octree = std::make_unique<Octree>(root.level, params.levels, attributeBits(result.attributes), root.min,
                                             root.max, contentMin, contentMax, datasetDir, datasetId);
    Octree& octree = *result.octree;
    const TileKey rootKey{root.level, 0, 0, 0};

    // 16-19. Fine blocks and batches.
    const int32_t maxPoints = maxBlockPoints(config.blockSize);
    int32_t blockLevel = chooseBlockLevel(maps, root.min, root.max, root.level, maxPoints);
    VT_LOG(0x12) << "Block level: " << blockLevel;
    std::vector<TileBlock> blocks;
    planBlocks(maps, {root.min, root.max}, rootKey, blockLevel, kFineBlockMinLevel, blocks);
    sortBlocks(blocks);
    // Swapping with an empty vector frees the scan maps' memory before the batches load points.
    std::vector<SMap>().swap(maps);
    const uint64_t memBudget = memoryBudget(config.maxMem);
    std::vector<Batch> batches;
    planBatches(blocks, memBudget, batches);

    // 20-21. The caller's queue, the thumbnail.
    if (hooks.onPlanned) hooks.onPlanned();
    result.thumbnail = std::make_unique<Thumbnail>(kThumbnailWidth, kThumbnailHeight, octree);
    Thumbnail& thumbnail = *result.thumbnail;
    // The lambda holds references to the thumbnail and the hooks, so it is used only inside this
    // call. Each block reaches the thumbnail before the caller's hook.
    const OnBlock onBlock = [&thumbnail, &hooks](const TileBlock& block) {
        thumbnail.addTileBlock(block);
        if (hooks.onBlock) hooks.onBlock(block);
    };

    // 22. Fine batches.
    const size_t batchCount = batches.size();
    for (size_t i = 0; i < batchCount; ++i) {
        const Batch& batch = batches[i];
        VT_LOG(0x11) << "Loading batch " << i + 1 << " of " << batchCount << " (" << batch.last - batch.first
                     << " blocks)";
        // Each batch reads only its own blocks' files, so the decode threads are shared again for
        // that count.
        shareDecodeThreads(batchFileCount(blocks, batch));
        cpuStart = cpuSeconds();
        tic();
        const uint64_t points = loadBatch(batch, inputs, result.attributes, blocks);
        VT_LOG(0x13) << "Batch " << i + 1 << " loaded in " << phaseTimes(cpuStart);
        VT_LOG(0x11) << "Processing batch " << i + 1 << " of " << batchCount;
        cpuStart = cpuSeconds();
        tic();
        processBatch(octree, params, batch, blocks, onBlock, hooks.onFile, result.stats);
        const double seconds = toc();
        VT_LOG(0x13) << "Batch " << i + 1 << " used " << format("%.2f", cpuSeconds() - cpuStart) << " s CPU";
        // Throughput example: 12,000,000 points encoded in 4.0 s are logged as 3.0 M points/s.
        VT_LOG(0x11) << "Batch " << i + 1 << " encoded in " << format("%.1f", seconds) << " s ("
                     << format("%.1f", static_cast<double>(points) * 1e-6 / seconds) << " M points/s)";
    }

    // 23. Coarse levels up to the root tile.
    while (blockLevel < root.level) {
        // Each pass plans coarser blocks from the octree and the blocks of the level just
        // finished. previous is recorded only after that pass's batches are done, so blockLevels
        // lists each block level in the order processed.
        const int32_t previous = blockLevel;
        blockLevel = chooseCoarseLevel(blocks, rootKey, maxPoints);
        VT_LOG(0x11) << "Coarse block level: " << blockLevel;
        std::vector<TileBlock> coarse;
        planCoarseBlocks(rootKey, octree, blockLevel, blocks, coarse);
        planBatches(coarse, memBudget, batches);
        const size_t coarseCount = batches.size();
        for (size_t i = 0; i < coarseCount; ++i) {
            const Batch& batch = batches[i];
            VT_LOG(0x11) << "Loading coarse batch " << i + 1 << " of " << coarseCount << " ("
                         << batch.last - batch.first << " blocks)";
            // Coarse batches take their points from the octree and the previous blocks, not from
            // the input files, so no decode threads are shared here.
            loadCoarseBatch(batch, octree, result.attributes, blocks, coarse);
            VT_LOG(0x11) << "Processing batch " << i + 1 << " of " << coarseCount;
            processBatch(octree, params, batch, coarse, onBlock, hooks.onFile, result.stats);
        }
        octree.blockLevels.push_back(previous);
        // The coarse blocks become the input of the next, coarser pass.
        blocks = std::move(coarse);
    }

    // 24. Encoding statistics.
    std::ostringstream report;
    result.stats.report(report);
    VT_LOG(0x11) << "Encoding stats:\n" << report.str();
    return result;
}

nlohmann::json datasetMetadata(const Config& config, const ProcessingResult& result) {
    // The octree's members come first, and the dataset fields are added on top. The compressed
    // size comes from the stats of every level.
    nlohmann::json document = buildMetadata(*result.octree);
    addDatasetMetadata(document, config, result.scannedPoints, result.stats.totalBytes(),
                       classList(result.attributes));
    return document;
}
