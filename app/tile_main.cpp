// vistrel-tile: the upload command's processing into a local directory.
//
//   vistrel-tile [options] -o DIR input...
//
// Takes the upload command's processing options with the same defaults,
// value checks and messages, runs the same pipeline with DIR as the dataset
// directory and a locally made dataset identifier, and leaves the tile block
// and index files, meta.json, thumbnail.jpg and the run's log in DIR.
// Status 0 after a finished run or the help text, 1 for a rejected command
// line or any fatal error.
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/config/command_line.h"
#include "app/config/config.h"
#include "app/config/grammar.h"
#include "support/text.h"
#include "upload/local_dataset.h"

namespace {

const char* const kParseError = "Error parsing command line. Run \"vistrel-tile --help\" for help.";

void printLine(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// One group: a hidden command word (the parser's entry), the output
// directory, the upload command's processing options and, last so that
// options may come before and after them, the inputs. Defaults in
// descriptions come from the freshly constructed configuration.
Grammar buildGrammar(Config& c, std::string& output, bool& help) {
    using K = ValueKind;
    GrammarParam command;
    command.kind = GrammarParam::Kind::Command;
    command.names = {"vistrel-tile"};

    GrammarParam inputs;
    inputs.kind = GrammarParam::Kind::Value;
    inputs.label = "input";
    inputs.valueKind = K::Text;
    inputs.noLeadingDash = true;
    inputs.repeatable = true;
    inputs.description =
        "One or more input .las, .laz or .ply files. Multiple files will be combined into a single point cloud; "
        "they are assumed to be in the same cartesian coordinate system.";
    inputs.onValue = [&c](const std::string& value) { c.inputs.push_back(value); };

    GrammarParam verbose;
    verbose.names = {"-v", "--verbose"};
    verbose.valueKind = K::Integer;
    verbose.valueOptional = true;
    verbose.label = "level";
    verbose.description = "More detail on the console; a level adds more. (default: 0)";
    verbose.onMatch = [&c]() { c.verbose = 1; };
    verbose.onValue = intoInteger(c.verbose);

    GrammarParam helpFlag;
    helpFlag.names = {"-h", "--help"};
    helpFlag.description = "Print this help text.";
    helpFlag.onMatch = [&help]() { help = true; };

    std::vector<GrammarParam> params = {command, option({"-o", "--output"}, K::Text, "dir",
                                                        "Directory that receives the dataset; it must not "
                                                        "exist or be empty. (default: the work directory "
                                                        "followed by /vistrel/ and the dataset's identifier)",
                                                        intoText(output))};
    for (GrammarParam& param : uploadOptions(c, false)) params.push_back(std::move(param));
    // Here the work directory also places the dataset when no --output is given.
    params.back().description = format(
        "Work directory: without --output, the dataset goes to its subdirectory vistrel/ under the dataset's "
        "identifier. (default: %s)",
        c.workDir.c_str());
    params.push_back(verbose);
    params.push_back(helpFlag);
    params.push_back(inputs);

    Grammar grammar;
    grammar.program = "vistrel-tile";
    grammar.alternatives = {{"vistrel-tile", std::move(params), true}};
    return grammar;
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    config.mode = Config::Upload;
    std::string output;
    bool help = false;
    const Grammar grammar = buildGrammar(config, output, help);

    std::vector<std::string> args{"vistrel-tile"};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const ParseOutcome outcome = parseArguments(grammar, args);
    if (help) {
        std::string text = std::string(kVersionString) + "\n\nUsage:\n   vistrel-tile [options] -o DIR input...\n\nOptions:\n";
        text += documentation(grammar, GrammarLayout{});
        text += "\n\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    for (const std::string& message : outcome.messages) printLine(message);
    if (!outcome.ok()) {
        if (!outcome.unknownArguments.empty())
            printLine("'" + outcome.unknownArguments.front() + "' is not a valid argument.");
        printLine(kParseError);
        return 1;
    }
    parseAttributeMode(config.colorMode);
    parseAttributeMode(config.intensityMode);
    parseAttributeMode(config.classMode);
    const std::string refusal = checkUploadNumbers(config);
    if (!refusal.empty()) {
        printLine(refusal);
        return 1;
    }
    config.commandLine.clear();
    for (int i = 0; i < argc; ++i) config.commandLine += format("\"%s\" ", argv[i]);
    return tileToDirectory(config, output);
}
