/*
 * Formatting, text-width, base64 and timing helpers that share no state except the stopwatch stack
 * behind tic and toc and the start time fixed by the first elapsedSeconds call. formatSize renders
 * its result through format. fitText, alignLeft and alignRight measure text with utf8Length, so
 * their widths count characters rather than bytes. tic and toc must be used in nested pairs,
 * because toc always times against the most recent unmatched tic.
 */
#include "support/text.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

// Starts at twice the format length plus one, then retries. vsnprintf reports the full length it
// needs, so a buffer that is too small grows to exactly n + 1, and a negative result doubles the
// size instead. Example: "%s" with "hello world" starts at 5 bytes, learns it needs 11, and fits
// on the second pass at 12.
std::string format(const char* fmt, ...) {
    size_t size = std::char_traits<char>::length(fmt) * 2 + 1;
    std::vector<char> buffer;
    for (;;) {
        buffer.resize(size);
        va_list args;
        // vsnprintf consumes the argument list, so the list is restarted on every attempt.
        va_start(args, fmt);
        int n = std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
        va_end(args);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) break;
        size = n >= 0 ? static_cast<size_t>(n) + 1 : size * 2;
    }
    // The returned string ends at the first NUL in the buffer.
    return std::string(buffer.data());
}

std::string formatSize(uint64_t bytes, int decimals) {
    const char* unit = "B";
    double value = static_cast<double>(bytes);
    // Picks the largest unit whose threshold the size reaches, and TB is the top unit. Example:
    // 1610612736 reaches 1 << 30, so the unit is GB, 1610612736 >> 20 = 1536, and 1536 / 1024
    // gives 1.5.
    if (bytes >= (uint64_t(1) << 40)) {
        unit = "TB";
        value = static_cast<double>(bytes >> 30) / 1024;
    } else if (bytes >= (uint64_t(1) << 30)) {
        unit = "GB";
        value = static_cast<double>(bytes >> 20) / 1024;
    } else if (bytes >= (uint64_t(1) << 20)) {
        unit = "MB";
        value = static_cast<double>(bytes >> 10) / 1024;
    } else if (bytes >= 1024) {
        unit = "KB";
        value = value / 1024;
    }
    return format("%.*f %s", decimals < 0 ? 0 : decimals, value, unit);
}

size_t utf8Length(std::string_view text) {
    size_t n = 0;
    // Counts every byte whose top two bits are not 10, that is, each byte that starts a character,
    // so a two-byte character counts once.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string fitText(const std::string& text, int width, bool ellipsis) {
    if (width < 0) width = 0;
    if (utf8Length(text) <= static_cast<size_t>(width)) return text;
    // Three columns are left for the dots only when the width exceeds 3; at a width of 3 or less
    // the text is cut plainly. Example: "abcdefgh" at width 5 with ellipsis keeps 2 characters and
    // returns "ab...".
    int keep = ellipsis && width > 3 ? width - 3 : width;
    // Find the byte where character number `keep` starts.
    size_t end = 0;
    int seen = 0;
    // Continuation bytes never stop the loop, so the last kept character keeps all of its bytes.
    for (; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (seen == keep) break;
            ++seen;
        }
    }
    std::string result = text.substr(0, end);
    if (ellipsis && width > 3) result += "...";
    return result;
}

std::string alignRight(const std::string& text, int width) {
    size_t n = utf8Length(text);
    if (width < 0 || n >= static_cast<size_t>(width)) return text;
    return std::string(width - n, ' ') + text;
}

std::string alignLeft(const std::string& text, int width) {
    size_t n = utf8Length(text);
    if (width < 0 || n >= static_cast<size_t>(width)) return text;
    return text + std::string(width - n, ' ');
}

std::string base64Encode(std::string_view bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                     uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One leftover byte yields two characters plus "==", and two leftover bytes yield three
    // characters plus "=". Example: four input bytes give four characters for the full group and
    // four for the tail, eight in all.
    if (rest > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

double elapsedSeconds() {
    // Fixed on the first call, so that call returns about zero and later calls measure from it.
    static const auto start = std::chrono::system_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start);
    return static_cast<double>(ns.count()) / 1e9;
}

namespace {
std::vector<std::chrono::steady_clock::time_point>& stopwatches() {
    static std::vector<std::chrono::steady_clock::time_point> stack;
    return stack;
}
}  // namespace

void tic() { stopwatches().push_back(std::chrono::steady_clock::now()); }

double toc() {
    auto& stack = stopwatches();
    // Returns -1 without popping when no tic is pending.
    if (stack.empty()) return -1;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - stack.back());
    stack.pop_back();
    return static_cast<double>(ns.count()) / 1e9;
}

void sleepSeconds(double seconds) {
    // Whole microseconds; huge values wrap through the unsigned conversion.
    double us = seconds * 1e6;
    // Values at or above 2^63 convert straight to unsigned, and smaller positive values go through
    // int64_t. Zero, negatives and NaN give 0, because NaN fails both comparisons.
    uint64_t micros = us >= 9223372036854775808.0 ? static_cast<uint64_t>(us)
                      : us > 0                     ? static_cast<uint64_t>(static_cast<int64_t>(us))
                                                   : 0;
    // Anything under one microsecond returns at once without sleeping.
    if (micros < 1) return;
    timespec request{};
    request.tv_sec = static_cast<time_t>(micros / 1000000);
    request.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}
