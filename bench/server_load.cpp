// Load test of vistrel-server over loopback: requests per second for small
// API calls and MB/s for storage uploads and downloads, with every uploaded
// object checked afterwards (the "lost" counter must stay 0).
//
// The server runs in-process on 127.0.0.1 with a free port and a temporary
// data folder; clients are httplib clients with keep-alive, one per thread.
// Every benchmark has a fixed iteration count, so a run is bounded.
//
// Baselines in the same run: the static index page for the API calls (cost
// of HTTP alone), the download of the same objects for the uploads.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/crypto.h"
#include "server/http_server.h"
#include "support/logger.h"
#include "support/text.h"

namespace {

using json = nlohmann::json;

// The server, its thread, its temporary folder and the account and dataset tokens are shared by
// every benchmark. The constructor must bind a port before run starts and finish setup requests
// before any benchmark sends traffic.
struct LoadServer {
    std::string dir;
    std::unique_ptr<HttpServer> server;
    std::thread thread;
    int port = 0;
    std::string session;
    std::string datasetId;
    std::string datasetToken;

    LoadServer() {
        logger.setThresholds(0, 0);
        // mkdtemp rewrites the trailing XXXXXX in place and creates the folder, so the pattern
        // must be a writable array.
        char pattern[] = "/tmp/vistrel-server-load-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) logger.fatal("Cannot create a temporary folder for the load test.");
        dir = made;
        ServerConfig config;
        config.listenHost = "127.0.0.1";
        // Port 0 lets the OS pick a free port. bind returns it, and 0 or less means failure.
        config.listenPort = 0;
        config.dataDir = dir + "/data";
        config.autoVerify = true;
        // The quota is 1 TiB and the object limit 64 MiB, far above the 4 MiB objects uploaded
        // below.
        config.quotaBytes = uint64_t(1) << 40;
        config.maxObjectBytes = uint64_t(64) << 20;
        config.threads = 8;
        std::string error;
        server = std::make_unique<HttpServer>(config, error);
        if (!error.empty()) logger.fatal(error);
        port = server->bind(error);
        if (port <= 0) logger.fatal(error);
        // The lambda captures this, so the thread must finish before LoadServer goes away, which
        // the destructor's join ensures.
        thread = std::thread([this] { server->run(); });

        // Setup registers an account and authenticates it for the session token. It then creates a
        // dataset whose returned token the upload and finalize calls use.
        httplib::Client cli = client();
        post(cli, "registerUser",
             {{"username", "loadtest"}, {"email", "load@test.io"}, {"password", "password1"}});
        session =
            post(cli, "authenticateUser", {{"username", "loadtest"}, {"password", "password1"}})["userToken"];
        json created = post(cli, "createDataset", {{"numPoints", 1000}, {"region", "us"}}, session);
        datasetId = created["datasetId"];
        datasetToken = created["userToken"];
    }

    ~LoadServer() {
        // stop lets run return and join waits for it. Only after that is the server destroyed, so
        // the thread never touches a freed server.
        server->stop();
        thread.join();
        server.reset();
        std::error_code ignored;
        // The error_code overload keeps a failed delete from throwing out of a destructor.
        std::filesystem::remove_all(dir, ignored);
    }

    httplib::Client client() const {
        httplib::Client cli("127.0.0.1", port);
        // Keep-alive reuses one connection, so per-request timings carry no TCP handshake.
        cli.set_keep_alive(true);
        cli.set_connection_timeout(5, 0);
        cli.set_read_timeout(30, 0);
        cli.set_write_timeout(30, 0);
        // Turning off Nagle's algorithm sends small requests at once instead of holding them back.
        cli.set_tcp_nodelay(true);
        return cli;
    }

    // Setup-only helper. Any transport error or non-200 status ends the process through
    // logger.fatal; otherwise the JSON body is returned parsed.
    static json post(httplib::Client& cli, const std::string& operation, const json& body,
                     const std::string& token = "") {
        httplib::Headers headers;
        // The Bearer header is added only when a token is given, as with registerUser and
        // authenticateUser.
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        auto result = cli.Post(("/api/v1/" + operation).c_str(), headers, body.dump(), "application/json");
        if (!result || result->status != 200) logger.fatal("Load test setup failed at " + operation);
        return json::parse(result->body);
    }
};

LoadServer& loadServer() {
    // The function-local static is built by the first benchmark that runs, shared by all later
    // ones and their threads, and torn down at exit.
    static LoadServer instance;
    return instance;
}

std::string payload(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    // Multiplying by an odd constant and adding 1 spreads small seeds such as 1, 2 and 99 across
    // the state.
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Each byte is the low 8 bits of a xorshift32 state. The same seed always yields the same
        // bytes.
        c = static_cast<char>(state);
    }
    return data;
}

// The smallest metadata document the server accepts when a dataset is
// finalized; the load test publishes only to read its objects back.
json minimalMeta() {
    return {{"attributes", json::array()},
            {"attribution", "N/A"},
            {"blockLevels", {1}},
            {"classes", json::array()},
            {"compressedSize", 0},
            {"contentMax", {1, 1, 1}},
            {"contentMin", {0, 0, 0}},
            {"description", ""},
            {"numPoints", 0},
            {"rootLevel", 1},
            {"rootMax", {1, 1, 1}},
            {"rootMin", {0, 0, 0}},
            {"tileSize", 8},
            {"title", "load"},
            {"version", 1}};
}

void BM_StaticPage(benchmark::State& state) {
    LoadServer& s = loadServer();
    httplib::Client cli = s.client();
    // failed counts transport errors and non-200 answers.
    int64_t failed = 0;
    for (auto _ : state) {
        auto result = cli.Get("/");
        if (!result || result->status != 200) ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    // User counters are summed over threads, so with 4 threads this is the total across all
    // clients.
    state.counters["failed"] = static_cast<double>(failed);
}

void BM_CheckClient(benchmark::State& state) {
    LoadServer& s = loadServer();
    httplib::Client cli = s.client();
    // The body is serialized once, outside the loop, so JSON dumping is not timed.
    const std::string body = json{{"clientName", "vistrel"}, {"clientVersion", "1.0.1"}}.dump();
    int64_t failed = 0;
    for (auto _ : state) {
        auto result = cli.Post("/api/v1/checkClient", body, "application/json");
        if (!result || result->status != 200) ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
}

void BM_ListDatasets(benchmark::State& state) {
    LoadServer& s = loadServer();
    httplib::Client cli = s.client();
    // These requests use the session token from setup.
    httplib::Headers headers{{"Authorization", "Bearer " + s.session}};
    int64_t failed = 0;
    for (auto _ : state) {
        auto result = cli.Post("/api/v1/listDatasets", headers, "{}", "application/json");
        if (!result || result->status != 200) ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
}

// Uploads objects of state.range(0) bytes; range(1) = 1 verifies the SHA-1.
// Afterwards every object this thread sent is downloaded and compared.
void BM_Upload(benchmark::State& state) {
    LoadServer& s = loadServer();
    const size_t size = static_cast<size_t>(state.range(0));
    const bool verify = state.range(1) != 0;
    httplib::Client cli = s.client();
    // Upload authorization happens before the timed loop, so it is not measured.
    json auth = LoadServer::post(cli, "authorizeUpload", {{"datasetId", s.datasetId}}, s.datasetToken);
    std::string url = auth["uploadUrl"];
    std::string path = url.substr(url.find('/', url.find("//") + 2));
    // A seed of thread_index + 1 makes concurrent threads send different bytes, each checked
    // against its own digest.
    std::string data = payload(size, static_cast<uint32_t>(state.thread_index() + 1));
    std::string digest = sha1Hex(data);
    // With range(1) = 0, the server is told "do_not_verify" instead of the digest.
    httplib::Headers headers{{"Authorization", auth["uploadToken"].get<std::string>()},
                             {"X-Bz-Content-Sha1", verify ? digest : std::string("do_not_verify")},
                             {"X-Bz-File-Name", ""}};
    // This reference into headers lets each iteration change only the object name in place. It
    // stays valid because headers gets no inserts or erases.
    auto& nameHeader = headers.find("X-Bz-File-Name")->second;
    std::vector<std::string> names;
    int64_t failed = 0;
    for (auto _ : state) {
        // For example, thread 1, index 9, 262,144 bytes, verified gives "t1_9_262144v". The index
        // comes from names.size(), so each iteration's name is distinct.
        std::string name =
            format("t%d_%zu_%zu%s", state.thread_index(), names.size(), size, verify ? "v" : "n");
        nameHeader = s.datasetId + "/" + name;
        auto result = cli.Post(path.c_str(), headers, data, "application/octet-stream");
        if (!result || result->status != 200) ++failed;
        names.push_back(name);
    }
    // Bytes per thread are iterations × size, for example 60 × 4,194,304.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    state.SetItemsProcessed(state.iterations());

    // Nothing lost: publish and read every object back (outside the timing).
    LoadServer::post(cli, "finalizeDataset",
                     {{"datasetId", s.datasetId},
                      {"meta",
                       minimalMeta()}},
                     s.datasetToken);
    // Each name is fetched through the public /data/ path. A missing object, an error status or a
    // digest mismatch counts as lost, and a single digest suffices because every iteration sent
    // the same bytes.
    int64_t lost = 0;
    for (const std::string& name : names) {
        auto result = cli.Get(("/data/" + s.datasetId + "/" + name).c_str());
        if (!result || result->status != 200 || sha1Hex(result->body) != digest) ++lost;
    }
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["lost"] = static_cast<double>(lost);
}

// Downloads one published object of state.range(0) bytes: the baseline for
// the uploads (same transport, no disk write, no digest, no database).
void BM_Download(benchmark::State& state) {
    LoadServer& s = loadServer();
    const size_t size = static_cast<size_t>(state.range(0));
    httplib::Client cli = s.client();
    // The static once_flag makes this setup run once per process, for both sizes and both thread
    // counts. Other threads block in call_once until it ends.
    static std::once_flag once;
    std::call_once(once, [&] {
        json auth = LoadServer::post(cli, "authorizeUpload", {{"datasetId", s.datasetId}}, s.datasetToken);
        std::string url = auth["uploadUrl"];
        std::string path = url.substr(url.find('/', url.find("//") + 2));
        // Both registered sizes, 262,144 and 4,194,304 bytes, are uploaded together.
        for (size_t n : {size_t(256) << 10, size_t(4) << 20}) {
            httplib::Headers headers{{"Authorization", auth["uploadToken"].get<std::string>()},
                                     {"X-Bz-Content-Sha1", "do_not_verify"},
                                     {"X-Bz-File-Name", s.datasetId + "/download_" + std::to_string(n)}};
            // The result is not checked. A failed upload shows up later as failed downloads.
            cli.Post(path.c_str(), headers, payload(n, 99), "application/octet-stream");
        }
        LoadServer::post(cli, "finalizeDataset",
                         {{"datasetId", s.datasetId},
                          {"meta",
                           minimalMeta()}},
                         s.datasetToken);
    });
    // The name matches the one uploaded for this size.
    const std::string path = "/data/" + s.datasetId + "/download_" + std::to_string(size);
    int64_t failed = 0;
    for (auto _ : state) {
        auto result = cli.Get(path.c_str());
        // Only the body length is compared, not its content.
        if (!result || result->status != 200 || result->body.size() != size) ++failed;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    state.counters["failed"] = static_cast<double>(failed);
}

}  // namespace

// 3000 fixed iterations keep each run bounded, at 1 and then 4 client threads.
BENCHMARK(BM_StaticPage)->Iterations(3000)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CheckClient)->Iterations(3000)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ListDatasets)->Iterations(3000)->Threads(1)->Threads(4)->UseRealTime();
// 256 << 10 is 262,144 bytes, sent unverified and verified. 4 << 20 is 4,194,304 bytes, verified.
// Each case runs 60 iterations at 1 and 2 threads.
BENCHMARK(BM_Upload)
    ->Args({256 << 10, 0})
    ->Args({256 << 10, 1})
    ->Args({4 << 20, 1})
    ->Iterations(60)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
// The sizes match the objects uploaded once in BM_Download's setup.
BENCHMARK(BM_Download)->Arg(256 << 10)->Arg(4 << 20)->Iterations(60)->Threads(1)->Threads(2)->UseRealTime();

// main comes from the library. The shared server is stopped at exit by LoadServer's destructor.
BENCHMARK_MAIN();
