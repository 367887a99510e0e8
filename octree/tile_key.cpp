/*
 * Formats a key as its decimal level, then hexadecimal z, y and x, joined by dashes.
 */
#include "octree/tile_key.h"

#include "support/text.h"

std::string keyText(const TileKey& k) {
    return format("%d-%x-%x-%x", k.level, static_cast<unsigned>(k.z), static_cast<unsigned>(k.y),
                  static_cast<unsigned>(k.x));
}
