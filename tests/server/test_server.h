// An in-process vistrel-server on 127.0.0.1 with a free port, a private data
// folder, a settable clock and captured verification links, plus a small
// HTTP client with timeouts for the API and storage calls.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/crypto.h"
#include "server/http_server.h"
#include "support/logger.h"

namespace testserver {

using json = nlohmann::json;

// status, the raw text and the parsed JSON of one answer. Non-JSON text leaves body as a discarded
// value.
struct Reply {
    int status = 0;  // 0 when the transfer failed
    json body;
    std::string text;
};

// Verification links by user name, written by the server's threads.
struct LinkBox {
    // Guards links, which the server's threads write while the test thread reads.
    std::mutex mutex;
    std::map<std::string, std::string> links;
    // Returns an empty string for a user with no link yet.
    std::string get(const std::string& user) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = links.find(user);
        return it == links.end() ? std::string() : it->second;
    }
};

// mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
// the pattern. The result is empty if creation fails.
inline std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vistrel-server-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    return made ? std::string(made) : std::string();
}

class TestServer {
public:
    // The test overrides the host, port, data folder, password cost, clock and link callback in
    // the given config; all other settings are kept.
    explicit TestServer(ServerConfig base = ServerConfig()) : config_(std::move(base)) {
        // Sets both logger thresholds to 0.
        logger.setThresholds(0, 0);
        dir_ = makeTempDir();
        config_.listenHost = "127.0.0.1";
        // Port 0 lets the system pick a free port. bind() reports which one, and a restart gets a
        // new one.
        config_.listenPort = 0;
        config_.dataDir = dir_ + "/data";
        // The lowest password hashing limits this config sets.
        config_.passwordOpsLimit = 1;
        config_.passwordMemLimit = 8192;
        // The lambda captures a copy of the shared pointer, so the server reads the same atomic
        // that advance() changes, from any thread.
        auto now = now_;
        config_.clock = [now] { return now->load(); };
        auto links = links_;
        // Links are stored under the user name given to the callback, for link() to read.
        config_.onVerificationLink = [links](const std::string& user, const std::string& link) {
            std::lock_guard<std::mutex> lock(links->mutex);
            links->links[user] = link;
        };
        start();
    }

    // Stops before deleting so no server thread still uses the folder. The error_code form keeps
    // remove_all from throwing in the destructor.
    ~TestServer() {
        stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // Builds a new HttpServer from the same config each time, so a restart reuses the data folder.
    void start() {
        std::string error;
        server_ = std::make_unique<HttpServer>(config_, error);
        // A failed ASSERT here returns only from start(), so the calling test keeps running with
        // no server.
        ASSERT_EQ(error, "");
        port_ = server_->bind(error);
        ASSERT_GT(port_, 0) << error;
        // run() blocks, so it goes on its own thread until stop().
        thread_ = std::thread([this] { server_->run(); });
    }

    void stop() {
        // Returns at once if already stopped, which lets the destructor call it after a test's own
        // stop().
        if (!server_) return;
        server_->stop();
        if (thread_.joinable()) thread_.join();
        // Dropping the server after the join means no thread can still be using it.
        server_.reset();
    }

    // Stops and starts again on the same data folder (a new port).
    void restart() {
        stop();
        start();
    }

    // Moves the clock the server sees forward; tests use it to expire tokens.
    void advance(int64_t seconds) { *now_ += seconds; }
    int64_t now() const { return now_->load(); }
    int port() const { return port_; }
    // Dereferences server_, so it needs a running server.
    std::string baseUrl() const { return server_->baseUrl(); }
    const std::string& dataDir() const { return config_.dataDir; }
    Service& service() { return server_->service(); }
    std::string link(const std::string& user) { return links_->get(user); }
    const ServerConfig& config() const { return config_; }

    // Each call builds a fresh client on the current port, so clients from before a restart are
    // not reused.
    std::unique_ptr<httplib::Client> client() const {
        auto cli = std::make_unique<httplib::Client>("127.0.0.1", port_);
        cli->set_connection_timeout(5, 0);
        cli->set_read_timeout(20, 0);
        cli->set_write_timeout(20, 0);
        cli->set_tcp_nodelay(true);
        return cli;
    }

    // Posts the JSON body to /api/v1/<operation>, sending any token as a Bearer header.
    Reply api(const std::string& operation, const json& body, const std::string& token = "") const {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        auto cli = client();
        auto result = cli->Post(("/api/v1/" + operation).c_str(), headers, body.dump(), "application/json");
        return toReply(result);
    }

    // A storage upload as the client sends it.
    Reply upload(const std::string& path, const std::string& token, const std::string& fileName,
                 const std::string& data, const std::string& sha1 = "do_not_verify") const {
        // The upload token goes in as-is, with no "Bearer " prefix. The name and digest go in
        // their own headers.
        httplib::Headers headers{
            {"Authorization", token}, {"X-Bz-File-Name", fileName}, {"X-Bz-Content-Sha1", sha1}};
        auto cli = client();
        auto result = cli->Post(path.c_str(), headers, data, "application/octet-stream");
        return toReply(result);
    }

    // Unlike api() and upload(), this does not parse JSON. status stays 0 if the transfer fails.
    Reply get(const std::string& path, const httplib::Headers& headers = {}) const {
        auto cli = client();
        auto result = cli->Get(path.c_str(), headers);
        Reply reply;
        if (result) {
            reply.status = result->status;
            reply.text = result->body;
        }
        return reply;
    }

    // A failed transfer returns status 0 with empty text and no parsed body.
    static Reply toReply(const httplib::Result& result) {
        Reply reply;
        if (!result) return reply;
        reply.status = result->status;
        reply.text = result->body;
        // Parsing with exceptions off gives a discarded value for non-JSON text instead of
        // throwing.
        reply.body = json::parse(result->body, nullptr, false);
        return reply;
    }

private:
    ServerConfig config_;
    std::string dir_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    // Shared with the clock lambda in the config, so the value outlives any single HttpServer.
    std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(1700000000);
    std::shared_ptr<LinkBox> links_ = std::make_shared<LinkBox>();
};

// Registers (auto-verified servers only) and logs in; returns the session token.
inline std::string loginNew(const TestServer& server, const std::string& name,
                            const std::string& password = "password1") {
    // Registers and then logs in. A failure only EXPECTs, so the test continues with an empty
    // token.
    Reply reg = server.api("registerUser",
                           {{"username", name}, {"email", name + "@example.com"}, {"password", password}});
    EXPECT_EQ(reg.status, 200) << reg.text;
    Reply login = server.api("authenticateUser", {{"username", name}, {"password", password}});
    EXPECT_EQ(login.status, 200) << login.text;
    return login.body.value("userToken", "");
}

struct Dataset {
    std::string id;
    std::string token;  // dataset token
};

// The token in the reply's userToken field becomes the dataset token.
inline Dataset createDataset(const TestServer& server, const std::string& session,
                             uint64_t numPoints = 1000) {
    Reply reply =
        server.api("createDataset", {{"numPoints", numPoints}, {"region", "auto"}, {"version", 1}}, session);
    EXPECT_EQ(reply.status, 200) << reply.text;
    return {reply.body.value("datasetId", ""), reply.body.value("userToken", "")};
}

struct UploadAuth {
    std::string path;  // the upload address without scheme and host
    std::string token;
};

inline UploadAuth authorize(const TestServer& server, const Dataset& dataset) {
    Reply reply = server.api("authorizeUpload", {{"datasetId", dataset.id}}, dataset.token);
    EXPECT_EQ(reply.status, 200) << reply.text;
    std::string url = reply.body.value("uploadUrl", "");
    std::string base = server.baseUrl();
    EXPECT_EQ(url.rfind(base, 0), 0u) << url;
    return {"/" + url.substr(base.size()), reply.body.value("uploadToken", "")};
}

// A complete set of finalize metadata. Only the title varies between calls.
inline json sampleMeta(const std::string& title = "Sample") {
    return {{"attributes", {"color", "intensity"}},
            {"attribution", "N/A"},
            {"blockLevels", {4, 7, 9}},
            {"classes", {2, 6}},
            {"compressedSize", 12345},
            {"contentMax", {100.37, 20.0, 3.5}},
            {"contentMin", {1.0, 2.0, 3.0}},
            {"description", "A test cloud"},
            {"numPoints", 900},
            {"rootLevel", 9},
            {"rootMax", {256.0, 256.0, 256.0}},
            {"rootMin", {0.0, 0.0, 0.0}},
            {"tileSize", 8},
            {"title", title},
            {"version", 1}};
}

// Deterministic pseudo-random bytes.
inline std::string randomBytes(size_t size, uint32_t seed) {
    // The same size and seed always give the same bytes, so a test can regenerate data instead of
    // keeping it.
    std::string data(size, '\0');
    // Seed 0 starts the state at 1. An all-zero state would stay zero under the shifts below.
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : data) {
        // One xorshift step per byte, keeping the low 8 bits.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xFF);
    }
    return data;
}

// A small real JPEG of the given size.
inline std::string makeJpeg(int width, int height) {
    // An RGB buffer filled with a repeating ramp so the image is not blank.
    std::vector<unsigned char> pixels(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>((i * 7) & 0xFF);
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means rows are packed at width times 3 bytes. It uses 4:2:0 subsampling at
    // quality 80, and the library allocates out.
    tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    // The bytes are copied out before tjFree releases the library's buffer.
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

// Sends raw bytes on a new loopback connection, optionally closes the
// sending side, and returns what comes back until the server closes the
// connection or `seconds` pass; `closed` tells which of the two happened.
inline std::string rawExchange(int port, const std::string& request, double seconds, bool* closed = nullptr,
                               bool abortAfterSend = false) {
    // closed is reset first, so it ends true only when recv reports the peer closed or failed.
    if (closed) *closed = false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A failed socket or connect gives an empty answer, with closed left false.
    if (fd < 0) return std::string();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return std::string();
    }
    size_t sent = 0;
    // Loops because send may take only part of the request. It gives up on an error and keeps what
    // was sent.
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // Closing right after sending, without reading, simulates a client that goes away mid-upload.
    if (abortAfterSend) {
        ::close(fd);
        return std::string();
    }
    std::string answer;
    // A single deadline limits the whole read, not each poll.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd poller{fd, POLLIN, 0};
        // A poll timeout or error ends the read with closed left false.
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Polls until the condition holds or about `seconds` pass.
template <typename Condition>
bool waitFor(Condition condition, double seconds = 5) {
    // Checks the condition every 10 ms. It returns true as soon as it holds and false once the
    // deadline has passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Counts regular files in all subfolders. An empty directory counts 0, and a missing or unreadable
// directory ends the walk without throwing.
inline size_t countFiles(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) ++n;
    }
    return n;
}

}  // namespace testserver
