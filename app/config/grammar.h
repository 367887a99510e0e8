// A small table-driven command-line grammar. One table describes the program's
// commands and their parameters; the same table drives parsing, the usage
// lines and the parameter documentation of the help text.
//
// Model. The command line is one of several alternatives, each a command group
// that starts with its command word. Parsing starts at the first argument after
// the program name. Top-level arguments before a command word, and arguments
// after the command of a group without its own catch-all, are "unknown
// commands"; arguments inside a group with a catch-all that fit none of its
// parameters are "unknown arguments".
//
// Inside a group:
// - a positional value is required and blocking: the parameters listed after
//   it can only match once it has taken an argument (so options follow the
//   required values). A repeatable value keeps taking arguments wherever they
//   appear. A value restricted to arguments without a leading dash leaves such
//   an argument to the catch-all.
// - an option matches one of its names exactly and at most once; a second
//   occurrence is an unknown argument. An option with a value takes the next
//   argument when it fits the value kind; otherwise the option lacks its value
//   (a parse error, reported as "Missing argument." when the option asks for
//   it), unless the value is optional.
// - every value takes only non-empty arguments; number values take integers
//   and decimals ("12", "-3", "0.5", ".5", "5."), integer values take integers
//   that fit 32 bits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class ValueKind { None, Text, Number, Integer };

struct GrammarParam {
    enum class Kind { Command, Value, Option };
    Kind kind = Kind::Option;
    // Command: the command word. Option: its flags, short first.
    std::vector<std::string> names;
    // Label of the value ("username", "low | medium | high"); empty for flags.
    std::string label;
    // Kind of the value an option takes (None: a plain flag); Text for positional values.
    ValueKind valueKind = ValueKind::None;
    bool valueOptional = false;   // option: its value may be left out
    bool repeatable = false;      // positional value: takes one or more arguments
    bool noLeadingDash = false;   // positional value: refuses arguments starting with "-"
    bool reportsMissing = false;  // option: prints "Missing argument." when its value is absent
    // Shown in the documentation; a parameter without one is not documented.
    std::string description;
    // Called when a command word or option matches.
    std::function<void()> onMatch;
    // Called with each accepted value (already checked against valueKind).
    std::function<void(const std::string&)> onValue;
};

struct CommandGroup {
    // Heading of the group's block in the documentation; empty: not documented.
    std::string description;
    // The command word first, then the group's values and options in order.
    std::vector<GrammarParam> params;
    // True when the group collects unmatched arguments as unknown arguments.
    bool collectsUnknown = false;
};

struct Grammar {
    std::string program;  // prefix of every usage line
    std::vector<CommandGroup> alternatives;
};

// Column settings of the usage lines and the documentation. Columns count from
// 0; no line runs past lastColumn characters unless a single word is longer.
struct GrammarLayout {
    int firstColumn = 3;      // where usage lines, headings and parameter names start
    int docColumn = 10;       // where parameter descriptions start
    int lastColumn = 87;      // longest line, in characters
    int indent = 3;           // extra indent of a wrapped usage line
    int maxFlagsInUsage = 8;  // flags of one option shown in a usage line
};

struct ParseOutcome {
    int alternative = -1;  // index of the group that matched, -1 when none did
    std::vector<std::string> unknownCommands;
    std::vector<std::string> unknownArguments;
    // Lines to show before the unknown-argument report ("Missing argument.").
    std::vector<std::string> messages;
    bool missingValue = false;     // an option lacked its required value
    bool missingRequired = false;  // no command matched, or a positional value got no argument
    bool ok() const {
        return alternative >= 0 && !missingValue && !missingRequired && unknownCommands.empty() &&
               unknownArguments.empty();
    }
};

// Parses the arguments (program name excluded) against the grammar, calling the
// parameters' handlers as they match. Prints nothing.
ParseOutcome parseArguments(const Grammar& grammar, const std::vector<std::string>& args);

// One usage line per alternative, each starting with the program name and
// wrapped to the layout; lines joined by "\n", no final newline.
std::string usageLines(const Grammar& grammar, const GrammarLayout& layout);

// Each documented group's heading followed by its documented parameters (names
// and value label, then the wrapped description); groups separated by a blank
// line; no final newline.
std::string documentation(const Grammar& grammar, const GrammarLayout& layout);

// The value matchers: true and the value when the whole text is a number
// (integer or decimal, finite) or a 32-bit integer.
bool parseNumber(const std::string& text, double* value);
bool parseInteger(const std::string& text, int32_t* value);

// Builders for grammar tables: value handlers that store into a field, and an
// option with a value (reportsMissing: "Missing argument." when it is absent).
std::function<void(const std::string&)> intoText(std::string& target);
std::function<void(const std::string&)> intoNumber(double& target);
std::function<void(const std::string&)> intoInteger(int32_t& target);
GrammarParam option(std::vector<std::string> names, ValueKind kind, const char* label, std::string description,
                    std::function<void(const std::string&)> onValue, bool reportsMissing = true);
