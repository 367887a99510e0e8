// The commands the entry point dispatches to. Each runs once on the main thread
// with the parsed configuration and returns when done; errors end the process
// through logger.fatal instead of being returned.
#pragma once

#include "app/config/config.h"

void cmdRegister(Config& config);
void cmdLogin(Config& config);
// Returns a status the entry point does not use.
int upload(Config& config);
void cmdList(Config& config);
void cmdSetThumbnail(Config& config);
void cmdDelete(Config& config);
void cmdLogout(Config& config);
