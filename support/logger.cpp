/*
 * Implements the process-wide logger. Each line is formatted once under the mutex and sent to the
 * console and to the open file, each filtered by its own threshold against the code's low nibble.
 * The stream, the path and the lock-free fileOpen_ flag change only under the mutex, via
 * openLocked. fatal() takes the same mutex to log the last line and close the file before the
 * process ends.
 */
#include "support/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

Logger logger;
thread_local std::string threadTag;

namespace {

// localtime_r is the reentrant form needed with several threads logging at once. strftime returns
// 0 when the text does not fit, which gives an empty string.
std::string localTime(const char* pattern) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[64];
    size_t n = std::strftime(text, sizeof(text), pattern, &parts);
    return std::string(text, n);
}

}  // namespace

Logger::~Logger() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.is_open()) file_.close();
}

bool Logger::enabled(int code) const {
    int detail = code & 15;
    // The file side tests fileOpen_ because file_ cannot be read without the lock.
    if (consoleThreshold_.load(std::memory_order_relaxed) >= detail) return true;
    return fileOpen_.load(std::memory_order_relaxed) &&
           fileThreshold_.load(std::memory_order_relaxed) >= detail;
}

void Logger::write(int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeLocked(code, text);
}

void Logger::writeLocked(int code, const std::string& text) {
    static const char kLetters[] = "?IWEF???";
    // Code 0x31 gives severity 3, letter 'E' and detail 1, so the line starts "E1 " and goes to
    // standard error. Severities 0 and 5 to 7 print '?'.
    int severity = (code >> 4) & 7;
    int detail = code & 15;
    std::string body;
    body.reserve(text.size() + 24);
    body += kLetters[severity];
    body += std::to_string(detail);
    body += ' ';
    if (!threadTag.empty()) {
        body += '[';
        body += threadTag;
        body += "] ";
    }
    body += text;
    body += '\n';

    if (consoleThreshold_.load(std::memory_order_relaxed) >= detail) {
        FILE* stream = severity < 3 ? stdout : stderr;
        std::string line = localTime("%H:%M:%S") + ' ' + body;
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
    }
    if (file_.is_open() && fileThreshold_.load(std::memory_order_relaxed) >= detail) {
        file_ << localTime("%Y-%m-%d %H:%M:%S") << ' ' << body;
        file_.flush();
    }
}

void Logger::setThresholds(int console, int file) {
    consoleThreshold_.store(console, std::memory_order_relaxed);
    fileThreshold_.store(file, std::memory_order_relaxed);
}

void Logger::openLocked(const std::string& path, std::ios::openmode mode) {
    if (file_.is_open()) file_.close();
    file_.clear();
    file_.open(path, mode);
    path_ = path;
    // path_ is kept even when opening fails; fileOpen_ records whether it succeeded.
    fileOpen_.store(file_.is_open(), std::memory_order_relaxed);
}

void Logger::openFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    openLocked(path, std::ios::out | std::ios::trunc);
}

void Logger::moveFile(const std::string& newPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_.is_open()) {
        openLocked(newPath, std::ios::out | std::ios::trunc);
        return;
    }
    file_.close();
    fileOpen_.store(false, std::memory_order_relaxed);
    std::error_code error;
    std::filesystem::rename(path_, newPath, error);
    if (!error) {
        // Append mode keeps the lines written before the rename.
        openLocked(newPath, std::ios::out | std::ios::app);
        return;
    }
    // The file is closed at this point, so this line can reach the console only.
    if (enabled(0x31)) writeLocked(0x31, "Error moving log file: " + error.message());
    openLocked(path_, std::ios::out | std::ios::app);
}

void Logger::closeFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.is_open()) file_.close();
    fileOpen_.store(false, std::memory_order_relaxed);
    path_.clear();
}

std::string Logger::filePath() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileOpen_.load() ? path_ : std::string();
}

void Logger::fatal(const std::string& message) {
    if (fatalHandler_) {
        // The handler is expected to throw, so fatalStarted_ stays unset and later fuzz inputs can
        // fail again.
        if (enabled(0x41)) write(0x41, message);
        fatalHandler_(message);
    }
    // exchange lets only the first caller through.
    if (fatalStarted_.exchange(true)) {
        // Another thread is already ending the process.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (enabled(0x41)) writeLocked(0x41, message);
        if (file_.is_open()) file_.close();
        fileOpen_.store(false, std::memory_order_relaxed);
        path_.clear();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    // _Exit skips static destructors and atexit handlers, hence the explicit flushes before it.
    std::_Exit(1);
}
