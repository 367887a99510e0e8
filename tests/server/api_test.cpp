// The JSON API over loopback: every operation's success and refusal
// statuses, token lifetimes, ownership, quota and reservation arithmetic.
#include <fstream>
#include <regex>
#include <sstream>

#include "server/jpeg_check.h"
#include "support/text.h"
#include "test_server.h"

using namespace testserver;

namespace {

// Builds a config whose new accounts are usable at once; tests that leave autoVerify off must
// follow the verification link before a login succeeds.
ServerConfig autoVerify() {
    ServerConfig config;
    config.autoVerify = true;
    return config;
}

// Reads a whole file as raw bytes; a file that cannot be opened yields an empty string, so an
// absent write-ahead log adds nothing to the search.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the entry of list["datasets"] whose id matches, or a null json when none does.
json findDataset(const json& list, const std::string& id) {
    for (const auto& item : list["datasets"]) {
        if (item.value("id", "") == id) return item;
    }
    return json();
}

}  // namespace

TEST(ServerApi, CheckClientComparesNameAndVersion) {
    ServerConfig config;
    // Versions are compared part by part against 1.0.1: 1.0.10 and the shorter 1.2 pass, 1.0.0 and
    // 0.9.9 do not, and a non-numeric part, another client name or a missing field is refused.
    config.minClientVersion = "1.0.1";
    TestServer server(config);
    struct Case {
        json request;
        bool supported;
    };
    const Case cases[] = {
        {{{"clientName", "vistrel"}, {"clientVersion", "1.0.1"}}, true},
        {{{"clientName", "vistrel"}, {"clientVersion", "1.2"}}, true},
        {{{"clientName", "vistrel"}, {"clientVersion", "1.0.10"}}, true},
        {{{"clientName", "vistrel"}, {"clientVersion", "1.0.0"}}, false},
        {{{"clientName", "vistrel"}, {"clientVersion", "0.9.9"}}, false},
        {{{"clientName", "vistrel"}, {"clientVersion", "1.0.x"}}, false},
        {{{"clientName", "other"}, {"clientVersion", "1.0.1"}}, false},
        {{{"clientVersion", "1.0.1"}}, false},
        {json::object(), false},
    };
    for (const Case& c : cases) {
        Reply reply = server.api("checkClient", c.request);
        // An unsupported client still gets status 200; only the supported flag, and a message
        // naming the minimum version when refused, tell the cases apart.
        ASSERT_EQ(reply.status, 200) << c.request.dump();
        // The default is the opposite of the expected answer, so a reply without the supported
        // field fails.
        EXPECT_EQ(reply.body.value("supported", !c.supported), c.supported) << c.request.dump();
        if (!c.supported) {
            EXPECT_NE(reply.body.value("message", "").find("1.0.1"), std::string::npos) << reply.text;
        }
    }
}

TEST(ServerApi, RegisterValidatesEveryField) {
    TestServer server(autoVerify());
    const json valid = {{"username", "alice"}, {"email", "alice@example.com"}, {"password", "password1"}};
    struct Case {
        const char* key;
        json value;
    };
    // Refused values cover usernames under 3 or over 32 characters, with a space, slash, quote or
    // @, or not a string; malformed e-mails, a 255-character one and null; and passwords of 7 or
    // 1025 characters or of another type.
    const Case refused[] = {
        {"username", "al"},
        {"username", std::string(33, 'a')},
        {"username", "al ice"},
        {"username", "al/ice"},
        {"username", "al'ice"},
        {"username", "alice@home"},
        {"username", 42},
        {"email", "alice"},
        {"email", "alice.example@com"},
        {"email", "alice@example"},
        {"email", "ali ce@example.com"},
        {"email", std::string(250, 'a') + "@b.co"},
        {"email", nullptr},
        {"password", "seven77"},
        {"password", std::string(1025, 'p')},
        {"password", 12345678},
    };
    for (const Case& c : refused) {
        // Each case changes one field of an otherwise valid request, so the 400 can only come from
        // that field.
        json request = valid;
        request[c.key] = c.value;
        Reply reply = server.api("registerUser", request);
        EXPECT_EQ(reply.status, 400) << request.dump();
        EXPECT_FALSE(reply.body.value("error", "").empty()) << reply.text;
    }
    // Edges that pass: 3 and 32 characters, 8 characters of which some are
    // multi-byte, the e-mail rule at its loosest.
    EXPECT_EQ(server.api("registerUser", {{"username", "abc"}, {"email", "x@y.z"}, {"password", "pässwörd"}})
                  .status,
              200);
    EXPECT_EQ(
        server
            .api("registerUser",
                 {{"username", std::string(32, 'b')}, {"email", "a.b-c_d@e.f"}, {"password", "12345678"}})
            .status,
        200);
}

TEST(ServerApi, RegisterRefusesExistingNameOrEmailWhateverTheCase) {
    TestServer server(autoVerify());
    ASSERT_EQ(server
                  .api("registerUser",
                       {{"username", "Alice"}, {"email", "Alice@Example.com"}, {"password", "password1"}})
                  .status,
              200);
    // A name that differs only in letter case conflicts with 409 and still gets a JSON object
    // body; the last check does the same for the e-mail address.
    Reply sameName = server.api(
        "registerUser", {{"username", "aLICE"}, {"email", "other@example.com"}, {"password", "password1"}});
    EXPECT_EQ(sameName.status, 409);
    EXPECT_TRUE(sameName.body.is_object());
    EXPECT_EQ(server
                  .api("registerUser",
                       {{"username", "bob"}, {"email", "alice@EXAMPLE.com"}, {"password", "password1"}})
                  .status,
              409);
}

TEST(ServerApi, VerificationLinkUnlocksLogin) {
    TestServer server;  // accounts need verification
    ASSERT_EQ(server
                  .api("registerUser",
                       {{"username", "carol"}, {"email", "carol@example.com"}, {"password", "password1"}})
                  .status,
              200);
    // Unverified: right password gives 403, a wrong one 401 (no hint either way).
    EXPECT_EQ(server.api("authenticateUser", {{"username", "carol"}, {"password", "password1"}}).status, 403);
    EXPECT_EQ(server.api("authenticateUser", {{"username", "carol"}, {"password", "wrong-password"}}).status,
              401);

    std::string link = server.link("carol");
    // rfind at position 0 is a prefix test: the link must start with the server's base URL
    // followed by verify/.
    ASSERT_EQ(link.rfind(server.baseUrl() + "verify/", 0), 0u) << link;
    // The base URL ends in a slash, so cutting it off and prepending one turns the link into a
    // request path.
    std::string path = "/" + link.substr(server.baseUrl().size());
    EXPECT_EQ(server.get(path).status, 200);
    EXPECT_EQ(server.get(path).status, 404) << "a link works once";
    // A well-formed token that was never issued gets the same 404 as a used one.
    EXPECT_EQ(server.get("/verify/" + std::string(64, '0')).status, 404);

    Reply login = server.api("authenticateUser", {{"username", "carol"}, {"password", "password1"}});
    ASSERT_EQ(login.status, 200);
    // A session token is 64 lowercase hexadecimal characters.
    EXPECT_TRUE(std::regex_match(login.body.value("userToken", ""), std::regex("[0-9a-f]{64}")));
}

TEST(ServerApi, ResendIssuesANewLinkOnlyForUnverifiedAccounts) {
    TestServer server;
    ASSERT_EQ(server
                  .api("registerUser",
                       {{"username", "dave"}, {"email", "dave@example.com"}, {"password", "password1"}})
                  .status,
              200);
    std::string first = server.link("dave");
    // The resend address accepts the e-mail in any letter case as well as the username, and
    // replaces the pending link with a new one.
    EXPECT_EQ(server.get("/verify/resend/DAVE@example.com").status, 200);
    std::string second = server.link("dave");
    ASSERT_NE(second, first);
    // Unknown names get the same answer and no link.
    EXPECT_EQ(server.get("/verify/resend/nobody").status, 200);
    // An unknown name gets the same 200 as a real account, and no link exists for it, so the
    // status does not show which names exist.
    EXPECT_EQ(server.link("nobody"), "");

    // Verifying with the newer link both kills the first link and stops later resends from issuing
    // another.
    EXPECT_EQ(server.get("/" + second.substr(server.baseUrl().size())).status, 200);
    EXPECT_EQ(server.get("/verify/resend/dave").status, 200);
    EXPECT_EQ(server.link("dave"), second) << "no new link once verified";
    // The older link died with the verification.
    EXPECT_EQ(server.get("/" + first.substr(server.baseUrl().size())).status, 404);

    // Link lifetime.
    ASSERT_EQ(server
                  .api("registerUser",
                       {{"username", "erin"}, {"email", "erin@example.com"}, {"password", "password1"}})
                  .status,
              200);
    // One second past the link lifetime, erin's unused link is already refused.
    server.advance(kVerifyLinkSeconds + 1);
    EXPECT_EQ(server.get("/" + server.link("erin").substr(server.baseUrl().size())).status, 404);
}

TEST(ServerApi, LoginByNameOrEmailAndTheSameAnswerForUnknownUsers) {
    TestServer server(autoVerify());
    std::string token = loginNew(server, "frank");
    // The token from loginNew is 64 characters long, like the one authenticateUser returns.
    EXPECT_EQ(token.size(), 64u);
    Reply byEmail =
        server.api("authenticateUser", {{"username", "FRANK@example.com"}, {"password", "password1"}});
    EXPECT_EQ(byEmail.status, 200);
    EXPECT_NE(byEmail.body.value("userToken", ""), token) << "every login gets its own session";

    Reply wrong = server.api("authenticateUser", {{"username", "frank"}, {"password", "password2"}});
    Reply unknown = server.api("authenticateUser", {{"username", "nobody"}, {"password", "password1"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(unknown.status, 401);
    // A wrong password and an unknown user must give byte-identical replies, so the answer does
    // not tell whether the name exists; a missing password is a plain 401 too.
    EXPECT_EQ(wrong.text, unknown.text);
    EXPECT_EQ(server.api("authenticateUser", {{"username", "frank"}}).status, 401);
}

TEST(ServerApi, SessionTokensExpire) {
    ServerConfig config = autoVerify();
    // A one-hour session lets the test step the clock to just before expiry and then to exactly
    // the expiry moment.
    config.sessionSeconds = 3600;
    TestServer server(config);
    std::string token = loginNew(server, "grace");
    Dataset dataset = createDataset(server, token);

    EXPECT_EQ(server.api("checkSession", json::object(), token).status, 200);
    // A missing token, an unknown one or a dataset token gets 401 from checkSession, not the
    // expired status.
    EXPECT_EQ(server.api("checkSession", json::object()).status, 401);
    EXPECT_EQ(server.api("checkSession", json::object(), std::string(64, 'a')).status, 401);
    EXPECT_EQ(server.api("checkSession", json::object(), dataset.token).status, 401)
        << "a dataset token is no session";

    // At 3599 seconds the session still works; one more second reaches 3600, and from then on
    // every session operation answers kStatusSessionExpired.
    server.advance(3599);
    EXPECT_EQ(server.api("listDatasets", json::object(), token).status, 200);
    server.advance(1);
    for (const char* operation : {"checkSession", "listDatasets", "createDataset", "deleteDataset"}) {
        // The request carries every field the four operations could need, so the expired session,
        // not a missing field, decides the status.
        json request = {{"numPoints", 1}, {"region", "us"}, {"datasetId", dataset.id}};
        Reply reply = server.api(operation, request, token);
        EXPECT_EQ(reply.status, kStatusSessionExpired) << operation;
        EXPECT_TRUE(reply.body.is_object()) << operation;
        // Sending no token at all still gives 401, so the expired status is kept for a token that
        // was once valid.
        EXPECT_EQ(server.api(operation, request).status, 401) << operation;
    }
    // The dataset token has the same lifetime.
    EXPECT_EQ(server.api("authorizeUpload", {{"datasetId", dataset.id}}, dataset.token).status,
              kStatusSessionExpired);
    // A new login works again.
    Reply again = server.api("authenticateUser", {{"username", "grace"}, {"password", "password1"}});
    EXPECT_EQ(server.api("checkSession", json::object(), again.body.value("userToken", "")).status, 200);
}

TEST(ServerApi, DatabaseKeepsNoTokenOrPasswordInClear) {
    TestServer server(autoVerify());
    std::string session = loginNew(server, "heidi", "correct horse battery");
    Dataset dataset = createDataset(server, session);
    UploadAuth upload = authorize(server, dataset);
    server.stop();  // checkpoint the write-ahead log into the file
    // Searching the main file and the log together covers bytes the checkpoint left in either one.
    std::string bytes =
        readFile(server.dataDir() + "/vistrel.db") + readFile(server.dataDir() + "/vistrel.db-wal");
    ASSERT_NE(bytes.find("heidi@example.com"), std::string::npos) << "the database is where we think";
    // The password must appear as an Argon2id hash string.
    EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
    // Neither the session, dataset and upload tokens nor the password may appear anywhere in the
    // stored bytes.
    for (const std::string& secret :
         {session, dataset.token, upload.token, std::string("correct horse battery")}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
}

TEST(ServerApi, CreateDatasetAnswersIdRegionAndToken) {
    TestServer server(autoVerify());
    std::string session = loginNew(server, "ivan");
    // On this test server the region auto resolves to us; the answer also carries a 10-character
    // lowercase alphanumeric id and a 64-character hexadecimal dataset token.
    Reply autoRegion =
        server.api("createDataset", {{"numPoints", 10}, {"region", "auto"}, {"version", 1}}, session);
    ASSERT_EQ(autoRegion.status, 200);
    EXPECT_EQ(autoRegion.body.value("region", ""), "us");
    EXPECT_TRUE(std::regex_match(autoRegion.body.value("datasetId", ""), std::regex("[a-z0-9]{10}")));
    EXPECT_TRUE(std::regex_match(autoRegion.body.value("userToken", ""), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(
        server.api("createDataset", {{"numPoints", 10}, {"region", "eu"}}, session).body.value("region", ""),
        "eu");

    // Refused: a negative, fractional or quoted numPoints, a missing numPoints or region, an
    // unknown region, and version 2.
    const json refused[] = {
        {{"numPoints", -1}, {"region", "us"}},
        {{"numPoints", 1.5}, {"region", "us"}},
        {{"numPoints", "10"}, {"region", "us"}},
        {{"region", "us"}},
        {{"numPoints", 10}, {"region", "mars"}},
        {{"numPoints", 10}},
        {{"numPoints", 10}, {"region", "us"}, {"version", 2}},
    };
    for (const json& request : refused) {
        EXPECT_EQ(server.api("createDataset", request, session).status, 400) << request.dump();
    }
}

TEST(ServerApi, QuotaCountsStoredBytesAndReservations) {
    ServerConfig config = autoVerify();
    config.quotaBytes = 1000;
    TestServer server(config);
    std::string session = loginNew(server, "judy");
    // numPoints is taken as uint64_t so the overflow cases at the end reach the server as full
    // 64-bit values.
    auto create = [&](uint64_t points) {
        return server.api("createDataset", {{"numPoints", points}, {"region", "us"}}, session);
    };
    auto list = [&]() { return server.api("listDatasets", json::object(), session).body; };

    // 200 points reserve 1000 bytes: the whole quota.
    Reply first = create(200);
    // Reservations count against the quota like stored bytes, so with 1000 of 1000 bytes reserved
    // even a one-point dataset of 5 bytes gets 413.
    ASSERT_EQ(first.status, 200);
    Dataset a{first.body["datasetId"], first.body["userToken"]};
    EXPECT_EQ(create(1).status, 413);
    EXPECT_EQ(list()["reservedStorage"], 1000);

    // Stored bytes fill the reservation without adding to it.
    UploadAuth upload = authorize(server, a);
    ASSERT_EQ(server.upload(upload.path, upload.token, a.id + "/r0", std::string(300, 'x')).status, 200);
    json listed = list();
    // Uploading 300 bytes moves them from reserved to stored: 1000 - 300 leaves 700 reserved, the
    // dataset's size is 300, and the total in use stays at 1000.
    EXPECT_EQ(listed["reservedStorage"], 700);
    EXPECT_EQ(findDataset(listed, a.id)["size"], 300);
    EXPECT_EQ(create(1).status, 413);

    // Finalizing frees the rest of the reservation: 700 bytes remain.
    ASSERT_EQ(server.api("finalizeDataset", {{"datasetId", a.id}, {"meta", sampleMeta()}}, a.token).status,
              200);
    EXPECT_EQ(list()["reservedStorage"], 0);
    EXPECT_EQ(create(141).status, 413);  // 705 bytes
    Reply second = create(140);          // exactly 700
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(create(0).status, 200) << "an empty dataset always fits";
    // The zero-point dataset took nothing, so the quota is still exactly full and one point is
    // refused.
    EXPECT_EQ(create(1).status, 413);

    // uploadFinished ends a reservation without finalizing.
    Dataset b{second.body["datasetId"], second.body["userToken"]};
    // b reserved 700 bytes and stored none, so ending its upload returns all 700 to the free
    // space.
    ASSERT_EQ(server.api("uploadFinished", {{"datasetId", b.id}}, b.token).status, 200);
    EXPECT_EQ(list()["reservedStorage"], 0);

    // Deleting gives the stored bytes back.
    ASSERT_EQ(server.api("deleteDataset", {{"datasetId", a.id}}, session).status, 200);
    // Deleting a frees its 300 stored bytes, leaving all 1000 free, which exactly fits another
    // 200-point dataset.
    EXPECT_EQ(create(200).status, 200);

    // An estimate past 64 bits is refused, not wrapped around.
    EXPECT_EQ(create(UINT64_MAX).status, 413);
    // UINT64_MAX / 5 + 1 is the smallest count whose 5-byte estimate no longer fits in 64 bits, so
    // both requests reach the overflow check rather than the quota.
    EXPECT_EQ(create(UINT64_MAX / 5 + 1).status, 413);
}

TEST(ServerApi, DatasetTokenActsOnlyOnItsDataset) {
    TestServer server(autoVerify());
    std::string session = loginNew(server, "kim");
    Dataset a = createDataset(server, session);
    Dataset b = createDataset(server, session);
    // Each dataset-token operation is tried with the other dataset's id (403), with a session
    // token (401), with no token (401) and with no datasetId (400).
    const char* operations[] = {"authorizeUpload", "uploadFinished", "setThumbnail", "finalizeDataset"};
    for (const char* operation : operations) {
        EXPECT_EQ(server.api(operation, {{"datasetId", b.id}}, a.token).status, 403) << operation;
        EXPECT_EQ(server.api(operation, {{"datasetId", a.id}}, session).status, 401) << operation;
        EXPECT_EQ(server.api(operation, {{"datasetId", a.id}}).status, 401) << operation;
        EXPECT_EQ(server.api(operation, json::object(), a.token).status, 400) << operation;
    }
    Reply upload = server.api("authorizeUpload", {{"datasetId", a.id}}, a.token);
    ASSERT_EQ(upload.status, 200);
    // The upload address is the base URL plus storage/upload/ and the dataset id, and the upload
    // token is 64 characters.
    EXPECT_EQ(upload.body.value("uploadUrl", ""), server.baseUrl() + "storage/upload/" + a.id);
    EXPECT_EQ(upload.body.value("uploadToken", "").size(), 64u);
    EXPECT_EQ(server.api("uploadFinished", {{"datasetId", a.id}}, a.token).status, 200);
}

TEST(ServerApi, SetThumbnailChecksTheJpeg) {
    TestServer server(autoVerify());
    std::string session = loginNew(server, "lena");
    Dataset d = createDataset(server, session);
    std::string jpeg = makeJpeg(120, 75);
    // send wraps raw bytes in base64 and returns only the status, with image/jpeg as the default
    // type.
    auto send = [&](const std::string& bytes, int width, int height, const std::string& mime = "image/jpeg") {
        return server
            .api("setThumbnail",
                 {{"datasetId", d.id},
                  {"mimeType", mime},
                  {"imageData", base64Encode(bytes)},
                  {"width", width},
                  {"height", height}},
                 d.token)
            .status;
    };
    EXPECT_EQ(send(jpeg, 120, 75), 200);
    EXPECT_EQ(send(jpeg, 121, 75), 400) << "announced size must match the image";
    // Besides a wrong size or type, the checks below refuse a JPEG missing its last two bytes, one
    // cut in half and closed again, a bare start and end marker, a GIF header, and one byte over
    // kMaxThumbnailBytes, which gets 413 rather than 400.
    EXPECT_EQ(send(jpeg, 120, 75, "image/png"), 400);
    EXPECT_EQ(send(jpeg.substr(0, jpeg.size() - 2), 120, 75), 400) << "no end marker";
    EXPECT_EQ(send(jpeg.substr(0, jpeg.size() / 2) + "\xFF\xD9", 120, 75), 400) << "cut entropy data";
    EXPECT_EQ(send("\xFF\xD8\xFF\xD9", 120, 75), 400);
    EXPECT_EQ(send("GIF89a", 120, 75), 400);
    EXPECT_EQ(send(std::string(kMaxThumbnailBytes + 1, 'x'), 120, 75), 413);
    EXPECT_EQ(server
                  .api("setThumbnail",
                       {{"datasetId", d.id},
                        {"mimeType", "image/jpeg"},
                        {"imageData", "not base64!"},
                        {"width", 120},
                        {"height", 75}},
                       d.token)
                  .status,
              400);

    // The stored thumbnail is served once the dataset is published.
    EXPECT_EQ(server.get("/thumb/" + d.id + ".jpg").status, 404);
    ASSERT_EQ(server.api("finalizeDataset", {{"datasetId", d.id}, {"meta", sampleMeta()}}, d.token).status,
              200);
    // After finalizing, the thumbnail is served byte for byte as uploaded, and the dataset list
    // points at the same address.
    Reply thumb = server.get("/thumb/" + d.id + ".jpg");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.text, jpeg);
    json item = findDataset(server.api("listDatasets", json::object(), session).body, d.id);
    EXPECT_EQ(item.value("thumbnailUrl", ""), server.baseUrl() + "thumb/" + d.id + ".jpg");
}

TEST(ServerApi, FinalizeRequiresEveryMetadataKey) {
    TestServer server(autoVerify());
    std::string session = loginNew(server, "mike");
    Dataset d = createDataset(server, session);
    // A missing meta and a meta that is a string are both refused.
    EXPECT_EQ(server.api("finalizeDataset", {{"datasetId", d.id}}, d.token).status, 400);
    EXPECT_EQ(server.api("finalizeDataset", {{"datasetId", d.id}, {"meta", "text"}}, d.token).status, 400);
    const json complete = sampleMeta();
    // Removing any single key of the complete sample makes the metadata invalid.
    for (const auto& [key, value] : complete.items()) {
        json meta = complete;
        meta.erase(key);
        EXPECT_EQ(server.api("finalizeDataset", {{"datasetId", d.id}, {"meta", meta}}, d.token).status, 400)
            << key;
    }
    // Each entry breaks one key's type or range, such as a wrong JSON type, a negative count, a
    // two-element or mixed vector, version 2 or a non-integer tile size.
    const std::pair<const char*, json> wrongTypes[] = {
        {"title", 5},      {"numPoints", -3},          {"contentMin", {1, 2}}, {"rootMax", {1, 2, "3"}},
        {"version", 2},    {"attributes", {"colour"}}, {"classes", {1.5}},     {"compressedSize", "9"},
        {"tileSize", 8.5}, {"blockLevels", 4},
    };
    for (const auto& [key, value] : wrongTypes) {
        json meta = sampleMeta();
        meta[key] = value;
        EXPECT_EQ(server.api("finalizeDataset", {{"datasetId", d.id}, {"meta", meta}}, d.token).status, 400)
            << key;
    }
    // Unknown keys are accepted, and the reply gives the dataset page as the base URL followed by
    // the id.
    json extra = sampleMeta();
    extra["viewerHint"] = "kept";
    Reply done = server.api("finalizeDataset", {{"datasetId", d.id}, {"meta", extra}}, d.token);
    ASSERT_EQ(done.status, 200);
    EXPECT_EQ(done.body.value("datasetUrl", ""), server.baseUrl() + d.id);
}

TEST(ServerApi, ListShowsTheUsersDatasetsWithEveryField) {
    TestServer server(autoVerify());
    std::string session = loginNew(server, "nina");
    std::string other = loginNew(server, "oscar");
    // The pending dataset asks for 5 points, which is where the 25 reserved bytes at the end come
    // from.
    Dataset mine = createDataset(server, session, 777);
    Dataset pending = createDataset(server, session, 5);
    createDataset(server, other);
    json meta = sampleMeta("Ünïcode title");
    meta["description"] = "desc";
    meta["attribution"] = "me";
    ASSERT_EQ(server.api("finalizeDataset", {{"datasetId", mine.id}, {"meta", meta}}, mine.token).status,
              200);

    Reply reply = server.api("listDatasets", json::object(), session);
    ASSERT_EQ(reply.status, 200);
    ASSERT_EQ(reply.body["datasets"].size(), 2u) << "the other user's dataset is not listed";
    json item = findDataset(reply.body, mine.id);
    EXPECT_EQ(item["title"], "Ünïcode title");
    EXPECT_EQ(item["description"], "desc");
    EXPECT_EQ(item["attribution"], "me");
    EXPECT_EQ(item["numPoints"], 900) << "the scanned count from the metadata";
    EXPECT_EQ(item["size"], 0);
    EXPECT_EQ(item["egress"], 0);
    EXPECT_EQ(item["views"], 0);
    EXPECT_EQ(item["regions"], json::array({"us"}));
    EXPECT_EQ(item["datasetUrl"], server.baseUrl() + mine.id);
    // created must equal the server clock at creation, since the clock has not moved, formatted as
    // UTC ISO 8601 without fractions.
    EXPECT_EQ(item["created"], isoTime(server.now()));
    EXPECT_TRUE(std::regex_match(item["created"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // Not finalized yet: no title, so the client shows its placeholder.
    EXPECT_FALSE(findDataset(reply.body, pending.id).contains("title"));
    // Finalizing released mine's reservation, so only pending's 5 points x 5 bytes = 25 remain
    // reserved.
    EXPECT_EQ(reply.body["reservedStorage"], 25);
    EXPECT_EQ(reply.body["deletedEgress"], 0);
}

TEST(ServerApi, DeleteOnlyOwnDatasetsAndKeepTheirTraffic) {
    TestServer server(autoVerify());
    std::string owner = loginNew(server, "paul");
    std::string intruder = loginNew(server, "quinn");
    Dataset d = createDataset(server, owner);
    UploadAuth upload = authorize(server, d);
    std::string data = randomBytes(5000, 1);
    ASSERT_EQ(server.upload(upload.path, upload.token, d.id + "/tile.bin", data).status, 200);
    ASSERT_EQ(server.api("finalizeDataset", {{"datasetId", d.id}, {"meta", sampleMeta()}}, d.token).status,
              200);
    // This download and the still-there check below are the two downloads of the 5000 bytes before
    // deletion.
    ASSERT_EQ(server.get("/data/" + d.id + "/tile.bin").text, data);

    // Someone else's dataset, an unknown id and a malformed id look alike.
    Reply foreign = server.api("deleteDataset", {{"datasetId", d.id}}, intruder);
    Reply unknown = server.api("deleteDataset", {{"datasetId", "zzzzzzzzzz"}}, intruder);
    EXPECT_EQ(foreign.status, 404);
    // Foreign and unknown ids must give byte-identical replies, so deletion does not reveal which
    // ids exist; a path-like id and a missing id also get 404.
    EXPECT_EQ(foreign.text, unknown.text);
    EXPECT_EQ(server.api("deleteDataset", {{"datasetId", "../../etc"}}, owner).status, 404);
    EXPECT_EQ(server.api("deleteDataset", json::object(), owner).status, 404);
    EXPECT_EQ(server.get("/data/" + d.id + "/tile.bin").status, 200) << "still there";

    ASSERT_EQ(server.api("deleteDataset", {{"datasetId", d.id}}, owner).status, 200);
    EXPECT_EQ(server.api("deleteDataset", {{"datasetId", d.id}}, owner).status, 404);
    json list = server.api("listDatasets", json::object(), owner).body;
    EXPECT_TRUE(list["datasets"].empty());
    // Traffic of the deleted dataset stays in the account total: 2 x 5000 = 10000 bytes.
    EXPECT_EQ(list["deletedEgress"], 2 * data.size()) << "two downloads";
    EXPECT_EQ(server.get("/data/" + d.id + "/tile.bin").status, 404);
    EXPECT_EQ(server.get("/" + d.id).status, 404);
    // Deletion also removes the dataset's directory under objects.
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/objects/" + d.id));
    // Its tokens died with it.
    EXPECT_EQ(server.api("authorizeUpload", {{"datasetId", d.id}}, d.token).status, 401);
    // Both the dataset token and the upload token answer 401 after deletion.
    EXPECT_EQ(server.upload(upload.path, upload.token, d.id + "/late.bin", "x").status, 401);
}

TEST(ServerApi, SecondUserCannotTouchTheFirstUsersDataset) {
    TestServer server(autoVerify());
    std::string first = loginNew(server, "rita");
    std::string second = loginNew(server, "sam");
    Dataset theirs = createDataset(server, first);
    Dataset mine = createDataset(server, second);
    UploadAuth myUpload = authorize(server, mine);

    json list = server.api("listDatasets", json::object(), second).body;
    ASSERT_EQ(list["datasets"].size(), 1u);
    EXPECT_EQ(list["datasets"][0]["id"], mine.id);
    EXPECT_EQ(server.api("deleteDataset", {{"datasetId", theirs.id}}, second).status, 404);
    // The second user's own dataset token on the first user's dataset gets 403.
    EXPECT_EQ(server.api("authorizeUpload", {{"datasetId", theirs.id}}, mine.token).status, 403);
    // My upload token on their upload address, and their prefix on mine.
    EXPECT_EQ(server.upload("/storage/upload/" + theirs.id, myUpload.token, theirs.id + "/x", "data").status,
              403);
    // Both upload attempts get 403: the token is bound to its own upload address, and object names
    // must start with that dataset's id.
    EXPECT_EQ(server.upload(myUpload.path, myUpload.token, theirs.id + "/x", "data").status, 403);
    // No refused upload wrote an object file, and the first user's dataset still has size 0.
    EXPECT_EQ(countFiles(server.dataDir() + "/objects"), 0u);
    EXPECT_EQ(findDataset(server.api("listDatasets", json::object(), first).body, theirs.id)["size"], 0);
}

TEST(ServerApi, HostileTextIsStoredAsDataNotRunAsSql) {
    TestServer server(autoVerify());
    // The e-mail holds a single quote, a double quote and a comment sequence, and the password an
    // always-true condition; both must be accepted as ordinary text.
    const std::string email = "o'brien\"--@example.com";
    ASSERT_EQ(
        server.api("registerUser", {{"username", "obrien"}, {"email", email}, {"password", "p' OR '1'='1"}})
            .status,
        200);
    // Injection-shaped usernames find no account and get the normal 401.
    EXPECT_EQ(server.api("authenticateUser", {{"username", "' OR 1=1 --"}, {"password", "x"}}).status, 401);
    EXPECT_EQ(
        server.api("authenticateUser", {{"username", "x@y' OR '1'='1"}, {"password", "p' OR '1'='1"}}).status,
        401);
    Reply login = server.api("authenticateUser", {{"username", email}, {"password", "p' OR '1'='1"}});
    ASSERT_EQ(login.status, 200);
    std::string session = login.body["userToken"];
    Dataset d = createDataset(server, session);
    const std::string title = "'); DROP TABLE users; -- \"; DELETE FROM datasets; %_\\";
    json meta = sampleMeta(title);
    // Placeholder syntaxes in the description must also come back unchanged.
    meta["description"] = "?1 ?2 :name @x $y";
    ASSERT_EQ(server.api("finalizeDataset", {{"datasetId", d.id}, {"meta", meta}}, d.token).status, 200);
    json item = findDataset(server.api("listDatasets", json::object(), session).body, d.id);
    EXPECT_EQ(item["title"], title);
    EXPECT_EQ(item["description"], "?1 ?2 :name @x $y");
    EXPECT_EQ(server.api("authenticateUser", {{"username", "obrien"}, {"password", "p' OR '1'='1"}}).status,
              200);
}

TEST(ServerApi, EveryRefusalIsAJsonObject) {
    ServerConfig config = autoVerify();
    TestServer server(config);
    auto cli = server.client();
    struct Case {
        std::string path;
        std::string body;
        int status;
    };
    // Every case is refused with a JSON object carrying an error field: an unknown operation gets
    // 404, and malformed JSON, a non-object body, trailing text or invalid UTF-8 gets 400.
    const Case cases[] = {
        {"/api/v1/noSuchOperation", "{}", 404},
        {"/api/v1/checkClient", "{not json", 400},
        {"/api/v1/checkClient", "[1,2]", 400},
        {"/api/v1/checkClient", "\"text\"", 400},
        {"/api/v1/checkClient", "{} trailing", 400},
        {"/api/v1/registerUser", "{\"username\":\"\xff\xfe\"}", 400},
    };
    for (const Case& c : cases) {
        auto result = cli->Post(c.path.c_str(), c.body, "application/json");
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, c.status) << c.path << " " << c.body.substr(0, 20);
        // Parsing with exceptions off yields a discarded value on bad text, which fails the
        // is_object check instead of throwing.
        json body = json::parse(result->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << result->body;
    }
    // An over-long body is refused before it is read, and the connection
    // ends after the answer.
    bool closed = false;
    // The request announces kMaxApiBody + 1 bytes but sends only one, so a 413 here shows the
    // length header alone caused the refusal.
    std::string answer = rawExchange(server.port(),
                                     "POST /api/v1/checkClient HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(kMaxApiBody + 1) + "\r\n\r\n{",
                                     5, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    // An empty body is the empty request.
    auto empty = cli->Post("/api/v1/checkClient", "", "application/json");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
}

TEST(ServerApi, ServesHttpsWithCertificateAndKey) {
    std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    std::string command =
        "timeout 30 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout '" +
        dir + "/key.pem' -out '" + dir +
        "/cert.pem' -days 1 -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1";
    // Without a working openssl, the temporary directory is removed and the test is skipped rather
    // than failed.
    if (std::system(command.c_str()) != 0) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        GTEST_SKIP() << "the openssl command is not available";
    }
    ServerConfig config = autoVerify();
    config.certPath = dir + "/cert.pem";
    config.keyPath = dir + "/key.pem";
    {
        TestServer server(config);
        EXPECT_EQ(server.baseUrl().rfind("https://127.0.0.1:", 0), 0u) << server.baseUrl();
        httplib::SSLClient cli("127.0.0.1", server.port());
        // The certificate is self-signed, so the client must not verify it.
        cli.enable_server_certificate_verification(false);
        cli.set_connection_timeout(5, 0);
        cli.set_read_timeout(10, 0);
        auto result =
            cli.Post("/api/v1/checkClient",
                     json{{"clientName", "vistrel"}, {"clientVersion", "1.0.1"}}.dump(), "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(json::parse(result->body).value("supported", false), true);
        // Plain HTTP on the TLS port gets nowhere.
        EXPECT_EQ(server.api("checkClient", json::object()).status, 0);
    }
    {
        // A key path that does not exist makes HttpServer report the failure through its error
        // argument.
        ServerConfig broken = config;
        broken.keyPath = dir + "/missing.pem";
        std::string error;
        HttpServer server(broken, error);
        EXPECT_NE(error.find("Cannot load the certificate"), std::string::npos) << error;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
