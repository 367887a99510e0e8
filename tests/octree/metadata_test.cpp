/*
 * Tests three things: building an Octree, which creates its work directory or exits with an error;
 * building the metadata JSON document and extending it with dataset values; and checking that text
 * options are UTF-8. The document comes from buildMetadata(octree), addDatasetMetadata adds the
 * values supplied by the caller, and metadataText formats the result. The death tests expect exit
 * code 1 and a message that names the failing directory or option.
 */
#include "octree/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/config/config.h"

namespace {

// Clears the directory so the Octree constructor has to create it again.
std::string tempDir(const char* name) {
    std::string dir = testing::TempDir() + name;
    std::filesystem::remove_all(dir);
    return dir;
}

// The attribute bits follow the AttributeNames cases: 1 is color, 2 intensity, 4 class; so 5 names
// color and class.
Octree exampleOctree(int32_t attributes) {
    return Octree(9, 9, attributes, {88, -212, 10}, {600, 300, 522}, {100.37, 0, 10.5}, {1099.5, 599.25, 59},
                  tempDir("octree_metadata_test"), "a1b2");
}

TEST(Octree, ConstructionCreatesTheDirectory) {
    Octree octree = exampleOctree(7);
    EXPECT_TRUE(std::filesystem::is_directory(octree.workDir));
    // A new Octree's blockLevels holds only its root level, 9 here.
    EXPECT_EQ(octree.blockLevels, (std::vector<int32_t>{9}));
    EXPECT_EQ(octree.datasetId, "a1b2");
}

TEST(OctreeDeath, DirectoryThatCannotBeCreated) {
    std::string dir = testing::TempDir() + "octree_missing_parent/child";
    std::filesystem::remove_all(testing::TempDir() + "octree_missing_parent");
    EXPECT_EXIT(Octree(0, 9, 0, {}, {}, {}, {}, dir, "x"), testing::ExitedWithCode(1), "Error creating .*child");
}

TEST(BuildMetadata, Document) {
    Octree octree = exampleOctree(5);
    // The levels added after 9 come out sorted in the document: [4, 7, 9].
    octree.blockLevels.push_back(4);
    octree.blockLevels.push_back(7);
    nlohmann::json doc = buildMetadata(octree);
    EXPECT_EQ(doc["blockLevels"], nlohmann::json::parse("[4, 7, 9]"));
    EXPECT_EQ(doc["attributes"], nlohmann::json::parse(R"(["color", "class"])"));
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["rootLevel"], 9);
    EXPECT_EQ(doc["tileSize"], 9);
    // buildMetadata alone yields nine keys.
    EXPECT_EQ(doc.size(), 9u);

    Config config;
    config.title = "Église";
    // The point count and the compressed size show up as numPoints and compressedSize, and {2, 6}
    // as classes; the empty description and the "N/A" attribution come from the Config defaults.
    addDatasetMetadata(doc, config, 123456789012ull, 4567, {2, 6});
    const std::string expected = R"({
  "attributes": [
    "color",
    "class"
  ],
  "attribution": "N/A",
  "blockLevels": [
    4,
    7,
    9
  ],
  "classes": [
    2,
    6
  ],
  "compressedSize": 4567,
  "contentMax": [
    1099.5,
    599.25,
    59.0
  ],
  "contentMin": [
    100.37,
    0.0,
    10.5
  ],
  "description": "",
  "numPoints": 123456789012,
  "rootLevel": 9,
  "rootMax": [
    600.0,
    300.0,
    522.0
  ],
  "rootMin": [
    88.0,
    -212.0,
    10.0
  ],
  "tileSize": 9,
  "title": "Église",
  "version": 1
})";
    // Keys come out in alphabetical order with two-space indentation, whole doubles keep their
    // ".0", and the non-ASCII title is written as raw UTF-8.
    EXPECT_EQ(metadataText(doc), expected);
}

TEST(BuildMetadata, AttributeNames) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "[]"}, {1, R"(["color"])"}, {2, R"(["intensity"])"}, {6, R"(["intensity","class"])"},
        {7, R"(["color","intensity","class"])"}};
    // dump() without an indent gives the compact form, with no spaces after commas.
    for (auto [bits, names] : cases) EXPECT_EQ(buildMetadata(exampleOctree(bits))["attributes"].dump(), names) << bits;
}

TEST(Utf8, Validation) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x8C\x8D", true},  // two-, three- and four-byte forms
        {"\xF4\x8F\xBF\xBF", true},                           // U+10FFFF
        {"caf\xE9", false},                                   // Latin-1
        {"\xC3", false},                                      // truncated
        {"\xE2\x82", false},
        {"\x80", false},              // lone continuation byte
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
    };
    // PrintToString shows the failing string with escapes, so its bytes can be read in the failure
    // message.
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUtf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf8Death, OptionsAreCheckedUpFront) {
    Config config;
    config.title = "ok";
    config.description = "fine";
    checkUtf8Options(config);  // passes
    config.attribution = "\xA9 Someone";
    EXPECT_EXIT(checkUtf8Options(config), testing::ExitedWithCode(1), "--attribution is not valid UTF-8");
    config.attribution = "N/A";
    config.description = "d\xE9j\xE0 vu";
    EXPECT_EXIT(checkUtf8Options(config), testing::ExitedWithCode(1), "--description is not valid UTF-8");
    // Title and description are now both invalid, yet the message names --title, so the title is
    // checked before the description.
    config.title = "\xC0";
    EXPECT_EXIT(checkUtf8Options(config), testing::ExitedWithCode(1), "--title is not valid UTF-8");
}

}  // namespace
