#include "app/config/config.h"

#include "support/logger.h"

bool Config::parse(int, char**) { logger.fatal("The command line parser is not built yet."); }
