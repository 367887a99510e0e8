// Feeds arbitrary bytes to the tile index reader. The first byte picks the
// root key's level (-3 to 27), the rest is the index file. Every rejection
// must be "Invalid TileIndex data"; an accepted index must describe at most
// its n tiles, each below the root key, with offsets that are the running
// sum of the sizes before them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fatal_as_exception.h"
#include "octree/tile_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        installFatalAsException();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;

    const TileKey root{static_cast<int32_t>(data[0] % 31) - 3, 0, 0, 0};
    try {
        TileIndex index(root, kFineBlockMinLevel);
        index.read(data + 1, size - 1);
        if (index.entries.size() > index.tileCount()) std::abort();
        uint64_t total = 0;
        for (const auto& [key, entry] : index.entries) {
            if (!keyInside(key, root) || key.level < kLowestTileLevel) std::abort();
            total += entry.size;
        }
        if (total != index.offset) std::abort();
    } catch (const FuzzFatal& fatal) {
        if (fatal.message != "Invalid TileIndex data") {
            std::fprintf(stderr, "unexpected message: %s\n", fatal.message.c_str());
            std::abort();
        }
    }
    return 0;
}
