// Config::parse in-process: the values it fills in for accepted command lines.
// Rejected command lines and their messages are checked on the real program in
// vistrel_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.h"

namespace {

// Result of one in-process parse: the return value of Config::parse, everything it printed to
// stdout, and the configuration it filled in.
struct Parsed {
    bool ok = false;
    std::string out;
    Config config;
};

// Prepends the program name as argv[0] and builds a null-terminated argv whose pointers lead into
// the local args strings. Those strings stay alive and are not resized until parse returns. Stdout
// is captured only around the call.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vistrel");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Parsed parsed;
    testing::internal::CaptureStdout();
    // argc counts the strings but not the trailing null pointer.
    parsed.ok = parsed.config.parse(static_cast<int>(args.size()), argv.data());
    parsed.out = testing::internal::GetCapturedStdout();
    return parsed;
}

// Every upload option in its short form. An input given after the options, like c.ply, still joins
// the input list, and a successful parse prints nothing.
TEST(CommandLine, UploadTakesEveryOptionByShortAndLongName) {
    Parsed s =
        parse({"upload", "a.las", "b.laz", "-t",  "Title",   "-d",  "Desc",     "-a",   "Me",      "-q",
               "high",   "-r",    "eu",    "-cm", "stretch", "-im", "low-byte", "-clm", "disable", "-pc",
               "2.5",    "-ts",   "256",   "-bs", "20",      "-mm", "4.5",      "-wd",  "/work",   "c.ply"});
    ASSERT_TRUE(s.ok) << s.out;
    EXPECT_EQ(s.out, "");
    const Config& c = s.config;
    EXPECT_EQ(c.mode, Config::Upload);
    EXPECT_EQ(c.inputs, (std::vector<std::string>{"a.las", "b.laz", "c.ply"}));
    EXPECT_EQ(c.title, "Title");
    EXPECT_EQ(c.description, "Desc");
    EXPECT_EQ(c.attribution, "Me");
    EXPECT_EQ(c.quality, "high");
    EXPECT_EQ(c.region, "eu");
    EXPECT_EQ(c.colorMode, "stretch");
    EXPECT_EQ(c.intensityMode, "low-byte");
    EXPECT_EQ(c.classMode, "disable");
    EXPECT_DOUBLE_EQ(c.percentile, 2.5);
    EXPECT_EQ(c.tileSize, 256);
    EXPECT_DOUBLE_EQ(c.blockSize, 20.0);
    EXPECT_DOUBLE_EQ(c.maxMem, 4.5);
    EXPECT_EQ(c.workDir, "/work");
    EXPECT_EQ(c.verbose, 0);

    // Long forms, with numbers written as ".5", "5." and "+8", plus a bare --verbose, which sets
    // level 1.
    Parsed l = parse({"upload",        "a.las",    "--title",          "-dash title", "--description", "D",
                      "--attribution", "A",        "--quality",        "low",         "--region",      "us",
                      "--color-mode",  "equalize", "--intensity-mode", "disable",     "--class-mode",  "auto",
                      "--percentile",  ".5",       "--tile-size",      "300",         "--block-size",  "5.",
                      "--max-mem",     "+8",       "--work-dir",       "w",           "--verbose"});
    ASSERT_TRUE(l.ok) << l.out;
    EXPECT_EQ(l.config.title, "-dash title");  // text values may start with a dash
    EXPECT_EQ(l.config.description, "D");
    EXPECT_EQ(l.config.region, "us");
    EXPECT_EQ(l.config.colorMode, "equalize");  // any of the six names passes here
    EXPECT_DOUBLE_EQ(l.config.percentile, 0.5);
    EXPECT_EQ(l.config.tileSize, 300);  // refused later, when the upload derives its codec parameters
    EXPECT_DOUBLE_EQ(l.config.blockSize, 5.0);
    EXPECT_DOUBLE_EQ(l.config.maxMem, 8.0);
    EXPECT_EQ(l.config.verbose, 1);
}

// Values an upload gets when only the required input and title are given. The work directory comes
// from Config's own default, which must not be empty.
TEST(CommandLine, DefaultsStayWhenOptionsAreAbsent) {
    Parsed s = parse({"upload", "a.las", "-t", "T"});
    ASSERT_TRUE(s.ok);
    Config fresh;
    EXPECT_EQ(s.config.quality, "medium");
    EXPECT_EQ(s.config.attribution, "N/A");
    EXPECT_EQ(s.config.region, "auto");
    EXPECT_EQ(s.config.colorMode, "auto");
    EXPECT_EQ(s.config.intensityMode, "equalize");
    EXPECT_EQ(s.config.classMode, "auto");
    EXPECT_EQ(s.config.tileSize, 512);
    EXPECT_DOUBLE_EQ(s.config.blockSize, 150.0);
    EXPECT_DOUBLE_EQ(s.config.maxMem, 16.0);
    EXPECT_DOUBLE_EQ(s.config.percentile, 1.0);
    EXPECT_EQ(s.config.workDir, fresh.workDir);
    EXPECT_FALSE(fresh.workDir.empty());
}

TEST(CommandLine, VerboseForms) {
    struct Case {
        std::vector<std::string> extra;
        int verbose;
        std::vector<std::string> inputs;
    };
    // -v takes an optional level. A following number becomes the level; any other word is read as
    // it would be without -v, so b.las becomes an input and -t becomes a second, refused title
    // option.
    const std::vector<Case> cases = {
        {{}, 0, {"a.las"}},
        {{"-v"}, 1, {"a.las"}},
        {{"-v", "3"}, 3, {"a.las"}},
        {{"--verbose", "2"}, 2, {"a.las"}},
        {{"-v", "0"}, 0, {"a.las"}},
        {{"-v", "b.las"}, 1, {"a.las", "b.las"}},  // not a level: another input
        {{"-v", "-t", "T2"}, 1, {"a.las"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"upload", "a.las", "-t", "T"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Parsed p = parse(args);
        // Names the case by its first one or two extra arguments.
        std::string label =
            c.extra.empty() ? "(none)" : c.extra[0] + (c.extra.size() > 1 ? " " + c.extra[1] : "");
        if (c.extra.size() == 3) {
            // -t is already given, so the second one is refused.
            EXPECT_FALSE(p.ok) << label;
            EXPECT_EQ(p.out,
                      "'-t' is not a valid argument.\nError parsing command line. Run \"vistrel help\" for "
                      "help.\n");
            continue;
        }
        // Every accepted form must also leave the input list as the case expects.
        ASSERT_TRUE(p.ok) << label << ": " << p.out;
        EXPECT_EQ(p.config.verbose, c.verbose) << label;
        EXPECT_EQ(p.config.inputs, c.inputs) << label;
    }
}

// -d means --description for upload and --descending for list, and each command leaves the other
// field untouched.
TEST(CommandLine, DashDDependsOnTheCommand) {
    Parsed u = parse({"upload", "a.las", "-t", "T", "-d", "words"});
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.config.description, "words");
    EXPECT_FALSE(u.config.descending);

    Parsed l = parse({"list", "-d"});
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.config.mode, Config::List);
    EXPECT_TRUE(l.config.descending);
    EXPECT_EQ(l.config.description, "");

    Parsed both = parse({"list", "--descending", "--sort-by", "traffic"});
    ASSERT_TRUE(both.ok);
    EXPECT_TRUE(both.config.descending);
    EXPECT_EQ(both.config.sortBy, "traffic");
}

TEST(CommandLine, AccountCommands) {
    Parsed r = parse({"register", "bob"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.config.mode, Config::Register);
    EXPECT_EQ(r.config.username, "bob");

    Parsed l = parse({"login", "bob@example.com", "--password", "-secret-"});
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.config.mode, Config::Login);
    EXPECT_EQ(l.config.username, "bob@example.com");
    EXPECT_EQ(l.config.password, "-secret-");

    Parsed o = parse({"logout"});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.config.mode, Config::Logout);
}

TEST(CommandLine, DatasetKeepsItsLastPathComponent) {
    struct Case {
        const char* command;
        const char* argument;
        const char* dataset;
    };
    // The dataset is the text after the last slash. It is kept even when empty and keeps any query
    // part; an argument without a slash is taken whole.
    const Case cases[] = {
        {"set-thumbnail", "https://example.com/d/abc123", "abc123"},
        {"delete", "https://example.com/d/abc123", "abc123"},
        {"delete", "abc123", "abc123"},
        {"set-thumbnail", "https://example.com/d/", ""},
        {"delete", "a/b/c?x=1", "c?x=1"},
    };
    for (const Case& c : cases) {
        Parsed p = parse({c.command, c.argument});
        ASSERT_TRUE(p.ok) << c.argument;
        // The mode is checked as well, since both commands fill the same dataset field.
        EXPECT_EQ(p.config.mode, std::string(c.command) == "delete" ? Config::Delete : Config::SetThumbnail);
        EXPECT_EQ(p.config.dataset, c.dataset) << c.argument;
    }
}

TEST(CommandLine, CommandLineQuotesEveryArgument) {
    Parsed p = parse({"list", "-d"});
    ASSERT_TRUE(p.ok);
    // Each argument, the program name included, is wrapped in double quotes and followed by a
    // space, and quotes inside an argument are copied unescaped.
    EXPECT_EQ(p.config.commandLine, "\"vistrel\" \"list\" \"-d\" ");

    Parsed u = parse({"upload", "my file.las", "-t", "A \"quoted\" title"});
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.config.commandLine, "\"vistrel\" \"upload\" \"my file.las\" \"-t\" \"A \"quoted\" title\" ");

    // A rejected command line leaves commandLine empty.
    Parsed rejected = parse({"list", "-s", "Size"});
    EXPECT_FALSE(rejected.ok);
    EXPECT_EQ(rejected.config.commandLine, "");
}

TEST(CommandLine, NumericLimitsAreInclusiveWhereTheRangeIs) {
    struct Case {
        std::vector<std::string> extra;
        bool ok;
    };
    // The percentile range includes both 0 and 100, while block size and max memory must be
    // strictly above 0, and a negative verbose level is refused. Each refusal prints a message and
    // each acceptance prints nothing.
    const std::vector<Case> cases = {
        {{"-pc", "0"}, true},   {{"-pc", "100"}, true}, {{"-pc", "100.01"}, false}, {{"-bs", "0.001"}, true},
        {{"-bs", "-0"}, false}, {{"-mm", "0.5"}, true}, {{"-mm", "0"}, false},      {{"-v", "-3"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"upload", "a.las", "-t", "T"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Parsed p = parse(args);
        EXPECT_EQ(p.ok, c.ok) << c.extra[0] << " " << c.extra[1] << ": " << p.out;
        EXPECT_EQ(p.out.empty(), c.ok) << c.extra[0] << " " << c.extra[1];
    }
}

// help and version make parse return false after printing their text, so no command runs. help
// still records Config::Help as the mode.
TEST(CommandLine, HelpAndVersionAreNotCommandsToRun) {
    Parsed help = parse({"help"});
    EXPECT_FALSE(help.ok);
    EXPECT_EQ(help.config.mode, Config::Help);
    EXPECT_EQ(help.out.rfind("vistrel/1.0.1\n\nUsage:\n", 0), 0u);

    Parsed version = parse({"version"});
    EXPECT_FALSE(version.ok);
    EXPECT_EQ(version.out, "vistrel/1.0.1\n");
}

// An unknown attribute mode ends the process with status 1 instead of returning false. EXPECT_EXIT
// matches the message against what the child wrote to stderr.
TEST(CommandLineDeathTest, UnknownAttributeModeIsFatal) {
    EXPECT_EXIT(parse({"upload", "a.las", "-t", "T", "-clm", "stretchy"}), testing::ExitedWithCode(1),
                "Invalid attribute mode: stretchy");
}

}  // namespace
