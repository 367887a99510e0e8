// Settings of vistrel-server. Every operational setting comes from a
// command-line flag (parseServerArgs); the few members marked "test hook" have
// no flag and exist so that tests can drive time, watch verification links and
// make password hashing cheap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct ServerConfig {
    // --listen host:port. Port 0 picks a free port (tests).
    std::string listenHost = "127.0.0.1";
    int listenPort = 8018;
    // --data-dir: the database and the stored objects.
    std::string dataDir = "vistrel-data";
    // --base-url: the address printed in links, ending in "/". Empty means
    // "derived from the listen address once the port is bound".
    std::string baseUrl;
    // --min-client-version: oldest client version that checkClient accepts.
    std::string minClientVersion = "1.0.0";
    // --quota-gb: storage per user, in bytes here.
    uint64_t quotaBytes = uint64_t(10) << 30;
    // --session-days: lifetime of session and dataset tokens, in seconds here.
    int64_t sessionSeconds = int64_t(30) * 86400;
    // --upload-token-minutes: lifetime of storage upload tokens, in seconds here.
    int64_t uploadTokenSeconds = int64_t(60) * 60;
    // --auto-verify: new accounts are verified at once (demos and tests).
    bool autoVerify = false;
    // --max-object-mb: largest accepted storage object, in bytes here.
    uint64_t maxObjectBytes = uint64_t(1024) << 20;
    // --fail-uploads RATE:STATUS: that fraction of storage uploads is answered
    // with STATUS and nothing is stored.
    double failUploadRate = 0;
    int failUploadStatus = 503;
    // --drop-uploads RATE: that fraction of storage uploads is read and then
    // answered with a response cut off after its headers.
    double dropUploadRate = 0;
    // --delay-ms: every request waits this long before it is handled.
    int delayMs = 0;
    // --log-level: console detail threshold of the logger (1 = important only).
    int logLevel = 1;
    // --cert/--key: serve HTTPS with this certificate chain and private key.
    std::string certPath;
    std::string keyPath;
    // --threads: requests handled at the same time.
    int threads = 8;

    // Test hook: seconds a socket may go without progress before the request
    // is dropped (also how long a stop waits for a stalled client).
    int socketTimeoutSeconds = 30;
    // Test hook: current time in seconds since the Unix epoch.
    std::function<int64_t()> clock;
    // Test hook: receives (user name, link) instead of the log line.
    std::function<void(const std::string&, const std::string&)> onVerificationLink;
    // Test hook: argon2id cost. 0 selects libsodium's interactive limits.
    unsigned long long passwordOpsLimit = 0;
    size_t passwordMemLimit = 0;
};

enum class ParseResult { Run, Help, Error };

// Parses the flags into `config`. On Error, `error` holds the message.
ParseResult parseServerArgs(int argc, const char* const* argv, ServerConfig& config, std::string& error);

// The text printed by --help.
std::string serverHelpText();

// True when the text is a dotted version of one to four decimal numbers.
bool isValidVersion(const std::string& text);

// Compares two dotted versions numerically ("1.10" > "1.9"); missing parts
// count as 0. Both must pass isValidVersion.
int compareVersions(const std::string& a, const std::string& b);
