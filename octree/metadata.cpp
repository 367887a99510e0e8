/*
 * Builds the dataset's metadata JSON and checks the text options are UTF-8. buildMetadata creates
 * the object from the Octree descriptor, addDatasetMetadata adds the configuration and totals to
 * that same object, and metadataText renders it. isValidUtf8 decodes bytes sequence by sequence;
 * checkUtf8Options applies it to the three free-text options so bad input is refused up front.
 */
#include "octree/metadata.h"

#include <algorithm>

#include "app/config/config.h"
#include "support/logger.h"

namespace {

nlohmann::json vecArray(const Vec3& v) { return nlohmann::json::array({v.x, v.y, v.z}); }

}  // namespace

nlohmann::json buildMetadata(const Octree& octree) {
    nlohmann::json doc = nlohmann::json::object();
    doc["version"] = 1;
    doc["rootLevel"] = octree.rootLevel;
    doc["tileSize"] = octree.tileSize;
    doc["rootMin"] = vecArray(octree.rootMin);
    doc["rootMax"] = vecArray(octree.rootMax);
    doc["contentMin"] = vecArray(octree.contentMin);
    doc["contentMax"] = vecArray(octree.contentMax);
    // Sorting a copy leaves the descriptor's own order untouched: rootLevel first, then finished
    // levels.
    std::vector<int32_t> levels = octree.blockLevels;
    std::sort(levels.begin(), levels.end());
    doc["blockLevels"] = levels;
    nlohmann::json attributes = nlohmann::json::array();
    // Each bit adds one name in fixed order, so attributes 5 yields ["color","class"].
    if (octree.attributes & 1) attributes.push_back("color");
    if (octree.attributes & 2) attributes.push_back("intensity");
    if (octree.attributes & 4) attributes.push_back("class");
    doc["attributes"] = attributes;
    return doc;
}

void addDatasetMetadata(nlohmann::json& document, const Config& config, uint64_t numPoints, uint64_t compressedSize,
                        const std::vector<int32_t>& classes) {
    document["title"] = config.title;
    document["description"] = config.description;
    document["attribution"] = config.attribution;
    document["numPoints"] = numPoints;
    document["compressedSize"] = compressedSize;
    document["classes"] = classes;
}

std::string metadataText(const nlohmann::json& document) { return document.dump(2); }

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char c = *p++;
        if (c < 0x80) continue;
        int more = 0;
        uint32_t code = 0;
        uint32_t lowest = 0;
        // The lead byte sets how many continuation bytes follow, its payload bits, and the
        // smallest code point allowed for that length.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            code = c & 0x1F;
            lowest = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            code = c & 0x0F;
            lowest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            code = c & 0x07;
            lowest = 0x10000;
        } else {
            return false;  // a continuation byte, an overlong lead 0xC0/0xC1, or 0xF5..0xFF
        }
        // A sequence cut off by the end of the text is rejected before any byte past the end is
        // read.
        if (end - p < more) return false;
        for (int i = 0; i < more; ++i) {
            unsigned char next = *p++;
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        // The decoded value catches what the byte checks cannot: E0 80 80 decodes to 0, below
        // 0x800 (overlong); ED A0 80 gives 0xD800 (surrogate); F4 90 80 80 gives 0x110000.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    }
    return true;
}

void checkUtf8Options(const Config& config) {
    // The table holds references to the configuration's strings and pairs each with its option
    // name for the error message.
    const struct {
        const char* option;
        const std::string& value;
    } options[] = {{"--title", config.title}, {"--description", config.description}, {"--attribution", config.attribution}};
    for (const auto& o : options)
        if (!isValidUtf8(o.value)) logger.fatal(std::string("The value of ") + o.option + " is not valid UTF-8 text.");
}
