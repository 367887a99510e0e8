/*
 * Exercises the argument grammar: the number and integer matchers, parsing against a small
 * two-command grammar, and the usage and documentation text it lays out. The Toy grammar binds
 * each parameter to a callback that writes into Toy's own fields. parseArguments therefore reports
 * success and errors through a ParseOutcome, while the matched values land in the Toy.
 */
#include "app/config/grammar.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(Grammar, NumberMatcherTakesIntegersAndDecimalsOnly) {
    struct Case {
        std::string text;
        bool ok;
        double value;
    };
    // Only plain decimal notation with an optional sign passes. Exponents, hexadecimal, inf, nan,
    // blanks and a value too large for a double are refused.
    const Case cases[] = {
        {"12", true, 12},       {"-3", true, -3},
        {"+4", true, 4},        {"0.5", true, 0.5},
        {".5", true, 0.5},      {"5.", true, 5},
        {"-0.25", true, -0.25}, {"", false, 0},
        {"-", false, 0},        {".", false, 0},
        {"+.", false, 0},       {"1e3", false, 0},
        {"inf", false, 0},      {"nan", false, 0},
        {"0x10", false, 0},     {"1.2.3", false, 0},
        {" 1", false, 0},       {"1 ", false, 0},
        {"--1", false, 0},      {std::string(400, '9'), false, 0},  // beyond a double
    };
    for (const Case& c : cases) {
        double value = -99;
        EXPECT_EQ(parseNumber(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Grammar, IntegerMatcherTakesThirtyTwoBitIntegers) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // The limits are the int32_t range: 2147483647 passes and 2147483648 fails.
    const Case cases[] = {
        {"0", true, 0},
        {"512", true, 512},
        {"-7", true, -7},
        {"+7", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"99999999999999999999999", false, 0},
        {"1.0", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"3x", false, 0},
    };
    for (const Case& c : cases) {
        int32_t value = -99;
        EXPECT_EQ(parseInteger(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// A two-command grammar: "copy <file>... [-o <out>] [-f]" and "stop".
struct Toy {
    std::vector<std::string> files;
    std::string out;
    bool force = false;
    Grammar grammar;

    // The callbacks capture this, so a Toy must stay where it was built for as long as its grammar
    // is used.
    Toy() {
        GrammarParam copy;
        copy.kind = GrammarParam::Kind::Command;
        copy.names = {"copy"};
        GrammarParam file;
        file.kind = GrammarParam::Kind::Value;
        file.label = "file";
        file.valueKind = ValueKind::Text;
        file.repeatable = true;
        file.noLeadingDash = true;
        file.description = "Files to copy.";
        file.onValue = [this](const std::string& v) { files.push_back(v); };
        GrammarParam output;
        output.names = {"-o", "--output"};
        output.label = "out";
        output.valueKind = ValueKind::Text;
        output.reportsMissing = true;
        output.description = std::string(30, 'x') + " " + std::string(100, 'y') + " tail words";
        output.onValue = [this](const std::string& v) { out = v; };
        GrammarParam flag;
        flag.names = {"-f"};
        flag.onMatch = [this]() { force = true; };
        GrammarParam stop;
        stop.kind = GrammarParam::Kind::Command;
        stop.names = {"stop"};
        grammar.program = "toy";
        // The label "toy copy" reappears as the group heading in the documentation output, while
        // the stop alternative produces no documentation lines.
        grammar.alternatives = {{"toy copy", {copy, file, output, flag}, true}, {"", {stop}, false}};
    }
};

TEST(Grammar, ParsingFollowsBlockingAndRepetition) {
    {
        Toy toy;
        // Once the first file is given, options may be mixed with further files, which the
        // repeatable value keeps collecting in order.
        ParseOutcome o = parseArguments(toy.grammar, {"copy", "a", "-f", "b", "-o", "c", "d"});
        EXPECT_TRUE(o.ok());
        EXPECT_EQ(o.alternative, 0);
        EXPECT_EQ(toy.files, (std::vector<std::string>{"a", "b", "d"}));
        EXPECT_EQ(toy.out, "c");
        EXPECT_TRUE(toy.force);
    }
    {
        // Before the required value has an argument, the options are blocked.
        Toy toy;
        ParseOutcome o = parseArguments(toy.grammar, {"copy", "-f", "a"});
        EXPECT_FALSE(o.ok());
        EXPECT_EQ(o.unknownArguments, (std::vector<std::string>{"-f"}));
        EXPECT_FALSE(toy.force);
    }
    {
        Toy toy;
        // -o with nothing after it sets missingValue, and because the option reports missing
        // values, it also adds the message.
        ParseOutcome o = parseArguments(toy.grammar, {"copy", "a", "-o"});
        EXPECT_FALSE(o.ok());
        EXPECT_TRUE(o.missingValue);
        EXPECT_EQ(o.messages, (std::vector<std::string>{"Missing argument."}));
    }
    {
        Toy toy;
        // Words that match no alternative are all collected as unknown commands, while stop still
        // selects alternative 1.
        ParseOutcome o = parseArguments(toy.grammar, {"x", "y", "stop", "z"});
        EXPECT_FALSE(o.ok());
        EXPECT_EQ(o.alternative, 1);
        EXPECT_EQ(o.unknownCommands, (std::vector<std::string>{"x", "y", "z"}));
    }
    {
        Toy toy;
        // An empty command line matches no command and is reported as missing a required
        // parameter.
        ParseOutcome o = parseArguments(toy.grammar, {});
        EXPECT_FALSE(o.ok());
        EXPECT_TRUE(o.missingRequired);
    }
}

TEST(Grammar, LayoutKeepsColumns) {
    Toy toy;
    GrammarLayout layout;
    layout.lastColumn = 40;
    EXPECT_EQ(usageLines(toy.grammar, layout),
              "   toy copy <file>...\n"
              "      [-o|--output <out>] [-f]\n"
              "   toy stop");
    // The over-long word stands alone; the rest is filled up to column 40.
    EXPECT_EQ(documentation(toy.grammar, layout),
              "   toy copy\n"
              "   <file>...\n"
              "          Files to copy.\n"
              "   -o, --output <out>\n"
              "          xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
              "          " +
                  std::string(100, 'y') +
                  "\n"
                  "          tail words");
}

}  // namespace
