/*
 * Constructs the Octree descriptor, starting blockLevels with rootLevel alone, and creates its
 * working directory.
 */
#include "octree/octree.h"

#include <filesystem>
#include <system_error>

#include "support/logger.h"

Octree::Octree(int32_t rootLevel_, int32_t tileSize_, int32_t attributes_, const Vec3& rootMin_, const Vec3& rootMax_,
               const Vec3& contentMin_, const Vec3& contentMax_, const std::string& workDir_,
               const std::string& datasetId_)
    : rootLevel(rootLevel_),
      tileSize(tileSize_),
      blockLevels{rootLevel_},
      attributes(attributes_),
      rootMin(rootMin_),
      rootMax(rootMax_),
      contentMin(contentMin_),
      contentMax(contentMax_),
      workDir(workDir_),
      datasetId(datasetId_) {
    std::error_code error;
    // The error_code overload reports failure instead of throwing; an existing directory leaves
    // error clear.
    std::filesystem::create_directory(workDir, error);
    if (error) logger.fatal("Error creating " + workDir + ": " + error.message());
}
