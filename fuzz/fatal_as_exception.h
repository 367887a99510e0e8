// For fuzz targets whose decoders report bad input through logger.fatal: the
// real fatal ends the process, which would end fuzzing at the first rejected
// input. installFatalAsException() makes fatal throw FuzzFatal instead (and
// silences the console), so the target can check the message and go on with
// the next input. The decoders hold memory only in RAII objects, so unwinding
// through them leaks nothing.
#pragma once

#include <string>

#include "support/logger.h"

struct FuzzFatal {
    std::string message;
};

[[noreturn]] inline void throwFuzzFatal(const std::string& message) {
    throw FuzzFatal{message};
}

inline void installFatalAsException() {
    logger.setThresholds(0, 0);
    logger.setFatalHandler(throwFuzzFatal);
}
