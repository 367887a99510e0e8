/*
 * Parses command-line arguments against a table of command groups and renders the same table as
 * usage lines and documentation. parseArguments finds the first argument naming a group's command
 * word, then parseGroup walks the rest: each argument is tried as an eligible unused option, then
 * as a positional value, otherwise it lands in an unknown list. Handlers run as soon as a
 * parameter matches, so the caller's state fills in during the parse and the outcome only records
 * what went wrong. parseNumber and parseInteger both decide whether an argument fits and store it.
 */
#include "app/config/grammar.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty arguments never fit. Numeric kinds are parsed into a throwaway, so "512" fits Integer
// while "5.0" and "1e3" do not; a parameter of kind None takes no value.
bool acceptsValue(const GrammarParam& param, const std::string& arg) {
    if (arg.empty()) return false;
    if (param.noLeadingDash && arg[0] == '-') return false;
    switch (param.valueKind) {
        case ValueKind::Number: {
            double unused;
            return parseNumber(arg, &unused);
        }
        case ValueKind::Integer: {
            int32_t unused;
            return parseInteger(arg, &unused);
        }
        case ValueKind::Text:
            return true;
        case ValueKind::None:
            break;
    }
    return false;
}

bool hasName(const GrammarParam& param, const std::string& arg) {
    for (const std::string& name : param.names)
        if (name == arg) return true;
    return false;
}

// One past the last parameter that may match now: parameters after a required
// positional value that has no argument yet are blocked.
size_t eligibleEnd(const CommandGroup& group, const std::vector<int>& counts) {
    // Index 0, the command word, is skipped. With params [upload, input, -t]: before any input
    // counts[1] is 0 and the result is 2, so only the input may match; after one input it is 3.
    for (size_t k = 1; k < group.params.size(); ++k)
        if (group.params[k].kind == GrammarParam::Kind::Value && counts[k] == 0) return k + 1;
    return group.params.size();
}

void parseGroup(const CommandGroup& group, const std::vector<std::string>& args, size_t i,
                ParseOutcome& outcome) {
    std::vector<int> counts(group.params.size(), 0);
    // Marking the command word as used keeps it out of every later match; all loops start at 1.
    counts[0] = 1;
    std::vector<std::string>& unknown =
        group.collectsUnknown ? outcome.unknownArguments : outcome.unknownCommands;
    while (i < args.size()) {
        const std::string& arg = args[i];
        size_t end = eligibleEnd(group, counts);

        // Options are tried before values, so a word naming an eligible unused option is never
        // taken as a positional text value.
        size_t option = 0;
        for (size_t k = 1; k < end && option == 0; ++k)
            if (group.params[k].kind == GrammarParam::Kind::Option && counts[k] == 0 &&
                hasName(group.params[k], arg))
                option = k;
        if (option != 0) {
            const GrammarParam& param = group.params[option];
            ++counts[option];
            ++i;
            // onMatch runs before the value is read, so a handler such as verbose's sets its flag
            // value first and onValue may overwrite it.
            if (param.onMatch) param.onMatch();
            if (param.valueKind == ValueKind::None) continue;
            // A value that does not fit is not consumed: in "-ts big" the option lacks its value
            // and "big" is tried again as an ordinary argument. Options built by option() do not
            // refuse a leading dash, so "--title -x" takes "-x" as the title.
            if (i < args.size() && acceptsValue(param, args[i])) {
                if (param.onValue) param.onValue(args[i]);
                ++i;
            } else if (!param.valueOptional) {
                outcome.missingValue = true;
                if (param.reportsMissing) outcome.messages.push_back("Missing argument.");
            }
            continue;
        }

        size_t value = 0;
        // Values are tried in table order and the first that accepts wins; a repeatable value
        // keeps winning after its first argument.
        for (size_t k = 1; k < end && value == 0; ++k) {
            const GrammarParam& param = group.params[k];
            if (param.kind == GrammarParam::Kind::Value && (counts[k] == 0 || param.repeatable) &&
                acceptsValue(param, arg))
                value = k;
        }
        if (value != 0) {
            ++counts[value];
            if (group.params[value].onValue) group.params[value].onValue(arg);
            ++i;
            continue;
        }

        // Parsing goes on after an unknown word so every stray argument is collected.
        unknown.push_back(arg);
        ++i;
    }
    // Checked once at the end: any positional value still at 0, such as upload with no input file,
    // sets missingRequired.
    for (size_t k = 1; k < group.params.size(); ++k)
        if (group.params[k].kind == GrammarParam::Kind::Value && counts[k] == 0)
            outcome.missingRequired = true;
}

std::string joinNames(const GrammarParam& param, const char* separator, size_t limit) {
    std::string text;
    for (size_t k = 0; k < param.names.size() && k < limit; ++k) {
        if (k) text += separator;
        text += param.names[k];
    }
    return text;
}

// Examples: the optional verbose value gives "[<level>]", upload's repeatable input gives
// "<input>...".
std::string valueText(const GrammarParam& param) {
    // Built by appending only: GCC 12 warns falsely about "x" + std::string&&.
    std::string text;
    if (param.valueOptional) text += '[';
    text += '<';
    text += param.label;
    text += '>';
    if (param.repeatable) text += "...";
    if (param.valueOptional) text += ']';
    return text;
}

// An option renders as "[-q|--quality <low | medium | high>]"; a flag such as --descending as
// "[-d|--descending]".
std::string usageToken(const GrammarParam& param, const GrammarLayout& layout) {
    switch (param.kind) {
        case GrammarParam::Kind::Command:
            return param.names.empty() ? std::string() : param.names[0];
        case GrammarParam::Kind::Value:
            return valueText(param);
        case GrammarParam::Kind::Option: {
            std::string text = "[";
            text += joinNames(param, "|", static_cast<size_t>(layout.maxFlagsInUsage));
            if (param.valueKind != ValueKind::None) {
                text += ' ';
                text += valueText(param);
            }
            text += ']';
            return text;
        }
    }
    return std::string();
}

// Greedy word wrap of `text` into lines that start at `column` and end by
// `lastColumn`; a word longer than the room gets a line of its own.
void appendWrapped(std::string& out, const std::string& text, int column, int lastColumn) {
    // room never drops below 1, so a column at or past lastColumn still yields one word per line.
    // With the default layout descriptions start at 10 and get 77 characters.
    const size_t room = lastColumn > column ? static_cast<size_t>(lastColumn - column) : 1;
    const std::string margin(static_cast<size_t>(column), ' ');
    std::string line;
    size_t pos = 0;
    auto flush = [&]() {
        if (!out.empty()) out += '\n';
        out += margin + line;
        line.clear();
    };
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        size_t stop = text.find(' ', start);
        if (stop == std::string::npos) stop = text.size();
        std::string word = text.substr(start, stop - start);
        // The !line.empty() test lets an over-long word start an empty line instead of flushing an
        // empty one.
        if (!line.empty() && line.size() + 1 + word.size() > room) flush();
        if (!line.empty()) line += ' ';
        line += word;
        pos = stop;
    }
    if (!line.empty()) flush();
}

}  // namespace

// The shape is checked by hand before strtod because strtod would also accept exponents, hex,
// "inf" or leading blanks; here "1e3" stops at the "e", and "." or "+" have no digits, so all are
// refused.
bool parseNumber(const std::string& text, double* value) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0 || i != text.size()) return false;
    double parsed = std::strtod(text.c_str(), nullptr);
    // Catches overflow: a string of several hundred digits passes the shape check but parses to
    // infinity.
    if (!std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

bool parseInteger(const std::string& text, int32_t* value) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (!isDigit(text[i])) return false;
    // errno is cleared first because strtoll only sets it on failure; "3000000000" parses but
    // exceeds INT32_MAX and is refused.
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

ParseOutcome parseArguments(const Grammar& grammar, const std::vector<std::string>& args) {
    ParseOutcome outcome;
    size_t i = 0;
    // The loop's increment also steps past the matching command word before the condition ends the
    // loop, so parseGroup starts at the argument after it. Each word skipped before a command is
    // recorded as an unknown command.
    for (; i < args.size() && outcome.alternative < 0; ++i) {
        for (size_t g = 0; g < grammar.alternatives.size(); ++g) {
            const CommandGroup& group = grammar.alternatives[g];
            if (!group.params.empty() && hasName(group.params[0], args[i])) {
                outcome.alternative = static_cast<int>(g);
                break;
            }
        }
        if (outcome.alternative < 0) outcome.unknownCommands.push_back(args[i]);
    }
    // No command word at all, including an empty argument list, is reported as a missing
    // requirement.
    if (outcome.alternative < 0) {
        outcome.missingRequired = true;
        return outcome;
    }
    const CommandGroup& group = grammar.alternatives[static_cast<size_t>(outcome.alternative)];
    // The command's handler runs only once its group is chosen, before any of the group's other
    // handlers.
    if (group.params[0].onMatch) group.params[0].onMatch();
    parseGroup(group, args, i, outcome);
    return outcome;
}

// With the default layout each line starts at column 3; wrapped lines start at 6, and the later
// pieces of a token too long for any line start at 9.
std::string usageLines(const Grammar& grammar, const GrammarLayout& layout) {
    std::string out;
    const size_t last = static_cast<size_t>(layout.lastColumn);
    const std::string continued(static_cast<size_t>(layout.firstColumn + layout.indent), ' ');
    const std::string deeper(static_cast<size_t>(layout.firstColumn + 2 * layout.indent), ' ');
    for (const CommandGroup& group : grammar.alternatives) {
        if (!out.empty()) out += '\n';
        std::string line = std::string(static_cast<size_t>(layout.firstColumn), ' ') + grammar.program;
        bool fresh = false;  // the line holds only its margin
        auto newLine = [&](const std::string& margin) {
            out += line;
            out += '\n';
            line = margin;
            fresh = true;
        };
        // Appends a piece after a blank, or on a new line starting at `margin`
        // when it would run past the last column.
        auto place = [&](const std::string& piece, const std::string& margin) {
            // A fresh line takes the piece without a width check, which is what lets an over-long
            // word sit alone.
            if (!fresh && line.size() + 1 + piece.size() > last) newLine(margin);
            if (!fresh) line += ' ';
            line += piece;
            fresh = false;
        };
        for (const GrammarParam& param : group.params) {
            std::string token = usageToken(param, layout);
            if (continued.size() + token.size() <= last) {
                place(token, continued);
                continue;
            }
            // Longer than any line: break it at its blanks, the rest further in;
            // the next parameter starts a line of its own.
            size_t pos = 0;
            while (pos < token.size()) {
                size_t stop = token.find(' ', pos);
                if (stop == std::string::npos) stop = token.size();
                place(token.substr(pos, stop - pos), pos == 0 ? continued : deeper);
                pos = stop + 1;
            }
            newLine(continued);
        }
        // When the group ended on a forced new line, the margin-only line is dropped and the
        // newline just written is removed.
        if (!fresh)
            out += line;
        else
            out.pop_back();
    }
    return out;
}

// Groups or parameters without a description are skipped, which leaves out logout, help, version,
// the command words and verbose. Each parameter gets a names line at firstColumn, e.g. "-q,
// --quality <low | medium | high>", then its description wrapped from docColumn.
std::string documentation(const Grammar& grammar, const GrammarLayout& layout) {
    std::string out;
    const std::string first(static_cast<size_t>(layout.firstColumn), ' ');
    for (const CommandGroup& group : grammar.alternatives) {
        if (group.description.empty()) continue;
        std::string block = first + group.description;
        for (const GrammarParam& param : group.params) {
            if (param.description.empty()) continue;
            std::string names;
            if (param.kind == GrammarParam::Kind::Value) {
                names = valueText(param);
            } else {
                names = joinNames(param, ", ", param.names.size());
                if (param.valueKind != ValueKind::None) {
                    names += ' ';
                    names += valueText(param);
                }
            }
            block += '\n' + first + names + '\n';
            std::string described;
            appendWrapped(described, param.description, layout.docColumn, layout.lastColumn);
            block += described;
        }
        if (!out.empty()) out += "\n\n";
        out += block;
    }
    return out;
}

// The returned handlers hold a reference to target, which must outlive them.
std::function<void(const std::string&)> intoText(std::string& target) {
    return [&target](const std::string& value) { target = value; };
}

// parseNumber's result is ignored; parseGroup calls onValue only after acceptsValue has run the
// same check, so the parse succeeds there.
std::function<void(const std::string&)> intoNumber(double& target) {
    return [&target](const std::string& value) { parseNumber(value, &target); };
}

std::function<void(const std::string&)> intoInteger(int32_t& target) {
    return [&target](const std::string& value) { parseInteger(value, &target); };
}

// noLeadingDash stays false, so option values may start with a dash, as a negative number such as
// "-5" needs.
GrammarParam option(std::vector<std::string> names, ValueKind kind, const char* label, std::string description,
                    std::function<void(const std::string&)> onValue, bool reportsMissing) {
    GrammarParam param;
    param.kind = GrammarParam::Kind::Option;
    param.names = std::move(names);
    param.valueKind = kind;
    param.label = label;
    param.description = std::move(description);
    param.onValue = std::move(onValue);
    param.reportsMissing = reportsMissing;
    return param;
}
