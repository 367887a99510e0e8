// Feeds arbitrary bytes to the tile reader and the decoding walk, the path a
// tile from a block file takes. Every rejection must carry one of the
// readers' messages; a sanitizer report, a hang or another message is a
// finding. Every point of an accepted tile must lie inside the tile box.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/rans.h"
#include "codec/tile_stream.h"
#include "fuzz/fatal_as_exception.h"

namespace {

bool knownMessage(const std::string& m) {
    static const char* const exact[] = {
        "Invalid tile data",           "Unsupported file version",     "Invalid compressed stream",
        "Unsupported compressed stream", "Unknown attribute encoding", "Error loading attribute data.",
        "Unknown classification encoding",
    };
    for (const char* e : exact) {
        if (m == e) return true;
    }
    return m.rfind("Error decoding tile: ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A few bytes of single-symbol streams can claim millions of occupancy
    // masks; the limit keeps each input's decoded tile small.
    static const bool ready = [] {
        setRansDecodeLimit(size_t(1) << 16);
        installFatalAsException();
        return true;
    }();
    (void)ready;

    const Float3 boxMin{0.0f, 0.0f, 0.0f};
    const Float3 boxMax{64.0f, 64.0f, 64.0f};
    try {
        ByteReader in(data, size);
        Tile tile;
        readTile(tile, in);
        PointBuffer points;
        decodeTile(tile, boxMin, boxMax, points);
        for (size_t i = 0; i < points.positions.size(); ++i) {
            const float v = points.positions[i];
            if (!(v >= 0.0f && v <= 64.0f)) std::abort();
        }
    } catch (const FuzzFatal& fatal) {
        if (!knownMessage(fatal.message)) {
            std::fprintf(stderr, "unexpected message: %s\n", fatal.message.c_str());
            std::abort();
        }
    }
    return 0;
}
