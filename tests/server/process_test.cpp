// The vistrel-server program itself: flags, start-up on a free loopback
// port, and a clean stop on SIGTERM and SIGINT with the data kept.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>

#include "test_server.h"

using namespace testserver;

namespace {

// The server binary is found under the build's VISTREL_BIN_DIR; each test skips when it is not
// executable.
const std::string kProgram = std::string(VISTREL_BIN_DIR) + "/bin/vistrel-server";

// A child process whose standard output and error go to one pipe.
class Child {
public:
    // If pipe fails nothing is started and both pid_ and out_ stay -1, so the destructor does
    // nothing.
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        // In the child, standard output and error are both pointed at the pipe's write end, and
        // then both original pipe descriptors are closed.
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kProgram.c_str()));
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(kProgram.c_str(), argv.data());
            // Reached only if execv failed; _Exit leaves at once with status 127 without running
            // destructors or exit handlers copied from the test process.
            std::_Exit(127);
        }
        ::close(fds[1]);
        // The parent keeps only the read end; with its copy of the write end closed, a read
        // returns end-of-file once the child exits.
        out_ = fds[0];
    }

    ~Child() {
        // A child not yet reaped by wait is killed and reaped here, so no server outlives its
        // test.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Reads output until `pattern` matches it or `seconds` pass.
    bool waitForOutput(const std::regex& pattern, double seconds, std::smatch* match = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (match ? std::regex_search(output_, *match, pattern) : std::regex_search(output_, pattern))
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd poller{out_, POLLIN, 0};
            if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            ssize_t n = ::read(out_, buffer, sizeof(buffer));
            // End-of-file or a read error means no more output can arrive, so the wait fails.
            if (n <= 0) return false;
            output_.append(buffer, static_cast<size_t>(n));
        }
    }

    // Waits for the exit; the exit status, or -1 after `seconds`.
    int wait(double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // WNOHANG makes each check return at once; the loop sleeps 10 ms between checks until
            // the deadline.
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                // Collect what is left of the output.
                char buffer[4096];
                ssize_t n;
                // The child has exited, so reading until end-of-file collects everything it wrote.
                while ((n = ::read(out_, buffer, sizeof(buffer))) > 0)
                    output_.append(buffer, static_cast<size_t>(n));
                // A death by signal reports 128 plus the signal number; after the deadline, -1
                // leaves exited_ false so the destructor kills the child.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string output_;
};

int startedPort(Child& child) {
    std::smatch match;
    // Returns 0 if the start-up line with the chosen port does not appear within 20 seconds.
    if (!child.waitForOutput(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), 20, &match)) return 0;
    return std::stoi(match[1].str());
}

Reply call(int port, const std::string& operation, const json& body) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(10, 0);
    return TestServer::toReply(cli.Post(("/api/v1/" + operation).c_str(), body.dump(), "application/json"));
}

}  // namespace

TEST(ServerProgram, HelpAndBadFlags) {
    if (::access(kProgram.c_str(), X_OK) != 0) GTEST_SKIP() << kProgram << " is not built";
    Child help({"--help"});
    EXPECT_EQ(help.wait(10), 0);
    EXPECT_NE(help.output().find("--upload-token-minutes"), std::string::npos) << help.output();
    Child bad({"--quota-gb", "lots"});
    EXPECT_EQ(bad.wait(10), 1);
    EXPECT_NE(bad.output().find("--quota-gb"), std::string::npos) << bad.output();
}

TEST(ServerProgram, StopsCleanlyOnSignalsAndKeepsItsData) {
    if (::access(kProgram.c_str(), X_OK) != 0) GTEST_SKIP() << kProgram << " is not built";
    std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    // Port 0 lets the system pick a free port, which startedPort reads back from the output; both
    // runs share one data directory.
    const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data-dir", dir + "/data",
                                           "--auto-verify"};
    {
        Child server(args);
        int port = startedPort(server);
        ASSERT_GT(port, 0) << server.output();
        EXPECT_NE(server.output().find("http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos);
        EXPECT_EQ(
            call(port, "registerUser", {{"username", "tess"}, {"email", "t@e.st"}, {"password", "password1"}})
                .status,
            200);
        ::kill(server.pid(), SIGTERM);
        // SIGTERM must end in exit status 0 and the Stopped. message, not in a death by signal.
        EXPECT_EQ(server.wait(20), 0) << server.output();
        EXPECT_NE(server.output().find("Stopped."), std::string::npos) << server.output();
    }
    {
        Child server(args);
        int port = startedPort(server);
        ASSERT_GT(port, 0) << server.output();
        // The second run opens the same data directory, so the account registered before SIGTERM
        // must still log in.
        Reply login = call(port, "authenticateUser", {{"username", "tess"}, {"password", "password1"}});
        EXPECT_EQ(login.status, 200) << "the account outlived the process";
        ::kill(server.pid(), SIGINT);
        EXPECT_EQ(server.wait(20), 0) << server.output();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(ServerProgram, RefusesAPortInUse) {
    if (::access(kProgram.c_str(), X_OK) != 0) GTEST_SKIP() << kProgram << " is not built";
    // busy holds a loopback port, so the program given that port must fail to listen and exit with
    // status 1.
    TestServer busy;
    std::string dir = makeTempDir();
    Child server({"--listen", "127.0.0.1:" + std::to_string(busy.port()), "--data-dir", dir + "/data"});
    EXPECT_EQ(server.wait(20), 1);
    EXPECT_NE(server.output().find("Cannot listen on 127.0.0.1:"), std::string::npos) << server.output();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
