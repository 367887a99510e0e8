// Small formatting, text, timing and encoding helpers shared across the program.
// All are reentrant except tic/toc, which share one stack and belong to the
// main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Human-readable size: "1.5 KB", "500.0 B", with the given number of decimals.
std::string formatSize(uint64_t bytes, int decimals);

// Number of UTF-8 characters: every byte that is not a continuation byte.
size_t utf8Length(std::string_view text);

// At most `width` characters of the text; with `ellipsis` and width > 3 a cut
// text ends in "...". Never cuts inside a UTF-8 character.
std::string fitText(const std::string& text, int width, bool ellipsis);

// Pads with blanks in front (right) or after (left) to `width` characters;
// a longer text comes back unchanged.
std::string alignRight(const std::string& text, int width);
std::string alignLeft(const std::string& text, int width);

// Standard base64 with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);

// Seconds since the first call (system clock); thread-safe.
double elapsedSeconds();

// A stack of steady-clock stopwatches: tic pushes, toc pops and returns the
// seconds since the matching tic, or -1 when the stack is empty.
void tic();
double toc();

// Sleeps for the given seconds (whole microseconds), resuming after signals.
void sleepSeconds(double seconds);
