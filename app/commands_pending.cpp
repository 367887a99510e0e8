// Commands that are not built yet. Each leaves the program with a clear
// message; a command's definition moves out of this file when it is built.
#include "app/commands.h"
#include "support/logger.h"

void cmdRegister(Config&) { logger.fatal("Command 'register' is not available yet."); }
void cmdLogin(Config&) { logger.fatal("Command 'login' is not available yet."); }
int upload(Config&) { logger.fatal("Command 'upload' is not available yet."); }
void cmdList(Config&) { logger.fatal("Command 'list' is not available yet."); }
void cmdSetThumbnail(Config&) { logger.fatal("Command 'set-thumbnail' is not available yet."); }
void cmdDelete(Config&) { logger.fatal("Command 'delete' is not available yet."); }
void cmdLogout(Config&) { logger.fatal("Command 'logout' is not available yet."); }
