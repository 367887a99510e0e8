// The run's configuration, filled from the command line by Config::parse.
// Created by the entry point, passed by reference to the selected command.
// After parsing only the upload's attribute resolution writes to it (it may
// set a mode name to "disable").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Config {
public:
    enum Mode : int32_t {
        None = 0,
        Register = 1,
        Login = 2,
        Upload = 3,
        List = 4,
        SetThumbnail = 5,
        Delete = 6,
        Logout = 7,
        Version = 8,
        Help = 9,
    };

    // Defaults; workDir is the system's temporary directory at this moment.
    Config();

    // Parses argv[1..argc-1]. Returns true when a command (1 to 7) is to run;
    // false after printing why the command line was rejected, or after the
    // help text or the version line. All output goes to standard output.
    bool parse(int argc, char** argv);

    Mode mode = None;
    std::string username;
    std::string password;
    std::vector<std::string> inputs;
    int32_t tileSize = 512;
    std::string quality = "medium";
    double blockSize = 150.0;
    double maxMem = 16.0;
    std::string colorMode = "auto";
    std::string intensityMode = "equalize";
    std::string classMode = "auto";
    double percentile = 1.0;
    std::string title;
    std::string description;
    std::string attribution = "N/A";
    std::string region = "auto";
    std::string workDir;
    int32_t verbose = 0;
    std::string sortBy = "date";
    bool descending = false;
    std::string dataset;
    std::string commandLine;
};

// The program's name and version, as printed by "version" and the help text.
inline constexpr const char* kVersionString = "vistrel/1.0.1";

// Largest accepted --block-size (millions of points; the count must fit 32
// bits) and --max-mem (GB).
inline constexpr double kMaxBlockSize = 2147.0;
inline constexpr double kMaxMemoryGb = 1048576.0;

// Refusal of a processing option whose value would make an upload
// meaningless or never finish (block size, memory limit, percentile,
// verbosity); empty when all are usable.
std::string checkUploadNumbers(const Config& config);

// True when the text has an "@" and a "." somewhere after the first "@".
bool isValidEmail(const std::string& text);

// Attribute mode numbers, in lookup order.
enum AttributeModeNumber : int { kModeDisable = 0, kModeAuto = 1, kModeLowByte = 2, kModeHighByte = 3, kModeStretch = 4, kModeEqualize = 5 };

// Number 0..5 of a mode name ("disable", "auto", "low-byte", "high-byte",
// "stretch", "equalize"); an unknown name is a fatal error.
int parseAttributeMode(const std::string& name);
