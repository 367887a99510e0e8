/*
 * Picks a point cloud loader from the path's extension: .las and .laz go to the LAZ loader, .ply
 * to the PLY loader, and any other extension, .e57 included, ends in a fatal log message.
 */
#include <filesystem>

#include "input/laz_loader.h"
#include "input/loader.h"
#include "input/ply_loader.h"
#include "support/logger.h"

std::unique_ptr<Loader> createLoader(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    if (extension == ".laz" || extension == ".las") return std::make_unique<LAZLoader>(path);
    if (extension == ".ply") return std::make_unique<PLYLoader>(path);
    if (extension == ".e57") logger.fatal("Sorry, the Windows version does not support E57 yet.");
    logger.fatal(path + ": unknown point cloud extension. Only .las, .laz and .ply are currently supported.");
}
