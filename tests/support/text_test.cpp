/*
 * Tests the text helpers: printf-style format, byte sizes in binary units, UTF-8-aware truncation
 * and padding, base64 encoding, a nested stopwatch, and a sleep that keeps going through signals.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <pthread.h>
#include <thread>

TEST(Format, GrowsPastTheFirstBuffer) {
    std::string long_text(1000, 'x');
    // 1000 characters is more than the first buffer holds, yet format must return the whole text.
    EXPECT_EQ(format("%s-%d", long_text.c_str(), 7), long_text + "-7");
    EXPECT_EQ(format("%.1f", 1.0), "1.0");
    EXPECT_EQ(format("%s", ""), "");
}

// Units step by 1024, and the unit is chosen before rounding: 1048575 is below 1024 * 1024, so it
// stays in KB and shows 1024.0 KB; likewise 2^30 - 1 shows 1024.0 MB, and 3 * 2^40 + 2^39 shows
// 3.5 TB.
TEST(FormatSize, UnitBoundaries) {
    struct Case {
        uint64_t bytes;
        int decimals;
        const char* expected;
    } cases[] = {
        {0, 1, "0.0 B"},
        {500, 1, "500.0 B"},
        {1023, 1, "1023.0 B"},
        {1024, 1, "1.0 KB"},
        {1536, 1, "1.5 KB"},
        {1048575, 1, "1024.0 KB"},
        {uint64_t(1) << 20, 2, "1.00 MB"},
        {(uint64_t(1) << 30) - 1, 1, "1024.0 MB"},
        {uint64_t(1) << 30, 0, "1 GB"},
        {uint64_t(1) << 40, 0, "1 TB"},
        {(uint64_t(3) << 40) + (uint64_t(1) << 39), 1, "3.5 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatSize(c.bytes, c.decimals), c.expected) << c.bytes;
}

TEST(TextFitting, CountsUtf8CharactersAndNeverCutsInsideOne) {
    const std::string ten = "abcdefghij";
    // fitText(text, n, dots) keeps at most n UTF-8 characters; with dots, text that does not fit
    // keeps n - 3 characters plus "...", but n = 3 gives the bare cut.
    EXPECT_EQ(fitText(ten, 10, true), ten);
    EXPECT_EQ(fitText(ten, 6, true), "abc...");
    EXPECT_EQ(fitText(ten, 3, true), "abc");
    EXPECT_EQ(fitText(ten, 6, false), "abcdef");
    EXPECT_EQ(fitText(ten, 0, true), "");

    // Ten bytes yet five characters; fitting into 4 with dots leaves room for one whole letter
    // only.
    const std::string umlauts = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6";  // five two-byte letters
    EXPECT_EQ(utf8Length(umlauts), 5u);
    EXPECT_EQ(fitText(umlauts, 5, true), umlauts);
    EXPECT_EQ(fitText(umlauts, 4, true), "\xC3\xA4...");
    EXPECT_EQ(fitText(umlauts, 2, false), "\xC3\xA4\xC3\xB6");

    // Padding counts characters, not bytes, and text already longer than the width is returned
    // whole.
    EXPECT_EQ(alignRight("ab", 5), "   ab");
    EXPECT_EQ(alignLeft("ab", 5), "ab   ");
    EXPECT_EQ(alignRight("abcdef", 3), "abcdef");
    EXPECT_EQ(alignLeft("abcdef", 3), "abcdef");
    EXPECT_EQ(alignRight("\xC3\xA4", 3), "  \xC3\xA4");
    EXPECT_EQ(alignLeft("\xC3\xA4", 3), "\xC3\xA4  ");
}

TEST(Base64, PaddingAndAlphabet) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    // Building the last case with an explicit length 3 keeps its zero byte; 1, 2 or 3 input bytes
    // end in two, one or no = characters.
    for (const Case& c : cases) EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
}

TEST(Timing, StopwatchStackNestsAndReportsEmpty) {
    // toc pops the newest tic and returns its seconds; with no tic pending it returns -1.
    EXPECT_EQ(toc(), -1);
    tic();
    tic();
    sleepSeconds(0.01);
    // The inner tic was pushed last, so it is popped first, and the outer span encloses it.
    double inner = toc();
    double outer = toc();
    EXPECT_GE(inner, 0.0099);
    EXPECT_GE(outer, inner);
    EXPECT_EQ(toc(), -1);

    // elapsedSeconds must not decrease between calls.
    double first = elapsedSeconds();
    EXPECT_GE(elapsedSeconds(), first);
}

namespace {
// Does nothing; installing it replaces SIGUSR1's default action, which would end the process.
void ignoreSignal(int) {}
}  // namespace

TEST(Timing, SleepResumesAfterSignals) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: nanosleep returns EINTR
    sigaction(SIGUSR1, &action, nullptr);

    pthread_t sleeper = pthread_self();
    // Five signals 40 ms apart all arrive during the 0.3 s sleep, each sent to the sleeping thread
    // itself.
    std::thread interrupter([sleeper] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    sleepSeconds(0.3);
    double slept = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    interrupter.join();
    // Despite the interruptions, the sleep must last its full time.
    EXPECT_GE(slept, 0.299);

    start = std::chrono::steady_clock::now();
    sleepSeconds(0.0000004);  // below one microsecond: returns at once
    // A negative duration also returns at once.
    sleepSeconds(-3);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.05);
}
