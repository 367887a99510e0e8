// Config::parse: the program's command-line grammar as one table, the help and
// version texts, and the checks the grammar alone cannot make.
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/config/command_line.h"
#include "app/config/config.h"
#include "app/config/grammar.h"
#include "support/text.h"

namespace {

// Printed last on every rejected parse, after any missing-argument lines and unknown-word lines.
const char* const kParseError = "Error parsing command line. Run \"vistrel help\" for help.";

// User output goes straight to standard output, one flushed line at a time.
void printLine(const std::string& text) {
    // Writes the exact byte count and flushes after each line, so each message is out before the
    // program goes on or ends.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The lambda keeps a reference to the mode field, so the Config must outlive the grammar; in
// Config::parse both live only for the call. Example: parsing "list" runs this handler and mode
// becomes List.
GrammarParam commandWord(const char* word, Config::Mode& mode, Config::Mode value) {
    GrammarParam param;
    param.kind = GrammarParam::Kind::Command;
    param.names = {word};
    param.onMatch = [&mode, value]() { mode = value; };
    return param;
}

// A required positional value that refuses arguments with a leading dash.
GrammarParam plainValue(const char* label, const char* description,
                        std::function<void(const std::string&)> onValue, bool repeatable = false) {
    // Because noLeadingDash is set, an argument such as "-t" is never taken as this value and is
    // left to the options or the unknown list. With repeatable set, upload's input collects every
    // further plain argument.
    GrammarParam param;
    param.kind = GrammarParam::Kind::Value;
    param.label = label;
    param.valueKind = ValueKind::Text;
    param.noLeadingDash = true;
    param.repeatable = repeatable;
    param.description = description;
    param.onValue = std::move(onValue);
    return param;
}

// The whole grammar. Descriptions with a default in them are formatted from the
// configuration's values at this moment, which are the defaults when the
// configuration has just been constructed.
Grammar buildGrammar(Config& c) {
    using K = ValueKind;
    Grammar grammar;
    grammar.program = "vistrel";

    // No description, so it is left out of the documentation. "-v" alone sets 1 through onMatch;
    // "-v 3" runs onMatch and then onValue, ending at 3; "-v x" leaves 1 and hands "x" back to the
    // group as the next argument.
    GrammarParam verbose;
    verbose.names = {"-v", "--verbose"};
    verbose.valueKind = K::Integer;
    verbose.valueOptional = true;
    verbose.label = "level";
    verbose.onMatch = [&c]() { c.verbose = 1; };
    verbose.onValue = intoInteger(c.verbose);

    // A plain flag. "-d" also names --description in the upload options; the two never clash
    // because each group is parsed on its own.
    GrammarParam descending;
    descending.names = {"-d", "--descending"};
    descending.description = "Sort in descending order (default: false)";
    descending.onMatch = [&c]() { c.descending = true; };

    // The input value blocks the options after it until it has an argument: in "upload -t T a.las"
    // the "-t" is not yet eligible and becomes an unknown argument, while "T" is taken as an
    // input.
    std::vector<GrammarParam> upload = {
        commandWord("upload", c.mode, Config::Upload),
        plainValue(
            "input",
            "One or more input .las, .laz, .e57 or .ply files. Multiple files will be combined into a "
            "single point cloud; they are assumed to be in the same cartesian coordinate system.",
            [&c](const std::string& value) { c.inputs.push_back(value); }, true)};
    // Passing true puts --region among the options; verbose is copied in last, after --work-dir.
    for (GrammarParam& param : uploadOptions(c, true)) upload.push_back(std::move(param));
    upload.push_back(verbose);

    // Each entry is a documentation heading, the group's parameters and whether unmatched
    // arguments count as unknown arguments. The last three have no heading, so only their usage
    // lines appear in the help, and stray words after them count as unknown commands.
    grammar.alternatives = {
        {"vistrel register",
         {commandWord("register", c.mode, Config::Register),
          plainValue("username", "New user login name.", intoText(c.username))},
         true},
        {"vistrel login",
         {commandWord("login", c.mode, Config::Login),
          plainValue("username-or-email", "User login name or e-mail address.", intoText(c.username)),
          option({"-p", "--password"}, K::Text, "secret",
                 "User password. Prompt on the console if not present (recommended).", intoText(c.password),
                 false)},
         true},
        {"vistrel upload", upload, true},
        {"vistrel list",
         {commandWord("list", c.mode, Config::List),
          option({"-s", "--sort-by"}, K::Text, "date | title | size | views | traffic",
                 "Select field to sort datasets by. (default: date)", intoText(c.sortBy), true),
          descending},
         true},
        {"vistrel set-thumbnail",
         {commandWord("set-thumbnail", c.mode, Config::SetThumbnail),
          plainValue("dataset", "Dataset (URL or short ID) for which to set thumbnail", intoText(c.dataset))},
         true},
        {"vistrel delete",
         {commandWord("delete", c.mode, Config::Delete),
          plainValue("dataset", "Dataset to delete (URL or short ID)", intoText(c.dataset))},
         true},
        {"", {commandWord("logout", c.mode, Config::Logout)}, false},
        {"", {commandWord("help", c.mode, Config::Help)}, false},
        {"", {commandWord("version", c.mode, Config::Version)}, false},
    };
    return grammar;
}

// Uses the default layout; the trailing blank lines are added here because neither the usage lines
// nor the documentation end with a newline.
void printHelp(const Grammar& grammar) {
    GrammarLayout layout;
    std::string text = std::string(kVersionString) + "\n";
    text += "\nUsage:\n";
    text += usageLines(grammar, layout);
    text += "\n\nOptions:\n";
    text += documentation(grammar, layout);
    text += "\n\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}


}  // namespace

// Each option comes from option() with reportsMissing true, so a flag such as "--title" at the end
// of the line also prints "Missing argument.".
std::vector<GrammarParam> uploadOptions(Config& c, bool withRegion) {
    using K = ValueKind;
    std::vector<GrammarParam> options = {
        option({"-t", "--title"}, K::Text, "text",
               "Dataset title, used for web headings and social media links.", intoText(c.title)),
        option({"-d", "--description"}, K::Text, "text",
               "Short description, appears in social links and in the viewer info-box.",
               intoText(c.description)),
        option({"-a", "--attribution"}, K::Text, "text", "Source, copyright, or other legal information.",
               intoText(c.attribution)),
        option({"-q", "--quality"}, K::Text, "low | medium | high",
               "Coordinate and color precision. (default: medium)", intoText(c.quality)),
        option({"-cm", "--color-mode"}, K::Text, "low-byte | high-byte | auto | stretch | disable",
               "Color value mode: use low byte, use high byte, auto-select byte, histogram stretch, disable "
               "(drop) point color. (default: auto)",
               intoText(c.colorMode)),
        option({"-im", "--intensity-mode"}, K::Text,
               "low-byte | high-byte | auto | stretch | equalize | disable",
               "Intensity value mode: use low byte, use high byte, auto-select byte, histogram stretch, "
               "histogram equalization, disable intensity. (default: equalize)",
               intoText(c.intensityMode)),
        option({"-clm", "--class-mode"}, K::Text, "auto | disable",
               "Classification value mode: automatic, disable. (default: auto)", intoText(c.classMode), true),
        option({"-pc", "--percentile"}, K::Number, "number",
               format("Upper percentile of values to drop in 'stretch' mode. (default: %.1f)", c.percentile),
               intoNumber(c.percentile)),
        option({"-ts", "--tile-size"}, K::Integer, "256 | 512",
               "Tile size in points per side. The default of 512 is suitable for desktops, 256 causes more "
               "requests but may be more efficient for mobile viewing.",
               intoInteger(c.tileSize)),
        option(
            {"-bs", "--block-size"}, K::Number, "number",
            format("Maximum number of points in a tile block, in millions. Larger values reduce the number "
                   "of files to be uploaded. (default: %.1f)",
                   c.blockSize),
            intoNumber(c.blockSize)),
        option({"-mm", "--max-mem"}, K::Number, "number",
               format("Maximum RAM to use, in GB. (default: %.1f)", c.maxMem), intoNumber(c.maxMem)),
        option({"-wd", "--work-dir"}, K::Text, "path",
               format("Directory to store temporary files. (default: %s)", c.workDir.c_str()),
               intoText(c.workDir))};
    // Index 4 is the position after --quality, so --region becomes the fifth option in both the
    // usage line and the documentation.
    if (withRegion)  // after the title, description, attribution and quality
        options.insert(options.begin() + 4, option({"-r", "--region"}, K::Text, "us | eu | auto",
                                                   "Choose storage region: US, EU, or auto-select (default).",
                                                   intoText(c.region)));
    return options;
}

// Values that would make an upload meaningless or never finish. Returns the
// message for the first one found, empty when all are usable.
std::string checkUploadNumbers(const Config& c) {
    // The block size becomes a 32-bit point count and the memory limit a
    // 64-bit byte count: larger values cannot be represented.
    if (!(c.blockSize > 0 && c.blockSize <= kMaxBlockSize))
        return "'--block-size' must be greater than 0 and at most 2147.";
    // Each test is a negated range, so a NaN would fail it as well. Example: --max-mem 0 or
    // 2000000 is refused, 1048576 is accepted.
    if (!(c.maxMem > 0 && c.maxMem <= kMaxMemoryGb))
        return "'--max-mem' must be greater than 0 and at most 1048576.";
    // Both ends are accepted: 0 and 100 pass, 100.5 is refused.
    if (!(c.percentile >= 0 && c.percentile <= 100)) return "'--percentile' must be between 0 and 100.";
    // parseInteger accepts a sign, so "-v -1" reaches this check.
    if (c.verbose < 0) return "'--verbose' must be 0 or greater.";
    return std::string();
}

bool Config::parse(int argc, char** argv) {
    // The grammar's handlers write straight into this object, and its descriptions read the
    // current field values as defaults.
    Grammar grammar = buildGrammar(*this);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    ParseOutcome outcome = parseArguments(grammar, args);
    // Missing-argument lines come first, before the unknown-word lines and the closing error line.
    for (const std::string& message : outcome.messages) printLine(message);
    if (!outcome.ok()) {
        // Only the first unknown word of each list is named; both lines may print.
        if (!outcome.unknownCommands.empty())
            printLine("'" + outcome.unknownCommands.front() + "' is not a valid command.");
        if (!outcome.unknownArguments.empty())
            printLine("'" + outcome.unknownArguments.front() + "' is not a valid argument.");
        printLine(kParseError);
        return false;
    }

    // Checked after the outcome, so "help extra" is rejected because "extra" is an unknown
    // command.
    if (mode == Help) {
        printHelp(grammar);
        return false;
    }
    if (mode == Version) {
        printLine(kVersionString);
        return false;
    }
    if (mode == Upload) {
        // The title is checked before any other upload value, so its absence is reported first.
        if (title.empty()) {
            printLine(
                "Please provide a '--title' and consider also specifying the '--description' and "
                "'--attribution' "
                "parameters.");
            return false;
        }
        // The numbers are discarded: each call only validates the name, and an unknown one ends
        // the process fatally instead of returning false.
        parseAttributeMode(colorMode);
        parseAttributeMode(intensityMode);
        parseAttributeMode(classMode);
        // The grammar accepts any text for --region, so the allowed names are enforced here.
        if (region != "auto" && region != "us" && region != "eu") {
            printLine("'--region' must be one of: {us, eu, auto}");
            return false;
        }
        std::string refusal = checkUploadNumbers(*this);
        if (!refusal.empty()) {
            printLine(refusal);
            return false;
        }
    }
    // The same holds for --sort-by: any text parses, and only these five names pass.
    if (mode == List && sortBy != "date" && sortBy != "title" && sortBy != "size" && sortBy != "views" &&
        sortBy != "traffic") {
        printLine(sortBy + ": unknown sort field. Please see \"vistrel help\" for valid options.");
        return false;
    }
    if (mode == SetThumbnail || mode == Delete) {
        // Keeps the text after the last slash, so "host/d/abc123" becomes "abc123"; a value ending
        // in a slash becomes empty.
        size_t slash = dataset.rfind('/');
        if (slash != std::string::npos) dataset = dataset.substr(slash + 1);
    }

    // Rebuilt only on success, with argv[0] included and each argument quoted and followed by a
    // blank, e.g. "vistrel" "list" with a trailing space.
    commandLine.clear();
    for (int i = 0; i < argc; ++i) commandLine += format("\"%s\" ", argv[i]);
    return true;
}
