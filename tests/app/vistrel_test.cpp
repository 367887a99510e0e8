// Runs the built program and compares what it prints and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The last line that every command-line parse failure prints, after any specific messages.
const std::string kParseError = "Error parsing command line. Run \"vistrel help\" for help.\n";

// status is the exit code, or -1 when the shell could not be started or did not exit normally; out
// and err hold the captured stdout and stderr.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Wraps text in single quotes for the shell. Each embedded quote becomes '\'' (close the quoted
// part, add an escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Runs the program with a 10 s limit (status 124 when it had to be stopped).
// `environment` is prepended to the command, e.g. "TMPDIR=/x ".
ProgramRun runVistrel(const std::vector<std::string>& args, const std::string& environment = "") {
    // stderr goes to a fresh temporary file, because popen reads only stdout. The descriptor is
    // closed since the shell reopens the file by name, and if the file cannot be made the run
    // returns status -1 without starting the program.
    char errPath[] = "/tmp/vistrel_test_err_XXXXXX";
    int errFd = mkstemp(errPath);
    if (errFd < 0) return {};
    close(errFd);

    // timeout stops the program after 10 seconds and then exits with 124. VISTREL_BIN_DIR must be
    // defined when this file is compiled.
    std::string command =
        environment + "timeout 10 " + shellQuote(std::string(VISTREL_BIN_DIR) + "/bin/vistrel");
    for (const std::string& arg : args) {
        command += ' ';
        command += shellQuote(arg);
    }
    command += " 2>";
    command += shellQuote(errPath);
    // Standard input is /dev/null, so any read from it gets end of file at once instead of
    // waiting.
    command += " </dev/null";

    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
        // All of stdout has been read at this point; pclose then waits for the shell and returns
        // its raw wait status.
        int raw = pclose(pipe);
        // Only a normal exit yields a code, so death by a signal leaves -1.
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    // The error file is read even when popen failed, and it is removed afterwards.
    std::ifstream errFile(errPath);
    std::stringstream errText;
    errText << errFile.rdbuf();
    run.err = errText.str();
    unlink(errPath);
    return run;
}

// Brackets make empty arguments and embedded blanks visible in failure messages.
std::string describe(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += "[" + arg + "] ";
    return text;
}

// Each rejected command line must print exactly the expected stdout and exit with status 1. Checks
// made after parsing print their own message without the parse-error line.
TEST(Vistrel, RejectedCommandLinesPrintExactMessages) {
    const std::string title =
        "Please provide a '--title' and consider also specifying the '--description' and '--attribution' "
        "parameters.\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Cases run from parse failures, through checks made after parsing, to numeric range checks;
    // only the parse failures end in kParseError.
    const std::vector<Case> cases = {
        {{}, kParseError},
        {{"foo"}, "'foo' is not a valid command.\n" + kParseError},
        {{"Upload", "a.las"}, "'Upload' is not a valid command.\n" + kParseError},
        {{"logout", "now"}, "'now' is not a valid command.\n" + kParseError},
        {{"help", "me"}, "'me' is not a valid command.\n" + kParseError},
        {{"version", "-v"}, "'-v' is not a valid command.\n" + kParseError},
        // Both lists filled: the unknown command is reported first.
        {{"foo", "list", "-x"},
         "'foo' is not a valid command.\n'-x' is not a valid argument.\n" + kParseError},
        {{"upload", "a.las", "-t", "T", "--bogus"}, "'--bogus' is not a valid argument.\n" + kParseError},
        {{"upload", "a.las", "-t", "T", "-s", "x"}, "'-s' is not a valid argument.\n" + kParseError},
        {{"list", "-t"}, "'-t' is not a valid argument.\n" + kParseError},
        {{"list", "-d", "-d"}, "'-d' is not a valid argument.\n" + kParseError},
        {{"list", "extra"}, "'extra' is not a valid argument.\n" + kParseError},
        {{"register", "bob", "alice"}, "'alice' is not a valid argument.\n" + kParseError},
        // Required values refuse a leading dash; the argument is reported and the value is missing.
        {{"register", "-bob"}, "'-bob' is not a valid argument.\n" + kParseError},
        {{"set-thumbnail", "-abc"}, "'-abc' is not a valid argument.\n" + kParseError},
        {{"delete", "-"}, "'-' is not a valid argument.\n" + kParseError},
        // Options follow the required input files.
        {{"upload", "-t", "T", "a.las"}, "'-t' is not a valid argument.\n" + kParseError},
        // Missing required values.
        {{"upload"}, kParseError},
        {{"register"}, kParseError},
        {{"login"}, kParseError},
        {{"set-thumbnail"}, kParseError},
        {{"delete"}, kParseError},
        // Options without their value.
        {{"upload", "a.las", "-t"}, "Missing argument.\n" + kParseError},
        {{"upload", "a.las", "-t", "T", "--work-dir"}, "Missing argument.\n" + kParseError},
        {{"list", "-s"}, "Missing argument.\n" + kParseError},
        {{"list", "--sort-by"}, "Missing argument.\n" + kParseError},
        {{"login", "bob", "-p"}, kParseError},  // the password option does not report it
        {{"upload", "a.las", "-t", ""}, "Missing argument.\n'' is not a valid argument.\n" + kParseError},
        {{"upload", "a.las", "-t", "T", "-bs", "many"}, "Missing argument.\n" + kParseError},
        {{"upload", "a.las", "-t", "T", "-pc", "1e3"}, "Missing argument.\n" + kParseError},
        {{"upload", "a.las", "-t", "T", "-ts", "256.5"}, "Missing argument.\n" + kParseError},
        {{"upload", "a.las", "-t", "T", "-ts", "99999999999"}, "Missing argument.\n" + kParseError},
        // Checks after parsing.
        {{"upload", "a.las"}, title},
        {{"upload", "a.las", "-d", "only a description"}, title},
        {{"upload", "a.las", "-t", "T", "-r", "EU"}, "'--region' must be one of: {us, eu, auto}\n"},
        {{"upload", "a.las", "-t", "T", "--region", "asia"}, "'--region' must be one of: {us, eu, auto}\n"},
        {{"list", "-s", "Size"},
         "Size: unknown sort field. Please see \"vistrel help\" for valid options.\n"},
        {{"list", "--sort-by", "name", "-d"},
         "name: unknown sort field. Please see \"vistrel help\" for valid options.\n"},
        // Numbers that would make a run meaningless or endless.
        {{"upload", "a.las", "-t", "T", "-bs", "0"}, "'--block-size' must be greater than 0 and at most 2147.\n"},
        {{"upload", "a.las", "-t", "T", "--block-size", "-1.5"}, "'--block-size' must be greater than 0 and at most 2147.\n"},
        {{"upload", "a.las", "-t", "T", "-mm", "0.0"}, "'--max-mem' must be greater than 0 and at most 1048576.\n"},
        {{"upload", "a.las", "-t", "T", "-mm", "-4"}, "'--max-mem' must be greater than 0 and at most 1048576.\n"},
        {{"upload", "a.las", "-t", "T", "-bs", "2147.5"}, "'--block-size' must be greater than 0 and at most 2147.\n"},
        {{"upload", "a.las", "-t", "T", "-mm", "100000000000000000000000000000"}, "'--max-mem' must be greater than 0 and at most 1048576.\n"},
        {{"upload", "a.las", "-t", "T", "-pc", "100.5"}, "'--percentile' must be between 0 and 100.\n"},
        {{"upload", "a.las", "-t", "T", "-pc", "-0.1"}, "'--percentile' must be between 0 and 100.\n"},
        {{"upload", "a.las", "-t", "T", "-v", "-1"}, "'--verbose' must be 0 or greater.\n"},
    };
    for (const Case& c : cases) {
        // Each case runs the real program, so the status and output come from its main rather than
        // from Config::parse alone.
        ProgramRun run = runVistrel(c.args);
        EXPECT_EQ(run.out, c.out) << describe(c.args);
        EXPECT_EQ(run.status, 1) << describe(c.args);
    }
}

// An unknown attribute mode stops the program with status 1, nothing on stdout and the message on
// stderr. In the first case the invalid region EU is never reported, because the mode error ends
// the run first.
TEST(Vistrel, UnknownAttributeModeIsFatalBeforeTheRegionCheck) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
    };
    const std::vector<Case> cases = {
        {{"upload", "a.las", "-t", "T", "-cm", "weird", "-r", "EU"}, "weird"},
        {{"upload", "a.las", "-t", "T", "-im", "Equalize"}, "Equalize"},
        {{"upload", "a.las", "-t", "T", "--class-mode", "none"}, "none"},
    };
    for (const Case& c : cases) {
        ProgramRun run = runVistrel(c.args);
        EXPECT_EQ(run.status, 1) << describe(c.args);
        EXPECT_EQ(run.out, "") << describe(c.args);
        EXPECT_NE(run.err.find("Invalid attribute mode: " + c.name + "\n"), std::string::npos)
            << describe(c.args) << run.err;
    }
}

// version and help print their text yet still exit with 1; help ends with an empty line and writes
// nothing to stderr.
TEST(Vistrel, VersionAndHelpEndWithStatusOne) {
    ProgramRun version = runVistrel({"version"});
    EXPECT_EQ(version.out, "vistrel/1.0.1\n");
    EXPECT_EQ(version.status, 1);

    ProgramRun help = runVistrel({"help"});
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.out.rfind("vistrel/1.0.1\n\nUsage:\n   vistrel register <username>\n", 0), 0u) << help.out;
    EXPECT_EQ(help.out.substr(help.out.size() - 2), "\n\n");
    EXPECT_EQ(help.err, "");
}

TEST(Vistrel, HelpTextListsEveryGroupWithTheDefaults) {
    // mkdtemp fills in the XXXXXX part of dir, and the result serves both as TMPDIR and as the
    // expected default work directory in the help text. The directory is removed right after the
    // run, and only its path is used afterwards.
    char dir[] = "/tmp/vth-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ProgramRun help = runVistrel({"help"}, std::string("TMPDIR=") + dir + " ");
    rmdir(dir);
    const std::string& text = help.out;

    // Splits the help at the options heading: the usage lines come before it and the documented
    // parameters from it on.
    size_t options = text.find("\n\nOptions:\n");
    ASSERT_NE(options, std::string::npos) << text;
    std::string usage = text.substr(0, options);
    std::string documented = text.substr(options);

    // One usage line per alternative, in grammar order.
    size_t at = 0;
    // Each line is searched from where the previous one was found, so the lines must appear in
    // this order.
    for (const char* line :
         {"\n   vistrel register <username>",
          "\n   vistrel login <username-or-email> [-p|--password <secret>]",
          "\n   vistrel upload <input>... [-t|--title <text>]", "\n   vistrel list [-s|--sort-by ",
          "\n   vistrel set-thumbnail <dataset>\n", "\n   vistrel delete <dataset>\n",
          "\n   vistrel logout\n", "\n   vistrel help\n", "\n   vistrel version"}) {
        size_t found = usage.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << usage;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(usage.find("[-v|--verbose [<level>]]"), std::string::npos) << usage;

    // Group headings in order; only parameters with a description are documented.
    at = 0;
    for (const char* heading :
         {"\n   vistrel register\n", "\n   vistrel login\n", "\n   vistrel upload\n", "\n   vistrel list\n",
          "\n   vistrel set-thumbnail\n", "\n   vistrel delete\n"}) {
        size_t found = documented.find(heading, at);
        EXPECT_NE(found, std::string::npos) << heading << "\n" << documented;
        if (found != std::string::npos) at = found;
    }
    // Neither verbose nor logout appears in the documented part, while -d appears twice, once for
    // each meaning.
    EXPECT_EQ(documented.find("verbose"), std::string::npos);
    EXPECT_EQ(documented.find("logout"), std::string::npos);
    EXPECT_NE(documented.find("   -d, --description <text>\n"), std::string::npos);
    EXPECT_NE(documented.find("   -d, --descending\n"), std::string::npos);

    // The defaults, from a freshly constructed configuration.
    for (std::string fragment :
         {std::string("drop in 'stretch' mode. (default: 1.0)\n"), std::string("(default: 150.0)\n"),
          std::string("Maximum RAM to use, in GB. (default: 16.0)\n"),
          "Directory to store temporary files. (default: " + std::string(dir) + ")\n"})
        EXPECT_NE(documented.find(fragment), std::string::npos) << fragment << "\n" << documented;

    // Layout: nothing past column 87; names and usage lines start at column 3, wrapped
    // usage at 6 (9 inside an over-long parameter), descriptions at 10.
    std::istringstream lines(text);
    std::string line;
    // Every help line fits in 87 columns, and every indented line starts at one of the four
    // allowed columns.
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 87u) << line;
        // The banner and the two headings are the only non-empty lines without indentation.
        if (line.empty() || line == "Usage:" || line == "Options:" || line == "vistrel/1.0.1") continue;
        size_t indent = line.find_first_not_of(' ');
        EXPECT_TRUE(indent == 3 || indent == 6 || indent == 9 || indent == 10) << line;
    }
}

// Accepted command lines for commands that are not yet available exit with 1, print nothing on
// stdout and name the command on stderr.
TEST(Vistrel, CommandsNotBuiltYetEndWithTheirName) {
    struct Case {
        std::vector<std::string> args;
        std::string word;
    };
    const std::vector<Case> cases = {
        {{"register", "bob"}, "register"},
        {{"login", "bob", "-p", "secret"}, "login"},
        {{"upload", "a.las", "b.laz", "-t", "Title", "-v", "2"}, "upload"},
        {{"list", "-d", "-s", "size"}, "list"},
        {{"set-thumbnail", "https://example.com/d/abc"}, "set-thumbnail"},
        {{"delete", "abc"}, "delete"},
        {{"logout"}, "logout"},
    };
    for (const Case& c : cases) {
        ProgramRun run = runVistrel(c.args);
        EXPECT_EQ(run.status, 1) << describe(c.args);
        EXPECT_EQ(run.out, "") << describe(c.args);
        EXPECT_NE(run.err.find("Command '" + c.word + "' is not available yet.\n"), std::string::npos)
            << describe(c.args) << run.err;
    }
}

}  // namespace
