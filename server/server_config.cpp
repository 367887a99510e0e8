/*
 * Turns the command line into a ServerConfig. The kFlags table serves both the help text and flag
 * lookup. Each value then goes to its own branch, which range-checks it with parseInt, parseDouble
 * or parseListen and converts it to the unit stored in ServerConfig. isValidVersion and
 * compareVersions handle dotted version strings.
 */
#include "server/server_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

struct FlagInfo {
    const char* name;
    // For a flag that takes a value, this is the placeholder shown in the help and in "Invalid
    // value" messages.
    const char* value;  // nullptr for a switch
    const char* help;
};

// Table order is help order. An argument whose name is not in this table is rejected as unknown.
const FlagInfo kFlags[] = {
    {"--listen", "HOST:PORT", "address to listen on (default 127.0.0.1:8018; [::1]:PORT for IPv6)"},
    {"--data-dir", "DIR", "folder of the database and the stored objects (default ./vistrel-data)"},
    {"--base-url", "URL", "public address used in links (default http://HOST:PORT/ from --listen)"},
    {"--min-client-version", "VERSION", "oldest client version accepted (default 1.0.0)"},
    {"--quota-gb", "GB", "storage per user in GiB, decimals allowed (default 10)"},
    {"--session-days", "DAYS", "lifetime of login sessions and dataset tokens (default 30)"},
    {"--upload-token-minutes", "MIN", "lifetime of storage upload tokens (default 60)"},
    {"--auto-verify", nullptr, "accounts are verified at registration, no link (demos, tests)"},
    {"--max-object-mb", "MB", "largest storage object accepted, in MiB (default 1024)"},
    {"--fail-uploads", "RATE:STATUS", "answer that fraction of uploads with STATUS (testing)"},
    {"--drop-uploads", "RATE", "cut off the answer of that fraction of uploads (testing)"},
    {"--delay-ms", "MS", "delay every request by MS milliseconds (testing)"},
    {"--log-level", "N", "console detail: 1 important, 2 requests, 3 debug (default 1)"},
    {"--cert", "FILE", "PEM certificate chain: serve HTTPS (needs --key)"},
    {"--key", "FILE", "PEM private key for --cert"},
    {"--threads", "N", "requests handled at the same time (default 8)"},
    {"--help", nullptr, "print this help and exit"},
};

// The whole text must be a base-10 integer in [low, high]. "12x" fails because end stops at 'x',
// and overflow fails through ERANGE. strtoll skips leading spaces and accepts a sign, so "+5"
// passes.
bool parseInt(const std::string& text, long long low, long long high, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

// strtod also takes forms such as "1e3"; isfinite rejects "inf" and "nan".
bool parseDouble(const std::string& text, double low, double high, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Splitting at the last colon keeps IPv6 colons in the host. Example: "[::1]:8018" gives host
// "::1" and port 8018. A bare host containing a colon, an empty host (":8018") and "[]" are
// rejected.
bool parseListen(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;
    }
    long long p = 0;
    // Port 0 is accepted.
    if (!parseInt(text.substr(colon + 1), 0, 65535, p)) return false;
    host = h;
    port = static_cast<int>(p);
    return true;
}

}  // namespace

bool isValidVersion(const std::string& text) {
    int parts = 0;
    size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 9) return false;
        } else if (c == '.' && digits > 0) {
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return digits > 0 && parts < 4;
}

// Characters are not checked here; validated input is assumed.
int compareVersions(const std::string& a, const std::string& b) {
    auto split = [](const std::string& text) {
        std::vector<long> parts;
        long value = 0;
        for (char c : text) {
            if (c == '.') {
                parts.push_back(value);
                value = 0;
            } else {
                value = value * 10 + (c - '0');
            }
        }
        parts.push_back(value);
        // Missing parts are padded with zeros, so "1.2" equals "1.2.0".
        parts.resize(4, 0);
        return parts;
    };
    std::vector<long> x = split(a), y = split(b);
    for (size_t i = 0; i < 4; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

std::string serverHelpText() {
    std::string text =
        "Usage: vistrel-server [flags]\n"
        "\n"
        "Serves the vistrel web API, the storage uploads and the published datasets.\n"
        "\n"
        "Flags:\n";
    for (const FlagInfo& flag : kFlags) {
        std::string left = std::string("  ") + flag.name;
        if (flag.value) left += std::string(" ") + flag.value;
        // Names are padded to 30 columns. "  --upload-token-minutes MIN" is 28 characters and gets
        // 2 spaces of padding. "  --min-client-version VERSION" is exactly 30 characters, so it
        // gets two spaces appended instead.
        if (left.size() < 30)
            left.resize(30, ' ');
        else
            left += "  ";
        text += left + flag.help + "\n";
    }
    return text;
}

// Both "--flag value" and "--flag=value" are accepted, and a later flag overrides an earlier one.
// An unknown or malformed flag before --help is still reported as an error.
ParseResult parseServerArgs(int argc, const char* const* argv, ServerConfig& config, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        size_t equals = arg.find('=');
        // The split happens at the first '=', so "--data-dir=a=b" sets the value to "a=b".
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        const FlagInfo* flag = nullptr;
        for (const FlagInfo& candidate : kFlags) {
            if (arg == candidate.name) flag = &candidate;
        }
        if (!flag) {
            error = "Unknown flag '" + arg + "' (see --help).";
            return ParseResult::Error;
        }
        if (flag->value && !hasValue) {
            if (i + 1 >= argc) {
                error = "Flag " + arg + " needs a value " + flag->value + ".";
                return ParseResult::Error;
            }
            // The next argument is taken even when it starts with "--": "--data-dir --help" sets
            // dataDir to "--help".
            value = argv[++i];
        } else if (!flag->value && hasValue) {
            error = "Flag " + arg + " takes no value.";
            return ParseResult::Error;
        }
        auto bad = [&]() {
            // bad is called only from branches of flags that take a value, so flag->value is never
            // null here.
            error = "Invalid value '" + value + "' for " + arg + " (expected " + flag->value + ").";
            return ParseResult::Error;
        };

        long long n = 0;
        double d = 0;
        if (arg == "--help") {
            // Arguments after --help are not examined.
            return ParseResult::Help;
        } else if (arg == "--listen") {
            if (!parseListen(value, config.listenHost, config.listenPort)) return bad();
        } else if (arg == "--data-dir") {
            if (value.empty()) return bad();
            config.dataDir = value;
        } else if (arg == "--base-url") {
            if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0) return bad();
            if (value.find_first_of(" \t\r\n\"'<>") != std::string::npos) return bad();
            if (value.back() != '/') value += '/';
            config.baseUrl = value;
        } else if (arg == "--min-client-version") {
            if (!isValidVersion(value)) return bad();
            config.minClientVersion = value;
        } else if (arg == "--quota-gb") {
            if (!parseDouble(value, 0, 1e9, d)) return bad();
            // GiB are converted to bytes with rounding: 1.5 gives 1,610,612,736.
            config.quotaBytes = static_cast<uint64_t>(std::llround(d * double(uint64_t(1) << 30)));
        } else if (arg == "--session-days") {
            if (!parseInt(value, 1, 3650, n)) return bad();
            // The maximum of 3650 days is 315,360,000 seconds.
            config.sessionSeconds = n * 86400;
        } else if (arg == "--upload-token-minutes") {
            // The upper bound of 43,200 minutes is 30 days.
            if (!parseInt(value, 1, 60 * 24 * 30, n)) return bad();
            config.uploadTokenSeconds = n * 60;
        } else if (arg == "--auto-verify") {
            config.autoVerify = true;
        } else if (arg == "--max-object-mb") {
            if (!parseInt(value, 1, 1 << 20, n)) return bad();
            // MiB are converted to bytes; the maximum of 1<<20 MiB is 1 TiB.
            config.maxObjectBytes = static_cast<uint64_t>(n) << 20;
        } else if (arg == "--fail-uploads") {
            // "0.25:503" gives a rate of 0.25 and status 503. The status must be in 400..599.
            size_t colon = value.find(':');
            if (colon == std::string::npos) return bad();
            long long status = 0;
            if (!parseDouble(value.substr(0, colon), 0, 1, d) ||
                !parseInt(value.substr(colon + 1), 400, 599, status)) {
                return bad();
            }
            config.failUploadRate = d;
            config.failUploadStatus = static_cast<int>(status);
        } else if (arg == "--drop-uploads") {
            if (!parseDouble(value, 0, 1, d)) return bad();
            config.dropUploadRate = d;
        } else if (arg == "--delay-ms") {
            if (!parseInt(value, 0, 600000, n)) return bad();
            config.delayMs = static_cast<int>(n);
        } else if (arg == "--log-level") {
            // Any level from 0 to 9 is accepted.
            if (!parseInt(value, 0, 9, n)) return bad();
            config.logLevel = static_cast<int>(n);
        } else if (arg == "--cert") {
            // The certificate and key paths are stored as given; nothing is checked here.
            config.certPath = value;
        } else if (arg == "--key") {
            config.keyPath = value;
        } else if (arg == "--threads") {
            if (!parseInt(value, 1, 256, n)) return bad();
            config.threads = static_cast<int>(n);
        }
    }
    // This pairing check runs after all arguments are read, so the order of --cert and --key does
    // not matter.
    if (config.certPath.empty() != config.keyPath.empty()) {
        error = "--cert and --key must be given together.";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}
