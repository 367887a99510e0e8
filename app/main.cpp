// Program entry: one run is one command. Status 0 when the command ran to its
// end; 1 when the command line was rejected, after help and version, and after
// any fatal error (which ends the process from inside logger.fatal).
#include "app/commands.h"
#include "app/config/config.h"
#include "support/logger.h"

int main(int argc, char** argv) {
    Config config;
    if (!config.parse(argc, argv)) return 1;
    switch (config.mode) {
        case Config::Register:
            cmdRegister(config);
            break;
        case Config::Login:
            cmdLogin(config);
            break;
        case Config::Upload:
            upload(config);
            break;
        case Config::List:
            cmdList(config);
            break;
        case Config::SetThumbnail:
            cmdSetThumbnail(config);
            break;
        case Config::Delete:
            cmdDelete(config);
            break;
        case Config::Logout:
            cmdLogout(config);
            break;
        default:
            logger.fatal("Invalid command.");
    }
    return 0;
}
