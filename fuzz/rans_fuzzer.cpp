// Feeds arbitrary bytes to the rANS decoder. A stream it accepts must survive
// a round trip through the compressor; a stream it rejects must be rejected
// with one of its two messages, through the checked entry point and the
// fatal one alike. Anything else (a sanitizer report, a mismatch) is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/rans.h"
#include "fuzz/fatal_as_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Single-symbol streams code any length in 17 bytes; keep each input's
    // output small enough for quick runs.
    static const bool ready = [] {
        setRansDecodeLimit(size_t(1) << 22);
        installFatalAsException();
        return true;
    }();
    (void)ready;

    std::vector<uint8_t> decoded;
    std::string error;
    const bool ok = ransDecompressChecked(data, size, decoded, error);

    std::vector<uint8_t> stream(data, data + size);
    std::vector<uint8_t> viaFatal;
    std::string fatalMessage;
    try {
        ransDecompress(stream, viaFatal);
    } catch (const FuzzFatal& fatal) {
        fatalMessage = fatal.message;
    }

    if (!ok) {
        if (error != "Invalid compressed stream" && error != "Unsupported compressed stream") {
            std::fprintf(stderr, "unexpected message: %s\n", error.c_str());
            std::abort();
        }
        if (fatalMessage != error) std::abort();
        return 0;
    }
    if (!fatalMessage.empty() || viaFatal != decoded) std::abort();

    std::vector<uint8_t> packed;
    ransCompress(decoded, packed);
    if (packed.size() > decoded.size() + 1) std::abort();
    std::vector<uint8_t> again;
    if (!ransDecompressChecked(packed.data(), packed.size(), again, error) || again != decoded) std::abort();
    return 0;
}
