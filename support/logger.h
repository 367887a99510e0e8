// The process-wide logger: leveled diagnostic lines to the console and, while
// a log file is open, to that file; and the program's single fatal-error exit.
//
// A level code is one byte: the high nibble is the severity (1 info, 2 warning,
// 3 error, 4 fatal), the low nibble the detail (1 most important, larger is more
// verbose). A line reaches the console when the console threshold is at least
// its detail, and the file when a file is open and the file threshold is at
// least its detail. Severities below 3 go to standard output, the rest to
// standard error.
//
// Thread safety: every method may be called from any thread. One mutex makes
// each line atomic and also guards opening, moving and closing the file.
// The thresholds are read without the lock; set them before starting threads.
#pragma once

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // True when a line with this code would reach at least one sink. Callers
    // test this before building the text of a message.
    bool enabled(int code) const;

    // Writes one line with the given level code to every sink that takes it.
    void write(int code, const std::string& text);

    void setThresholds(int console, int file);

    // Opens the log file for writing, truncating it; a file that cannot be
    // opened leaves the file sink off, silently.
    void openFile(const std::string& path);

    // Renames the open log file and keeps appending under the new name. On a
    // failed rename, logs "Error moving log file: ..." and keeps the old file.
    void moveFile(const std::string& newPath);

    void closeFile();

    // Path of the open log file, empty when none is open.
    std::string filePath();

    // Logs the message at 0x41, closes the log file and ends the process with
    // status 1. Safe from any thread: the first caller does this; any later
    // caller blocks until the process is gone. Static destructors are not run,
    // so threads still working cannot touch destroyed objects.
    [[noreturn]] void fatal(const std::string& message);

    // For fuzz targets only: a handler that fatal() calls, after logging,
    // instead of ending the process. It must not return (it throws, so that
    // the fuzz target can catch the error and go on with the next input).
    using FatalHandler = void (*)(const std::string& message);
    void setFatalHandler(FatalHandler handler) { fatalHandler_ = handler; }

private:
    void writeLocked(int code, const std::string& text);
    void openLocked(const std::string& path, std::ios::openmode mode);

    std::atomic<int> consoleThreshold_{1};
    std::atomic<int> fileThreshold_{4};
    std::ofstream file_;
    std::string path_;
    std::atomic<bool> fileOpen_{false};
    std::mutex mutex_;
    std::atomic<bool> fatalStarted_{false};
    FatalHandler fatalHandler_ = nullptr;
};

extern Logger logger;

// Optional name of the calling thread, shown in brackets in its log lines.
extern thread_local std::string threadTag;

// Builds one message with stream syntax and writes it when it goes out of
// scope. Use through VT_LOG so that no text is built for a disabled level.
class LogMessage {
public:
    explicit LogMessage(int code) : code_(code) {}
    ~LogMessage() { logger.write(code_, stream_.str()); }
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    template <typename T>
    LogMessage& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

private:
    int code_;
    std::ostringstream stream_;
};

// VT_LOG(0x12) << "text " << value;  builds and writes the line only when enabled.
#define VT_LOG(code)                  \
    if (!logger.enabled(code)) {      \
    } else                            \
        LogMessage(code)
