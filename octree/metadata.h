// The dataset's metadata document ("meta.json"): how to read the tile blocks
// (octree geometry, tile size, block levels, attributes) and what the dataset
// is (title, description, attribution, point count, size, classes).
//
// The document is a plain nlohmann::json object, whose members are kept
// sorted by key and so written in ascending key order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "octree/octree.h"

class Config;

// The octree members: "version" 1, "rootLevel", "tileSize", "rootMin",
// "rootMax", "contentMin", "contentMax" (arrays of three numbers),
// "blockLevels" (sorted ascending) and "attributes" (names of the enabled
// attributes: "color", "intensity", "class", in that order).
nlohmann::json buildMetadata(const Octree& octree);

// Adds the dataset members: "title", "description" and "attribution" from the
// configuration, "numPoints", "compressedSize" and "classes".
void addDatasetMetadata(nlohmann::json& document, const Config& config, uint64_t numPoints, uint64_t compressedSize,
                        const std::vector<int32_t>& classes);

// The document's text: two-space indentation, one member or element per
// line, UTF-8 as it is, numbers in the library's shortest round-trip form.
std::string metadataText(const nlohmann::json& document);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool isValidUtf8(std::string_view text);

// Refuses a title, description or attribution that is not valid UTF-8 with a
// fatal error naming the option, so that a long run cannot fail at its very
// end when the document is written. Call before any work starts.
void checkUtf8Options(const Config& config);
