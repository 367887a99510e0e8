/*
 * Tests the global logger, whose write takes a code with the severity in its high hex digit and
 * the detail level in its low digit. A line reaches the console when its detail is within the
 * console threshold, and the file when a file is open and its detail is within the file threshold.
 * Error lines go to standard error, while info and unlabelled lines go to standard output; console
 * lines carry a time, file lines a date and time. The fixture restores the shared logger after
 * each test, and fatal runs inside death-test child processes.
 */
#include "support/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One directory per process id and test name, so concurrent runs and separate tests do not
        // share log files; removing it first clears leftovers from an earlier run.
        dir_ = fs::temp_directory_path() / ("vistrel_logger_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // logger and threadTag are shared by every test, so each test's changes are undone here: the
    // file is closed and thresholds return to console 1, file 4.
    void TearDown() override {
        logger.closeFile();
        logger.setThresholds(1, 4);
        threadTag.clear();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

}  // namespace

TEST_F(LoggerTest, EnabledFollowsThresholdsAndOpenFile) {
    // 0x11 is severity 1 at detail 1, within the console threshold; 0x12 has detail 2, above it,
    // and with no file open no sink takes it.
    EXPECT_TRUE(logger.enabled(0x11));
    EXPECT_FALSE(logger.enabled(0x12));  // console threshold 1, no file
    logger.openFile((dir_ / "a.log").string());
    EXPECT_TRUE(logger.enabled(0x12));   // file threshold 4
    EXPECT_TRUE(logger.enabled(0x14));
    // Detail 5 is above the file threshold of 4.
    EXPECT_FALSE(logger.enabled(0x15));
    logger.closeFile();
    EXPECT_FALSE(logger.enabled(0x12));

    // The parent directory does not exist, so opening fails, no sink is added and filePath stays
    // empty.
    logger.openFile((dir_ / "missing" / "a.log").string());  // cannot open: sink stays off
    EXPECT_FALSE(logger.enabled(0x12));
    EXPECT_EQ(logger.filePath(), "");
}

TEST_F(LoggerTest, RoutesBySeverityAndDetail) {
    logger.openFile((dir_ / "run.log").string());
    // Console threshold 1 and file threshold 2: 0x12 goes only to the file, and 0x13 goes nowhere.
    logger.setThresholds(1, 2);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logger.write(0x11, "info one");
    logger.write(0x12, "info two");
    logger.write(0x31, "error one");
    logger.write(0x01, "no severity");
    logger.write(0x13, "too detailed");
    threadTag = "up2";
    logger.write(0x22, "tagged");
    threadTag.clear();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();

    // The anchored search makes this the very first output line; console lines begin with a bare
    // time.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d\d:\d\d:\d\d I1 info one\n)")));
    // A severity digit of 0 is printed as the letter ?.
    EXPECT_NE(out.find(" ?1 no severity\n"), std::string::npos);
    EXPECT_EQ(out.find("info two"), std::string::npos);
    // Errors stay off standard output; standard error must hold exactly the one error line.
    EXPECT_EQ(out.find("error one"), std::string::npos);
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d\d:\d\d:\d\d E1 error one\n)")));

    logger.closeFile();
    std::string file = readFile(dir_ / "run.log");
    // File lines put the date before the time.
    EXPECT_TRUE(std::regex_search(file, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d I1 info one\n)")));
    EXPECT_NE(file.find(" I2 info two\n"), std::string::npos);
    EXPECT_NE(file.find(" E1 error one\n"), std::string::npos);
    // A nonempty threadTag appears in brackets after the severity and detail.
    EXPECT_NE(file.find(" W2 [up2] tagged\n"), std::string::npos);
    EXPECT_EQ(file.find("too detailed"), std::string::npos);
}

TEST_F(LoggerTest, MoveFileKeepsAppending) {
    logger.openFile((dir_ / "upload.log").string());
    logger.write(0x11, "before");
    // moveFile carries the open log to the new path, so lines from before and after end up in one
    // file and the old name is gone.
    logger.moveFile((dir_ / "abc.log").string());
    logger.write(0x11, "after");
    EXPECT_EQ(logger.filePath(), (dir_ / "abc.log").string());
    logger.closeFile();
    EXPECT_FALSE(fs::exists(dir_ / "upload.log"));
    std::string file = readFile(dir_ / "abc.log");
    EXPECT_NE(file.find("before"), std::string::npos);
    EXPECT_NE(file.find("after"), std::string::npos);
}

TEST_F(LoggerTest, MoveFileIntoMissingDirectoryStaysOnOldFile) {
    logger.openFile((dir_ / "upload.log").string());
    ::testing::internal::CaptureStderr();
    logger.moveFile((dir_ / "nowhere" / "abc.log").string());
    std::string err = ::testing::internal::GetCapturedStderr();
    // The failed move is reported as an error on standard error, and the logger keeps writing its
    // old file.
    EXPECT_NE(err.find("E1 Error moving log file: "), std::string::npos);
    logger.write(0x11, "still here");
    EXPECT_EQ(logger.filePath(), (dir_ / "upload.log").string());
    logger.closeFile();
    std::string file = readFile(dir_ / "upload.log");
    EXPECT_NE(file.find("still here"), std::string::npos);
    EXPECT_EQ(file.find("Error moving"), std::string::npos);  // the file was closed at that moment
}

TEST_F(LoggerTest, MoveFileWithoutOpenFileOpensTheNewPath) {
    // With no file open, moveFile opens the new path.
    logger.moveFile((dir_ / "fresh.log").string());
    logger.write(0x11, "hello");
    logger.closeFile();
    EXPECT_NE(readFile(dir_ / "fresh.log").find("hello"), std::string::npos);
}

TEST_F(LoggerTest, FatalEndsWithStatusOneAndClosesTheFile) {
    std::string path = (dir_ / "fatal.log").string();
    // EXPECT_EXIT runs each block in a child process, which must exit with status 1 and whose
    // standard error must contain the fatal line; the second block's setThresholds(0, 0) makes
    // fatal print nothing.
    EXPECT_EXIT(
        {
            logger.openFile(path);
            logger.fatal("it broke");
        },
        ::testing::ExitedWithCode(1), "F1 it broke");
    // The child's file holds the fatal line, so fatal writes it to the file before the process
    // ends.
    EXPECT_NE(readFile(path).find("F1 it broke"), std::string::npos);

    // Not enabled for any sink: still ends the process, silently.
    EXPECT_EXIT(
        {
            logger.setThresholds(0, 0);
            logger.fatal("hidden");
        },
        ::testing::ExitedWithCode(1), "^$");
}

TEST_F(LoggerTest, FatalFromWorkerThreadsWhileOthersLog) {
    // Three threads call fatal while four loop on write forever; the process must still exit with
    // 1, so fatal ends it without the joins returning, and standard error must end with one
    // complete worker line.
    EXPECT_EXIT(
        {
            std::vector<std::thread> writers;
            for (int t = 0; t < 4; ++t)
                writers.emplace_back([] {
                    for (;;) logger.write(0x13, "busy");  // below the threshold: exercises the lock only
                });
            std::vector<std::thread> failing;
            for (int t = 0; t < 3; ++t) failing.emplace_back([t] { logger.fatal("worker " + std::to_string(t)); });
            for (auto& thread : failing) thread.join();
            for (auto& thread : writers) thread.join();
        },
        ::testing::ExitedWithCode(1), "F1 worker [0-2]\n$");
}
