// The offline form of an upload: the same processing, with a locally made
// dataset identifier, into a directory on the user's own disk. The directory
// then holds every tile block and index file, "meta.json" (complete, as the
// service would receive it), "thumbnail.jpg" (1200 x 750) and the run's log
// "<id>.log". Nothing goes over the network.
#pragma once

#include <string>

#include "app/config/config.h"

// A dataset identifier: 10 characters from lower-case letters and digits,
// drawn from the system's random source.
std::string makeLocalDatasetId();

// Processes config.inputs into outputDir, which must not exist or be empty
// (an empty outputDir means workDir + "/vistrel/" + the identifier). Checks
// title, description and attribution for valid UTF-8 first. Returns 0; every
// error is fatal.
int tileToDirectory(Config& config, const std::string& outputDir);
