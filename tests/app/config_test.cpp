/*
 * Checks two free helpers from the configuration code: the email rule, and the mapping from
 * attribute mode names to numbers, including the process exit on any unknown name.
 */
#include "app/config/config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Config, IsValidEmailLooksForADotAfterTheFirstAt) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Valid exactly when a '.' appears after the first '@'. "@." passes, while
    // "bob.smith@localhost" fails because its only dot comes before the '@'.
    const Case cases[] = {
        {"bob@example.com", true}, {"@.", true},      {"a.b@c.d", true}, {"bob.smith@localhost", false},
        {"bob@example", false},    {"bob", false},    {"", false},       {"bob.example.com", false},
        {"a@b@c.d", true},         {"a@b.c@d", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidEmail(c.text), c.valid) << c.text;
}

TEST(Config, ParseAttributeModeNumbersInTableOrder) {
    const char* names[] = {"disable", "auto", "low-byte", "high-byte", "stretch", "equalize"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(parseAttributeMode(names[i]), i) << names[i];
    EXPECT_EQ(parseAttributeMode("stretch"), kModeStretch);
}

TEST(ConfigDeathTest, ParseAttributeModeRefusesOtherNames) {
    for (const char* name : {"Auto", "", "low_byte", "equalize "})
        EXPECT_EXIT(parseAttributeMode(name), testing::ExitedWithCode(1),
                    "Invalid attribute mode: " + std::string(name));
}

}  // namespace
