/*
 * Runs the offline form of the processing in five steps: it draws a random 10-character
 * identifier, requires an output directory that is absent or empty, then calls startRun and
 * processInputs, and finally writes meta.json and thumbnail.jpg into that directory. The run's log
 * lives in the same directory, so it can only be opened once startRun has created it. The disk
 * check therefore goes to the nearest existing ancestor instead.
 */
#include "upload/local_dataset.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "octree/metadata.h"
#include "support/logger.h"
#include "upload/pipeline.h"

namespace {

// The nearest directory at or above `path` that exists, for the disk check
// of a directory still to be created.
std::string existingAncestor(const std::string& path) {
    // The path is made absolute first so that a relative path still climbs to a real root. The
    // loop stops at a directory or at the root, whose parent is itself.
    std::filesystem::path p = std::filesystem::absolute(path);
    std::error_code error;
    while (!std::filesystem::is_directory(p, error) && p.has_parent_path() && p.parent_path() != p)
        p = p.parent_path();
    return p.string();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) logger.fatal("Error creating " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) logger.fatal("Error writing " + path);
}

}  // namespace

std::string makeLocalDatasetId() {
    // Indices 0 to 35 cover exactly the 36 letters and digits and never reach the terminating NUL.
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<int> pick(0, 35);
    std::string id;
    for (int i = 0; i < 10; ++i) id += kAlphabet[pick(source)];
    return id;
}

int tileToDirectory(Config& config, const std::string& outputDir) {
    checkUtf8Options(config);
    const std::string datasetId = makeLocalDatasetId();
    const std::string dir = outputDir.empty() ? config.workDir + "/vistrel/" + datasetId : outputDir;

    // Block files of an earlier run would mix with this one's.
    std::error_code error;
    if (std::filesystem::exists(dir, error)) {
        if (!std::filesystem::is_directory(dir, error)) logger.fatal(dir + ": the output path is not a directory.");
        // An error from is_empty also counts as not empty, so an unreadable directory stops the
        // run.
        if (!std::filesystem::is_empty(dir, error) || error)
            logger.fatal(dir + ": the output directory is not empty.");
    }

    RunPlaces places;
    // The directory may not exist yet; startRun creates it only after measuring the space.
    places.spaceDir = existingAncestor(dir);
    places.runDir = dir;
    places.logPath = dir + "/" + datasetId + ".log";
    RunSetup setup = startRun(config, places);
    VT_LOG(0x11) << "Dataset " << datasetId << " in " << dir;

    ProcessingHooks hooks;
    hooks.onFile = [](const std::string& path, const std::string&) { VT_LOG(0x13) << "Wrote " << path; };
    ProcessingResult result = processInputs(config, setup, datasetId, dir, hooks);

    const std::string metaPath = dir + "/meta.json";
    writeFile(metaPath, metadataText(datasetMetadata(config, result)));
    const std::string thumbnailPath = dir + "/thumbnail.jpg";
    writeFile(thumbnailPath, result.thumbnail->encodeJpeg());

    VT_LOG(0x11) << "Dataset written to " << dir;
    VT_LOG(0x11) << "Metadata: " << metaPath;
    VT_LOG(0x11) << "Thumbnail: " << thumbnailPath;
    VT_LOG(0x11) << "Done.";
    logger.closeFile();
    return 0;
}
