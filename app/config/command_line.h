// The upload command's options, shared by the command-line grammar of vistrel
// and of the offline tool vistrel-tile.
#pragma once

#include <vector>

#include "app/config/config.h"
#include "app/config/grammar.h"

// The options from --title to --work-dir in the order of the upload command,
// with --region (after --quality) only when asked. Descriptions with a default
// are formatted from the configuration's current values.
std::vector<GrammarParam> uploadOptions(Config& config, bool withRegion);
