#include "app/config/config.h"
#include "support/logger.h"

int main(int argc, char** argv) {
    Config config;
    if (!config.parse(argc, argv)) return 1;
    logger.fatal("Invalid command.");
}
