// Storage uploads and serving over loopback: header and path attacks,
// SHA-1 checks, restart persistence, cut-off uploads, concurrent uploads,
// fault injection, published objects and pages.
#include <fstream>

#include "server/jpeg_check.h"
#include "server/validation.h"
#include "support/text.h"
#include "test_server.h"

using namespace testserver;

namespace {

// Auto-verification lets loginNew register and log in without a verification link. The 1 << 20
// (1048576) byte object limit is what the length test probes at exactly and one over. The 2-second
// socket timeout is what the stalled upload in the cut-off test outlasts by waiting 3 seconds.
ServerConfig smallObjects() {
    ServerConfig config;
    config.autoVerify = true;
    config.maxObjectBytes = 1 << 20;
    config.socketTimeoutSeconds = 2;
    return config;
}

// A user with one dataset and an upload authorization.
struct Publisher {
    std::string session;
    Dataset dataset;
    UploadAuth upload;

    // The steps depend on each other in this order: the session creates the dataset, and the
    // dataset's own token asks for the upload authorization. Each helper only EXPECTs a 200, so a
    // failed step leaves empty strings that later calls will trip over.
    Publisher(const TestServer& server, const std::string& name) {
        session = loginNew(server, name);
        dataset = createDataset(server, session);
        upload = authorize(server, dataset);
    }

    // The name is relative to the dataset and gets the "<datasetId>/" prefix added. The default
    // digest value skips SHA-1 verification, so callers pass sha1Hex(data) only where the check
    // itself matters.
    Reply put(const TestServer& server, const std::string& name, const std::string& data,
              const std::string& sha1 = "do_not_verify") const {
        return server.upload(upload.path, upload.token, dataset.id + "/" + name, data, sha1);
    }

    // Finalizing publishes the dataset, which /data/ and page requests need before they answer
    // with anything but 404. The title carries markup so the page test can check escaping.
    // ASSERT_EQ in a void function only returns from this method, not from the test.
    void finalize(const TestServer& server) const {
        ASSERT_EQ(
            server
                .api("finalizeDataset", {{"datasetId", dataset.id}, {"meta", sampleMeta("<b>Bold</b> & co")}},
                     dataset.token)
                .status,
            200);
    }
};

// Builds a request head by hand for rawExchange. The announced length need not match the bytes
// sent after it, which is how the tests announce too much, cut a body short or stall mid-body.
std::string writeRequestHead(const std::string& path, const std::string& token, const std::string& name,
                             uint64_t length, const std::string& sha1 = "do_not_verify") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token +
           "\r\nX-Bz-File-Name: " + name + "\r\nX-Bz-Content-Sha1: " + sha1 +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// Opens in binary mode and truncates any existing file, so it can replace a stored object's bytes
// without its record changing.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

}  // namespace

TEST(ServerStorage, UploadAnswersWithTheStoredDigest) {
    TestServer server(smallObjects());
    Publisher p(server, "ann");
    // 100000 bytes with seed 7, large enough to need several socket reads, and well under the 1
    // MiB limit.
    std::string data = randomBytes(100000, 7);
    std::string sha1 = sha1Hex(data);
    Reply reply = p.put(server, "r0.bin", data);
    ASSERT_EQ(reply.status, 200) << reply.text;
    // The reply names the object by its full "<datasetId>/<name>" form, not by the relative name
    // passed to put.
    EXPECT_EQ(reply.body["fileName"], p.dataset.id + "/r0.bin");
    EXPECT_EQ(reply.body["contentLength"], data.size());
    EXPECT_EQ(reply.body["contentSha1"], sha1);
    EXPECT_FALSE(reply.body.value("fileId", "").empty());

    // A digest given in upper case is verified too; an empty object is fine.
    std::string upper = sha1;
    // Upper-cases the hex digest. The 200 below shows the comparison ignores case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(p.put(server, "r1.bin", data, upper).status, 200);
    EXPECT_EQ(p.put(server, "empty", "", sha1Hex("")).status, 200);
    // Objects land at objects/<datasetId>/<name> under the data folder. The restart-repair test
    // edits this same layout directly.
    std::ifstream stored(server.dataDir() + "/objects/" + p.dataset.id + "/r0.bin", std::ios::binary);
    std::string onDisk((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, data);
}

TEST(ServerStorage, BadFileNamesAreRefusedAndWriteNothing) {
    TestServer server(smallObjects());
    Publisher p(server, "bea");
    const std::string id = p.dataset.id;
    std::string upperId = id;
    // The dataset id differs from this one only in case, to show the prefix match is
    // case-sensitive.
    for (char& c : upperId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each name breaks the form "<datasetId>/<one plain segment>". The cases are an empty or
    // missing segment, dot segments, extra or leading slashes, an escaped slash, a space, a tab or
    // a backslash, a segment one character too long, and a prefix that is wrong-cased, truncated
    // or run into the segment.
    const std::string names[] = {
        "",
        id,
        id + "/",
        "../x",
        id + "/..",
        id + "/.",
        id + "/...",
        id + "/../x",
        id + "/../../etc/passwd",
        id + "//x",
        id + "/a/b",
        "/" + id + "/x",
        "/etc/passwd",
        id + "/x y",
        id + "/x%2F..",
        id + "/..\\x",
        id + "/x\ty",
        id + "/" + std::string(kMaxObjectNameLength + 1, 'a'),
        upperId + "/x",
        id.substr(1) + "/x",
        id + "x/y",
    };
    // Every refusal must be a 400 both in the HTTP status and in the JSON body's "status" field.
    for (const std::string& name : names) {
        Reply reply = server.upload(p.upload.path, p.upload.token, name, "payload");
        EXPECT_EQ(reply.status, 400) << "'" << name << "'";
        EXPECT_EQ(reply.body.value("status", 0), 400) << reply.text;
    }
    // Neither a final object nor a temporary file may exist after all those refusals.
    EXPECT_EQ(countFiles(server.dataDir() + "/objects") + countFiles(server.dataDir() + "/tmp"), 0u);
    // A segment of exactly kMaxObjectNameLength characters is accepted, so the limit is inclusive.
    EXPECT_EQ(p.put(server, std::string(kMaxObjectNameLength, 'a'), "ok").status, 200);
}

TEST(ServerStorage, TokenMustBeValidAndForThisDataset) {
    ServerConfig config = smallObjects();
    // Upload tokens live 600 seconds on the test clock, which the advance calls below walk up to
    // and past.
    config.uploadTokenSeconds = 600;
    TestServer server(config);
    Publisher p(server, "cid");
    Publisher other(server, "dan");
    // Empty, unknown, "Bearer "-prefixed, dataset and session tokens are all 401. Storage takes
    // the bare upload token, unlike api(), which adds "Bearer ".
    EXPECT_EQ(server.upload(p.upload.path, "", p.dataset.id + "/x", "data").status, 401);
    EXPECT_EQ(server.upload(p.upload.path, std::string(64, 'f'), p.dataset.id + "/x", "data").status, 401);
    EXPECT_EQ(server.upload(p.upload.path, "Bearer " + p.upload.token, p.dataset.id + "/x", "data").status,
              401);
    EXPECT_EQ(server.upload(p.upload.path, p.dataset.token, p.dataset.id + "/x", "data").status, 401)
        << "the dataset token is no upload token";
    EXPECT_EQ(server.upload(p.upload.path, p.session, p.dataset.id + "/x", "data").status, 401);
    // Another dataset's prefix, through either address.
    EXPECT_EQ(p.put(server, "../" + other.dataset.id + "/x", "data").status, 400);
    // A well-formed name in another dataset is 403 whether it is sent to this dataset's address
    // or, below, to the other dataset's address with this token.
    EXPECT_EQ(server.upload(p.upload.path, p.upload.token, other.dataset.id + "/x", "data").status, 403);
    EXPECT_EQ(server.upload(other.upload.path, p.upload.token, other.dataset.id + "/x", "data").status, 403);
    // An upload path that was never handed out is 404.
    EXPECT_EQ(server.upload("/storage/upload/nothere", p.upload.token, p.dataset.id + "/x", "data").status,
              404);

    // At 599 seconds the token still works; one more second makes 600 and it expires. Expiry
    // therefore happens at the full lifetime, not after it.
    server.advance(599);
    EXPECT_EQ(p.put(server, "x", "data").status, 200);
    server.advance(1);
    Reply expired = p.put(server, "y", "data");
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body.value("code", ""), "expired_auth_token");
    // A new authorization gives a working token again after the expiry.
    UploadAuth fresh = authorize(server, p.dataset);
    EXPECT_EQ(server.upload(fresh.path, fresh.token, p.dataset.id + "/y", "data").status, 200);
    // None of the cross-dataset attempts wrote into the other dataset's folder.
    EXPECT_EQ(countFiles(server.dataDir() + "/objects/" + other.dataset.id), 0u);
}

TEST(ServerStorage, LengthAndDigestHeadersAreEnforced) {
    TestServer server(smallObjects());
    Publisher p(server, "eve");
    std::string data = randomBytes(4096, 3);
    // A wrong or malformed digest.
    Reply wrong = p.put(server, "a", data, sha1Hex(data + "x"));
    EXPECT_EQ(wrong.status, 400);
    // The refusal message names the Sha1 header.
    EXPECT_NE(wrong.body.value("message", "").find("Sha1"), std::string::npos);
    // The digests are too short, 40 non-hex characters, 41 characters, and empty. Each is refused
    // as 400.
    for (const std::string& digest :
         {std::string("abc"), std::string(40, 'g'), std::string(41, 'a'), std::string()}) {
        EXPECT_EQ(p.put(server, "a", data, digest).status, 400) << digest;
    }
    // Exactly the limit, and one byte over it (refused before the body).
    EXPECT_EQ(p.put(server, "big", std::string(1 << 20, 'b')).status, 200);
    bool overClosed = false;
    // Announces 1048577 bytes but sends only 4 body bytes. A 400 that arrives within the 5-second
    // wait, followed by a close, shows the length was refused from the head alone.
    std::string over = rawExchange(
        server.port(),
        writeRequestHead(p.upload.path, p.upload.token, p.dataset.id + "/over", (1 << 20) + 1) + "bbbb", 5,
        &overClosed);
    EXPECT_EQ(over.rfind("HTTP/1.1 400", 0), 0u) << over;
    EXPECT_TRUE(overClosed);

    // A huge announced length is refused at once, before any body, and the
    // connection ends with the answer.
    for (const char* length : {"99999999999", "18446744073709551616", "-5", "12abc"}) {
        std::string head =
            "POST " + p.upload.path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + p.upload.token +
            "\r\nX-Bz-File-Name: " + p.dataset.id + "/huge\r\nX-Bz-Content-Sha1: do_not_verify\r\n" +
            "Content-Length: " + length + "\r\n\r\nsome bytes";
        bool closed = false;
        std::string answer = rawExchange(server.port(), head, 5, &closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << length << ": " << answer;
        EXPECT_TRUE(closed) << length;
    }
    // No temporary file survives any refusal, and none of the refused names became objects.
    EXPECT_EQ(countFiles(server.dataDir() + "/tmp"), 0u);
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/objects/" + p.dataset.id + "/a"));
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/objects/" + p.dataset.id + "/huge"));
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/objects/" + p.dataset.id + "/over"));
}

TEST(ServerStorage, RefusedUploadKeepsTheConnectionInStep) {
    // A refused body that was read in full leaves the connection usable: the
    // next request on it is answered, not mistaken for body bytes.
    TestServer server(smallObjects());
    Publisher p(server, "fay");
    std::string body = randomBytes(30000, 9);
    // Keep-alive makes both posts try to share one socket.
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_keep_alive(true);
    cli.set_read_timeout(5, 0);
    std::atomic<int> connections{0};
    // httplib calls this hook for each new socket it opens, so the counter counts connections.
    cli.set_socket_options([&connections](int) { ++connections; });
    httplib::Headers headers{{"Authorization", p.upload.token},
                             {"X-Bz-File-Name", p.dataset.id + "/../x"},
                             {"X-Bz-Content-Sha1", "do_not_verify"}};
    // The dot segment gets this refused, but the full 30000-byte body is still sent after the
    // head.
    auto refused = cli.Post(p.upload.path.c_str(), headers, body, "application/octet-stream");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    // The same headers are reused, with only the name changed to a valid one.
    headers.find("X-Bz-File-Name")->second = p.dataset.id + "/fine";
    auto accepted = cli.Post(p.upload.path.c_str(), headers, body, "application/octet-stream");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    // One connection means the server consumed the refused body and kept the socket. Closing it
    // would have made the client reconnect, and leaving the body unread would have made it parse
    // body bytes as the next request.
    EXPECT_EQ(connections.load(), 1);
}

TEST(ServerStorage, CutOffUploadLeavesNothing) {
    TestServer server(smallObjects());
    Publisher p(server, "gil");
    // A 50000-byte body. Both attempts announce its full size but send only part of it.
    std::string body = randomBytes(50000, 4);
    // Half the body, then the client goes away.
    rawExchange(server.port(),
                writeRequestHead(p.upload.path, p.upload.token, p.dataset.id + "/half", body.size()) +
                    body.substr(0, body.size() / 2),
                0, nullptr, true);
    // Half the body, then the client stalls past the socket timeout.
    rawExchange(server.port(),
                writeRequestHead(p.upload.path, p.upload.token, p.dataset.id + "/stall", body.size()) +
                    body.substr(0, 100),
                3);
    // The server removes the partial temporary files once the abort or the 2-second socket timeout
    // ends each upload. waitFor allows up to 5 seconds.
    EXPECT_TRUE(waitFor([&] { return countFiles(server.dataDir() + "/tmp") == 0; }));
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/objects/" + p.dataset.id + "/half"));
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/objects/" + p.dataset.id + "/stall"));
    // Neither partial upload counts toward the dataset size.
    json list = server.api("listDatasets", json::object(), p.session).body;
    EXPECT_EQ(list["datasets"][0]["size"], 0);
    // Startup after a restart must not turn anything left over into an object either.
    server.restart();
    EXPECT_EQ(countFiles(server.dataDir() + "/objects"), 0u);
}

TEST(ServerStorage, ObjectsAndRecordsSurviveARestart) {
    TestServer server(smallObjects());
    Publisher p(server, "hal");
    std::vector<std::string> objects;
    uint64_t total = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        // Sizes are 1000, 4000, 7000, 10000 and 13000 with seeds 0 to 4, so total ends at 35000.
        objects.push_back(randomBytes(1000 + 3000 * i, i));
        total += objects.back().size();
        std::string name = format("r%u", i);
        ASSERT_EQ(p.put(server, name, objects.back(), sha1Hex(objects.back())).status, 200);
    }
    p.finalize(server);
    // The dataset is finalized before the restart, so the objects should be served afterwards
    // without finalizing again.
    server.restart();

    json list = server.api("listDatasets", json::object(), p.session).body;
    ASSERT_EQ(list["datasets"].size(), 1u) << "the session survived too";
    EXPECT_EQ(list["datasets"][0]["size"], total);
    for (size_t i = 0; i < objects.size(); ++i) {
        // Reads each object back through the public /data/ path and compares its bytes.
        EXPECT_EQ(server.get("/data/" + p.dataset.id + format("/r%zu", i)).text, objects[i]) << i;
    }
    // Upload and dataset tokens too, but the base address changed with the
    // port: ask again for an address.
    UploadAuth again = authorize(server, p.dataset);
    EXPECT_EQ(server.upload(again.path, p.upload.token, p.dataset.id + "/late", "late").status, 200);
}

TEST(ServerStorage, RestartRepairsWhatACrashLeft) {
    TestServer server(smallObjects());
    Publisher p(server, "ida");
    std::string keep = randomBytes(2000, 1), lost = randomBytes(3000, 2), grown = randomBytes(100, 3);
    ASSERT_EQ(p.put(server, "keep", keep).status, 200);
    ASSERT_EQ(p.put(server, "lost", lost).status, 200);
    ASSERT_EQ(p.put(server, "grown", grown).status, 200);
    // The server is stopped first so the edits below happen while nothing is running.
    server.stop();
    std::string dir = server.dataDir() + "/objects/" + p.dataset.id;
    // A temporary file of an upload in progress, a file renamed into place
    // whose record was never written, a recorded file that vanished, a file
    // replaced without its record, and a folder of no dataset.
    writeFile(server.dataDir() + "/tmp/abcdefghij", "partial");
    writeFile(dir + "/unrecorded", "orphan");
    std::filesystem::remove(dir + "/lost");
    std::string replaced = randomBytes(700, 4);
    writeFile(dir + "/grown", replaced);
    std::filesystem::create_directory(server.dataDir() + "/objects/zzzzzzzzzz");
    writeFile(server.dataDir() + "/objects/zzzzzzzzzz/x", "stray");
    // Starting again makes the server repair the folders against its records.
    server.start();

    // The temporary file, the unrecorded object and the stray folder with its file are all
    // removed.
    EXPECT_EQ(countFiles(server.dataDir() + "/tmp"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/unrecorded"));
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/objects/zzzzzzzzzz"));
    json list = server.api("listDatasets", json::object(), p.session).body;
    // The size is 2000 (keep) plus 700 (grown's new contents) = 2700. The vanished "lost" file
    // drops out, and "grown" is counted at its size on disk, not the 100 bytes recorded.
    EXPECT_EQ(list["datasets"][0]["size"], keep.size() + replaced.size());
    p.finalize(server);
    // The object that vanished is 404 even after publishing.
    EXPECT_EQ(server.get("/data/" + p.dataset.id + "/lost").status, 404);
    auto cli = server.client();
    auto head = cli->Get(("/data/" + p.dataset.id + "/grown").c_str());
    ASSERT_TRUE(head);
    // The ETag matches the digest of the replaced bytes, so repair recomputed it rather than
    // keeping the recorded one.
    EXPECT_EQ(head->get_header_value("ETag"), "\"" + sha1Hex(replaced) + "\"");
}

TEST(ServerStorage, ConcurrentUploadsKeepEveryObjectIntact) {
    ServerConfig config = smallObjects();
    // Six server threads match the six client threads, so the uploads can really overlap.
    config.threads = 6;
    TestServer server(config);
    Publisher a(server, "jon");
    Publisher b(server, "kai");
    constexpr int kClients = 6;
    constexpr int kObjectsEach = 12;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // Even clients upload to a and odd ones to b, giving each publisher 3 clients and 36
            // objects.
            const Publisher& p = c % 2 ? b : a;
            // Each worker authorizes for itself, as the upload queue does.
            UploadAuth auth = authorize(server, p.dataset);
            for (int i = 0; i < kObjectsEach; ++i) {
                // The size is 1000 + (c*131 + i*977) % 200000. The largest sum, 5*131 + 11*977 =
                // 11402, never reaches the modulus, so sizes run from 1000 to 12402. For example
                // c=1, i=2 gives 3085 bytes with seed 102.
                std::string data =
                    randomBytes(1000 + static_cast<size_t>((c * 131 + i * 977) % 200000), c * 100 + i);
                std::string name = p.dataset.id + "/c" + std::to_string(c) + "_" + std::to_string(i);
                Reply reply = server.upload(auth.path, auth.token, name, data, sha1Hex(data));
                // Failures are counted in an atomic and checked on the main thread after join,
                // rather than asserted inside the workers.
                if (reply.status != 200 || reply.body.value("contentSha1", "") != sha1Hex(data)) ++failures;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0);
    a.finalize(server);
    b.finalize(server);
    uint64_t expected[2] = {0, 0};
    // The same size and seed formula regenerates each object's bytes, and its size is added to its
    // publisher's expected total.
    for (int c = 0; c < kClients; ++c) {
        const Publisher& p = c % 2 ? b : a;
        for (int i = 0; i < kObjectsEach; ++i) {
            std::string data =
                randomBytes(1000 + static_cast<size_t>((c * 131 + i * 977) % 200000), c * 100 + i);
            expected[c % 2] += data.size();
            Reply got =
                server.get("/data/" + p.dataset.id + "/c" + std::to_string(c) + "_" + std::to_string(i));
            EXPECT_EQ(sha1Hex(got.text), sha1Hex(data)) << c << " " << i;
        }
    }
    EXPECT_EQ(server.api("listDatasets", json::object(), a.session).body["datasets"][0]["size"], expected[0]);
    EXPECT_EQ(server.api("listDatasets", json::object(), b.session).body["datasets"][0]["size"], expected[1]);
    // No temporary file remains once all concurrent uploads are done.
    EXPECT_EQ(countFiles(server.dataDir() + "/tmp"), 0u);
}

TEST(ServerStorage, ReplacingAnObjectAdjustsTheSize) {
    TestServer server(smallObjects());
    Publisher p(server, "lou");
    ASSERT_EQ(p.put(server, "r0", std::string(500, 'a')).status, 200);
    ASSERT_EQ(p.put(server, "r0", std::string(200, 'b')).status, 200);
    ASSERT_EQ(p.put(server, "r1", std::string(50, 'c')).status, 200);
    // The second put replaces r0, so the size is 200 + 50 = 250, not 500 + 200 + 50.
    EXPECT_EQ(server.api("listDatasets", json::object(), p.session).body["datasets"][0]["size"], 250);
    p.finalize(server);
    EXPECT_EQ(server.get("/data/" + p.dataset.id + "/r0").text, std::string(200, 'b'));
}

TEST(ServerStorage, UploadsStopAtTheQuota) {
    ServerConfig config = smallObjects();
    // A 1000-byte quota shared by all of this user's datasets.
    config.quotaBytes = 1000;
    TestServer server(config);
    std::string session = loginNew(server, "ken");
    Dataset small = createDataset(server, session, 20);  // reserves 100 bytes
    Dataset d = createDataset(server, session, 100);     // reserves 500 bytes
    UploadAuth upload = authorize(server, d);
    auto put = [&](const std::string& name, size_t size) {
        return server.upload(upload.path, upload.token, d.id + "/" + name, std::string(size, 'q'));
    };
    // The other dataset's reservation leaves 900 bytes for this one, which
    // may outgrow its own 500-byte estimate up to that room.
    EXPECT_EQ(put("a", 400).status, 200);
    Reply over = put("b", 501);
    EXPECT_EQ(over.status, 403);
    EXPECT_EQ(over.body.value("code", ""), "storage_cap_exceeded");
    EXPECT_EQ(put("b", 500).status, 200);
    EXPECT_EQ(put("c", 1).status, 403);
    // Replacing an object counts only the difference.
    EXPECT_EQ(put("a", 401).status, 403);
    EXPECT_EQ(put("a", 399).status, 200);
    EXPECT_EQ(put("c", 1).status, 200);
    // Freeing the other reservation makes room.
    ASSERT_EQ(server.api("uploadFinished", {{"datasetId", small.id}}, small.token).status, 200);
    // Ending the small dataset's upload releases its 100 bytes, so room is 1000. d fits exactly at
    // 1000, and e's one byte would make 1001.
    EXPECT_EQ(put("d", 100).status, 200);
    EXPECT_EQ(put("e", 1).status, 403);
    const json list = server.api("listDatasets", json::object(), session).body;
    for (const auto& item : list["datasets"]) {
        // d holds 399 + 500 + 1 + 100 = 1000 bytes, and the small dataset never stored anything.
        EXPECT_EQ(item["size"], item["id"] == d.id ? 1000 : 0);
    }
    // The refused object left no file.
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/objects/" + d.id + "/e"));
}

TEST(ServerStorage, InjectedFailuresStoreNothing) {
    ServerConfig failing = smallObjects();
    // A rate of 1 makes every upload fail with the configured 503.
    failing.failUploadRate = 1;
    failing.failUploadStatus = 503;
    TestServer server(failing);
    Publisher p(server, "max");
    Reply reply = p.put(server, "r0", randomBytes(20000, 1));
    EXPECT_EQ(reply.status, 503);
    // Even the injected failure answers with a JSON object.
    EXPECT_TRUE(reply.body.is_object());
    // A malformed name still gets its 400, so validation runs before the injected failure.
    EXPECT_EQ(p.put(server, "../bad", "x").status, 400) << "real refusals come first";

    ServerConfig dropping = smallObjects();
    dropping.dropUploadRate = 1;
    TestServer dropper(dropping);
    Publisher q(dropper, "ned");
    // With every answer dropped, Reply keeps status 0, its value for a failed transfer.
    EXPECT_EQ(q.put(dropper, "r0", randomBytes(20000, 2)).status, 0) << "the answer breaks off";
    // Neither kind of injected failure leaves an object, and the dropped uploads leave no
    // temporary file.
    EXPECT_EQ(countFiles(server.dataDir() + "/objects") + countFiles(dropper.dataDir() + "/objects"), 0u);
    EXPECT_EQ(countFiles(dropper.dataDir() + "/tmp"), 0u);
}

TEST(ServerStorage, PublishedObjectsAreServedWithRangesAndCounted) {
    TestServer server(smallObjects());
    Publisher p(server, "ola");
    std::string data = randomBytes(10000, 5);
    ASSERT_EQ(p.put(server, "tile.bin", data).status, 200);
    ASSERT_EQ(p.put(server, "meta.json", "{\"a\":1}").status, 200);
    // An object named "<datasetId>.log" is stored but never served.
    ASSERT_EQ(p.put(server, p.dataset.id + ".log", "private log").status, 200);
    const std::string base = "/data/" + p.dataset.id + "/";
    // Before finalizing, both objects and the dataset page are 404.
    EXPECT_EQ(server.get(base + "tile.bin").status, 404) << "not published yet";
    EXPECT_EQ(server.get("/" + p.dataset.id).status, 404);
    p.finalize(server);

    auto cli = server.client();
    auto whole = cli->Get((base + "tile.bin").c_str());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, data);
    std::string etag = whole->get_header_value("ETag");
    EXPECT_EQ(etag, "\"" + sha1Hex(data) + "\"");
    // The whole-object answer has the digest as ETag, some Cache-Control, and a content type taken
    // from the name.
    EXPECT_FALSE(whole->get_header_value("Cache-Control").empty());
    EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");

    // The byte range is inclusive: 100-199 is 100 bytes, reported against the 10000-byte total.
    auto part = cli->Get((base + "tile.bin").c_str(), {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, data.substr(100, 100));
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/10000");

    // A matching If-None-Match yields 304 with no body.
    auto cached = cli->Get((base + "tile.bin").c_str(), {{"If-None-Match", etag}});
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->status, 304);
    EXPECT_TRUE(cached->body.empty());

    auto meta = cli->Get((base + "meta.json").c_str());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(server.get(base + p.dataset.id + ".log").status, 404) << "logs stay private";
    // A dot segment and an unknown name are both 404 on the public path.
    EXPECT_EQ(server.get(base + "..").status, 404);
    EXPECT_EQ(server.get(base + "missing").status, 404);

    // Traffic counts the bytes sent; the page counts views.
    EXPECT_EQ(server.get("/" + p.dataset.id).status, 200);
    EXPECT_EQ(server.get("/" + p.dataset.id).status, 200);
    json item = server.api("listDatasets", json::object(), p.session).body["datasets"][0];
    // Egress counts only bytes sent: 10000 (whole) + 100 (range) + 7 (the meta.json body) = 10107.
    // The 304 and the 404s add nothing.
    EXPECT_EQ(item["egress"], data.size() + 100 + 7);
    // Only the two page loads count as views, not the object requests.
    EXPECT_EQ(item["views"], 2);
}

TEST(ServerStorage, PagesEscapeTextAndCheckTheThumbnailToken) {
    TestServer server(smallObjects());
    Publisher p(server, "pia");
    std::string outsider = loginNew(server, "rex");
    // A real 64x40 JPEG, since the thumbnail calls refuse other data.
    std::string jpeg = makeJpeg(64, 40);
    ASSERT_EQ(server
                  .api("setThumbnail",
                       {{"datasetId", p.dataset.id},
                        {"mimeType", "image/jpeg"},
                        {"imageData", base64Encode(jpeg)},
                        {"width", 64},
                        {"height", 40}},
                       p.dataset.token)
                  .status,
              200);
    p.finalize(server);
    Reply page = server.get("/" + p.dataset.id);
    ASSERT_EQ(page.status, 200);
    // The title from finalize appears HTML-escaped, and its raw markup never appears.
    EXPECT_NE(page.text.find("&lt;b&gt;Bold&lt;/b&gt; &amp; co"), std::string::npos);
    EXPECT_EQ(page.text.find("<b>Bold</b>"), std::string::npos);
    // The page links the thumbnail under /thumb/<datasetId>.jpg.
    EXPECT_NE(page.text.find("/thumb/" + p.dataset.id + ".jpg"), std::string::npos);

    // The query parameter carries the token that unlocks the page's thumbnail form.
    const std::string link = "/" + p.dataset.id + "?setThumbnail=";
    EXPECT_EQ(server.get(link + p.dataset.token).status, 200);
    // Both the dataset token and the owner's session unlock it. Another user's session, an unknown
    // token and an empty one are 403.
    EXPECT_EQ(server.get(link + p.session).status, 200) << "the owner's session, as set-thumbnail prints";
    EXPECT_EQ(server.get(link + outsider).status, 403);
    EXPECT_EQ(server.get(link + std::string(64, '0')).status, 403);
    EXPECT_EQ(server.get(link).status, 403);

    // The page's form replaces the thumbnail.
    std::string replacement = makeJpeg(80, 50);
    auto cli = server.client();
    // A multipart form with the single "thumbnail" file field the page's form posts.
    httplib::MultipartFormDataItems form{{"thumbnail", replacement, "t.jpg", "image/jpeg"}};
    // Posting with another user's session is refused before the thumbnail changes.
    auto refused = cli->Post((link + outsider).c_str(), form);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    auto accepted = cli->Post((link + p.dataset.token).c_str(), form);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_NE(accepted->body.find("Thumbnail updated."), std::string::npos);
    // The served thumbnail is now the replacement's exact bytes.
    EXPECT_EQ(server.get("/thumb/" + p.dataset.id + ".jpg").text, replacement);
    // Bytes that are not a JPEG, even with a JPEG name and type.
    httplib::MultipartFormDataItems junk{{"thumbnail", "not a jpeg", "t.jpg", "image/jpeg"}};
    auto bad = cli->Post((link + p.dataset.token).c_str(), junk);
    ASSERT_TRUE(bad);
    // The bad form gets no success message and leaves the previous thumbnail in place.
    EXPECT_EQ(bad->body.find("Thumbnail updated."), std::string::npos);
    EXPECT_EQ(server.get("/thumb/" + p.dataset.id + ".jpg").text, replacement);
}

TEST(ServerStorage, BodiesWhereNoneBelongAreRefused) {
    TestServer server(smallObjects());
    // A body announced on GET, on an unknown POST path, and a chunked body on an API path. Each
    // must get a 400 and a closed connection instead of the server reading the body.
    for (const char* request :
         {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000000\r\n\r\nabc",
          "POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000000\r\n\r\nabc",
          "PUT /api/v1/checkClient HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n"}) {
        bool closed = false;
        std::string answer = rawExchange(server.port(), request, 5, &closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << request << "\n" << answer;
        EXPECT_TRUE(closed) << request;
    }
}

TEST(ServerStorage, StopLetsAnUploadInProgressFinish) {
    ServerConfig config = smallObjects();
    // Five seconds keeps the socket timeout from ending the upload during the pauses below.
    config.socketTimeoutSeconds = 5;
    TestServer server(config);
    Publisher p(server, "sue");
    std::string body = randomBytes(40000, 6);
    std::string head =
        writeRequestHead(p.upload.path, p.upload.token, p.dataset.id + "/inflight", body.size());

    // A raw socket, rather than rawExchange, lets the body be sent in two parts with a stop in
    // between.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::string first = head + body.substr(0, 1000);
    ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    // One temporary file means the server has started writing this upload. Stopping any earlier
    // could find no upload in progress.
    ASSERT_TRUE(waitFor([&] { return countFiles(server.dataDir() + "/tmp") == 1; }));

    // stop() blocks until the server finishes, so it runs on its own thread while this one sends
    // the rest.
    std::thread stopper([&] { server.stop(); });
    // The pause lets the stop begin before the remaining body arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string rest = body.substr(1000);
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    std::string answer;
    char buffer[4096];
    // Reads until the server closes the socket or 5 seconds pass without data.
    pollfd poller{fd, POLLIN, 0};
    while (::poll(&poller, 1, 5000) > 0) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    stopper.join();
    // The upload that began before the stop is still answered with 200.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

    // After restarting on the same folder, the object holds the complete body.
    server.start();
    p.finalize(server);
    EXPECT_EQ(server.get("/data/" + p.dataset.id + "/inflight").text, body);
}
