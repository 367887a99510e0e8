/*
 * Builds the default configuration and holds two small checks: an e-mail shape test and the
 * mapping of attribute mode names to numbers.
 */
#include "app/config/config.h"

#include <filesystem>
#include <system_error>

#include "support/logger.h"

Config::Config() {
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    // Falls back to "/tmp" when the system cannot name its temporary directory.
    workDir = error ? std::string("/tmp") : temp.string();
}

bool isValidEmail(const std::string& text) {
    size_t at = text.find('@');
    return at != std::string::npos && text.find('.', at + 1) != std::string::npos;
}

int parseAttributeMode(const std::string& name) {
    static const char* const kNames[] = {"disable", "auto", "low-byte", "high-byte", "stretch", "equalize"};
    for (int i = 0; i < 6; ++i)
        if (name == kNames[i]) return i;
    logger.fatal("Invalid attribute mode: " + name);
}
