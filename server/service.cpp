/*
 * Implements the account, session and dataset operations of the server, keeping records in an
 * SQLite database and file contents in an ObjectStore. The constructor opens the database, applies
 * the schema, reconciles records against the stored files and purges expired tokens; after that,
 * call() dispatches named JSON operations, the storage path uses checkUploadToken, uploadFitsQuota
 * and storeObject, and public pages read through publicObject, publicDataset and publicThumbnail.
 * Database work happens under mutex_, while password hashing runs outside it behind hashGate_, so
 * checks made before a hash are repeated after it. Each token handed out is stored and looked up
 * only as its tokenHash. Storage quota charges every dataset the larger of its stored size and its
 * outstanding reservation.
 */
#include "server/service.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>

#include "server/crypto.h"
#include "server/jpeg_check.h"
#include "server/validation.h"
#include "support/logger.h"

namespace {

using json = nlohmann::json;

// Version 1 of the schema. Later versions add steps in Service::migrate.
constexpr char kSchemaV1[] = R"sql(
CREATE TABLE users(
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL,
    email_key TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    verified INTEGER NOT NULL DEFAULT 0,
    deleted_egress INTEGER NOT NULL DEFAULT 0,
    created INTEGER NOT NULL);
CREATE TABLE verify_tokens(
    token_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires INTEGER NOT NULL);
CREATE TABLE sessions(
    token_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created INTEGER NOT NULL,
    expires INTEGER NOT NULL);
CREATE INDEX sessions_expires ON sessions(expires);
CREATE TABLE datasets(
    id TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    token_hash TEXT NOT NULL UNIQUE,
    token_expires INTEGER NOT NULL,
    region TEXT NOT NULL,
    num_points INTEGER NOT NULL,
    reserved INTEGER NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    egress INTEGER NOT NULL DEFAULT 0,
    views INTEGER NOT NULL DEFAULT 0,
    finalized INTEGER NOT NULL DEFAULT 0,
    upload_finished INTEGER NOT NULL DEFAULT 0,
    title TEXT,
    description TEXT,
    attribution TEXT,
    meta TEXT,
    thumbnail_width INTEGER,
    thumbnail_height INTEGER,
    created INTEGER NOT NULL);
CREATE INDEX datasets_user ON datasets(user_id);
CREATE TABLE upload_tokens(
    token_hash TEXT PRIMARY KEY,
    dataset_id TEXT NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
    expires INTEGER NOT NULL);
CREATE INDEX upload_tokens_expires ON upload_tokens(expires);
CREATE INDEX upload_tokens_dataset ON upload_tokens(dataset_id);
CREATE TABLE objects(
    dataset_id TEXT NOT NULL REFERENCES datasets(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    sha1 TEXT NOT NULL,
    created INTEGER NOT NULL,
    PRIMARY KEY(dataset_id, name)) WITHOUT ROWID;
)sql";

// Expired sessions are kept this long so that their owners hear "expired"
// (440) rather than "unknown" (401).
constexpr int64_t kExpiredSessionGrace = 90 * 86400;

// Builds an error reply with the given status and a body of the form {"error": message}; callers
// that need a machine-readable code add a "code" member afterwards.
ApiResult fail(int status, const std::string& message) {
    ApiResult result;
    result.status = status;
    result.body = json{{"error", message}};
    return result;
}

// Reads a string member; false when it is missing or not a string.
bool getString(const json& request, const char* key, std::string& out) {
    // nlohmann's find returns end() on a request that is not an object, so a non-object request is
    // reported as a missing member rather than throwing.
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Reads a non-negative integer member that fits in 64 bits.
bool getUnsigned(const json& request, const char* key, uint64_t& out) {
    auto it = request.find(key);
    if (it == request.end()) return false;
    // nlohmann stores non-negative integers parsed from JSON as unsigned, and values above
    // INT64_MAX can only be held that way; floats such as 5.0 match neither branch and are
    // rejected, as are negative integers.
    if (it->is_number_unsigned()) {
        out = it->get<uint64_t>();
        return true;
    }
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(it->get<int64_t>());
        return true;
    }
    return false;
}

// Accepts only an integer within [low, high]; a missing member, a float or a string all give false
// and leave out unchanged.
bool getInt(const json& request, const char* key, int64_t low, int64_t high, int64_t& out) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_number_integer()) return false;
    // Rejected before get<int64_t>, which would wrap such a value to a negative number; for
    // example 2^63 would become INT64_MIN and could pass a negative low bound.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    int64_t value = it->get<int64_t>();
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// SQLite integers are signed 64-bit, so unsigned counts are clamped to INT64_MAX on the way in;
// fromDb below maps any negative column value to 0 on the way out.
int64_t toDb(uint64_t value) { return value > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value); }

uint64_t fromDb(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

}  // namespace

// Formats Unix seconds as UTC ISO 8601; for example 0 gives "1970-01-01T00:00:00Z". If the text
// did not fit in the buffer, strftime would return 0 and the result would be empty.
std::string isoTime(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}

// Reports failure through error instead of throwing, so the caller must check that error is empty
// before using the service. The order matters: the crypto library is initialised before any
// hashing, and objects_ exists before reconcile walks the stored files.
Service::Service(const ServerConfig& config, std::string& error) : config_(config) {
    error.clear();
    if (!cryptoInit()) {
        error = "Cannot initialize the crypto library.";
        return;
    }
    objects_ = std::make_unique<ObjectStore>(config_.dataDir, error);
    if (!error.empty()) return;
    std::string path = config_.dataDir + "/vistrel.db";
    if (auto message = db_.open(path)) {
        error = path + ": " + *message;
        return;
    }
    try {
        // WAL lets readers proceed during a write; foreign_keys is off by default on each SQLite
        // connection and must be on for the ON DELETE CASCADE clauses of the schema to remove
        // objects and tokens with their dataset or user.
        db_.exec("PRAGMA journal_mode=WAL");
        db_.exec("PRAGMA synchronous=NORMAL");
        db_.exec("PRAGMA foreign_keys=ON");
        migrate();
        reconcile();
        purgeExpired();
    } catch (const DatabaseError& e) {
        error = path + ": " + e.what();
        return;
    }
    // Computed once here so that authenticateUser can spend a full verification on an unknown user
    // without hashing at request time.
    dummyHash_ =
        hashPassword("not a password of anyone", {config_.passwordOpsLimit, config_.passwordMemLimit});
}

// Taking mutex_ makes the close wait for any operation still holding the database.
Service::~Service() {
    std::lock_guard<std::mutex> lock(mutex_);
    db_.close();
}

void Service::setBaseUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    baseUrl_ = url;
}

std::string Service::baseUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return baseUrl_;
}

// When config_.clock is set it replaces the system clock for every expiry decision, creation time
// and purge in this service.
int64_t Service::now() const {
    if (config_.clock) return config_.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Service::migrate() {
    int64_t version = 0;
    {
        Statement query(db_, "PRAGMA user_version");
        if (query.step()) version = query.columnInt(0);
    }
    if (version > kSchemaVersion) {
        throw DatabaseError(
            "the database was written by a newer vistrel-server (schema " + std::to_string(version) + ")", 0);
    }
    if (version < 1) {
        // Schema and version are written in one transaction, so a failure halfway leaves version 0
        // and the next start applies the whole schema again.
        Transaction transaction(db_);
        db_.exec(kSchemaV1);
        db_.exec("PRAGMA user_version=1");
        transaction.commit();
    }
}

// Brings the records and the files back into agreement after a crash or a
// kill: a file renamed into place whose record was never written belongs to
// an upload that was never acknowledged, so it goes; a record whose file is
// missing goes too; sizes are recomputed from what is really stored.
void Service::reconcile() {
    // The ids are collected first so that this SELECT is finished before the loop below starts
    // modifying the same table.
    std::vector<std::string> ids;
    {
        Statement query(db_, "SELECT id FROM datasets");
        while (query.step()) ids.push_back(query.columnText(0));
    }
    std::set<std::string> known(ids.begin(), ids.end());
    // All repairs go into one transaction, so an interrupted reconcile leaves the database as it
    // was and runs again on the next start.
    Transaction transaction(db_);
    for (const std::string& id : ids) {
        std::map<std::string, uint64_t> files;
        for (auto& [name, size] : objects_->listObjects(id)) files[name] = size;
        std::map<std::string, uint64_t> records;
        {
            Statement query(db_, "SELECT name, size FROM objects WHERE dataset_id=?");
            query.bind(1, id);
            while (query.step()) records[query.columnText(0)] = fromDb(query.columnInt(1));
        }
        for (auto& [name, size] : records) {
            auto file = files.find(name);
            if (file == files.end()) {
                VT_LOG(0x21) << "Object " << id << "/" << name << " is missing; record removed.";
                Statement remove(db_, "DELETE FROM objects WHERE dataset_id=? AND name=?");
                remove.bind(1, id).bind(2, name).run();
            } else if (file->second != size) {
                Statement update(db_, "UPDATE objects SET size=?, sha1=? WHERE dataset_id=? AND name=?");
                update.bind(1, toDb(file->second)).bind(2, objects_->hashObject(id, name));
                update.bind(3, id).bind(4, name).run();
            }
        }
        // Files without a record are deleted from disk; per the comment in storeObject these come
        // from uploads whose reply was never sent.
        for (auto& [name, size] : files) {
            if (!records.count(name)) {
                VT_LOG(0x21) << "Unrecorded object " << id << "/" << name << " removed.";
                objects_->removeObject(id, name);
            }
        }
        // The dataset total is recomputed from the repaired object rows, replacing any size left
        // half-updated by a crash; ?1 is bound once and used twice.
        Statement sum(db_,
                      "UPDATE datasets SET size=(SELECT COALESCE(SUM(size),0) FROM objects "
                      "WHERE dataset_id=?1) WHERE id=?1");
        sum.bind(1, id).run();
    }
    // Dataset folders with no matching record are removed with their contents.
    for (const std::string& folder : objects_->listDatasetFolders()) {
        if (!known.count(folder)) objects_->removeDataset(folder);
    }
    std::set<std::string> thumbnails;
    // Thumbnails are kept only for known datasets; a thumbnail whose id has no record is passed to
    // removeDataset.
    for (const std::string& id : objects_->listThumbnails()) {
        if (known.count(id)) {
            thumbnails.insert(id);
        } else {
            objects_->removeDataset(id);
        }
    }
    // A dataset whose thumbnail file is missing loses its recorded dimensions, since listDatasets,
    // publicThumbnail and publicDataset treat a non-NULL thumbnail_width as meaning a thumbnail
    // exists.
    for (const std::string& id : ids) {
        if (!thumbnails.count(id)) {
            Statement clear(db_,
                            "UPDATE datasets SET thumbnail_width=NULL, thumbnail_height=NULL "
                            "WHERE id=?");
            clear.bind(1, id).run();
        }
    }
    transaction.commit();
}

// Takes no lock itself, so callers must hold mutex_ or run before other threads exist. Sessions
// are kept kExpiredSessionGrace past their expiry, so a session that expired at 1000 is deleted
// only once now exceeds 1000 + 7776000; upload and verification tokens go as soon as they expire,
// matching the <= now tests elsewhere.
void Service::purgeExpired() {
    int64_t t = now();
    Statement sessions(db_, "DELETE FROM sessions WHERE expires < ?");
    sessions.bind(1, t - kExpiredSessionGrace).run();
    Statement uploads(db_, "DELETE FROM upload_tokens WHERE expires <= ?");
    uploads.bind(1, t).run();
    Statement links(db_, "DELETE FROM verify_tokens WHERE expires <= ?");
    links.bind(1, t).run();
}

// hashGate_ bounds how many costly hashes run at once, independent of mutex_, so hashing never
// blocks database work. registerUser treats an empty result as a failure and answers 503.
std::string Service::hashPasswordGated(const std::string& password) {
    hashGate_.acquire();
    std::string hash = hashPassword(password, {config_.passwordOpsLimit, config_.passwordMemLimit});
    hashGate_.release();
    return hash;
}

// Uses the same gate as hashing, so logins and registrations share one limit on concurrent
// password work.
bool Service::verifyPasswordGated(const std::string& hash, const std::string& password) {
    hashGate_.acquire();
    bool ok = verifyPassword(hash, password);
    hashGate_.release();
    return ok;
}

// Dispatches on the exact operation name; only the session and dataset operations receive the
// bearer token, and any other name gets 404.
ApiResult Service::call(const std::string& operation, const std::string& bearer, const json& request) {
    if (operation == "checkClient") return checkClient(request);
    if (operation == "registerUser") return registerUser(request);
    if (operation == "authenticateUser") return authenticateUser(request);
    if (operation == "checkSession") return checkSession(bearer);
    if (operation == "createDataset") return createDataset(bearer, request);
    if (operation == "authorizeUpload") return authorizeUpload(bearer, request);
    if (operation == "uploadFinished") return uploadFinished(bearer, request);
    if (operation == "setThumbnail") return setThumbnail(bearer, request);
    if (operation == "finalizeDataset") return finalizeDataset(bearer, request);
    if (operation == "listDatasets") return listDatasets(bearer);
    if (operation == "deleteDataset") return deleteDataset(bearer, request);
    return fail(404, "Unknown operation");
}

// An empty token, or one whose hash matches no session, returns the default-constructed
// SessionAuth without touching userId. A session that has expired but is still within the purge
// grace gives kStatusSessionExpired; once purged, the same token reads as unknown.
Service::SessionAuth Service::authSession(const std::string& token) {
    SessionAuth auth;
    if (token.empty()) return auth;
    std::lock_guard<std::mutex> lock(mutex_);
    Statement query(db_, "SELECT user_id, expires FROM sessions WHERE token_hash=?");
    query.bind(1, tokenHash(token));
    if (!query.step()) return auth;
    auth.userId = query.columnInt(0);
    // A session whose expiry equals now already counts as expired.
    auth.status = query.columnInt(1) > now() ? 200 : kStatusSessionExpired;
    return auth;
}

// The dataset token alone finds the dataset; datasetId in the request must then name that same
// dataset. Checks run in this order: token present, datasetId present, token known, token not
// expired, id matches; so an expired token is reported as expired even when the id is wrong.
Service::DatasetAuth Service::authDataset(const std::string& token, const json& request) {
    DatasetAuth auth;
    if (token.empty()) {
        auth.error = "Missing dataset token";
        return auth;
    }
    std::string requested;
    if (!getString(request, "datasetId", requested)) {
        auth.status = 400;
        auth.error = "Missing \"datasetId\"";
        return auth;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Statement query(db_, "SELECT id, token_expires FROM datasets WHERE token_hash=?");
    query.bind(1, tokenHash(token));
    if (!query.step()) {
        auth.error = "Unknown dataset token";
        return auth;
    }
    std::string id = query.columnText(0);
    if (query.columnInt(1) <= now()) {
        auth.status = kStatusSessionExpired;
        auth.error = "Dataset token expired";
        return auth;
    }
    if (id != requested) {
        auth.status = 403;
        auth.error = "The token does not belong to this dataset";
        return auth;
    }
    auth.status = 200;
    auth.datasetId = id;
    return auth;
}

// Missing members leave the strings empty, which the name and version checks reject; the reply
// uses the default status whether or not the client is supported, and "supported" carries the
// verdict.
ApiResult Service::checkClient(const json& request) {
    std::string name, version;
    getString(request, "clientName", name);
    getString(request, "clientVersion", version);
    bool supported = name == "vistrel" && isValidVersion(version) &&
                     compareVersions(version, config_.minClientVersion) >= 0;
    ApiResult result;
    result.body["supported"] = supported;
    if (!supported) {
        result.body["message"] = "This client is not supported. Please update to vistrel version " +
                                 config_.minClientVersion + " or later.";
    } else {
        result.body["message"] = "";
    }
    return result;
}

// Validates name, e-mail and password before any database or hashing work, each with its own 400
// message.
ApiResult Service::registerUser(const json& request) {
    std::string name, email, password;
    if (!getString(request, "username", name) || !isValidUserName(name)) {
        return fail(400, "Invalid user name: use 3 to 32 letters, digits, \".\", \"_\" or \"-\"");
    }
    if (!getString(request, "email", email) || !isValidEmailAddress(email)) {
        return fail(400, "Invalid e-mail address");
    }
    if (!getString(request, "password", password) || !isValidPassword(password)) {
        return fail(400, "Invalid password: use at least 8 characters");
    }
    // The lower-cased keys carry the UNIQUE constraints, so "Alice" and "alice" count as the same
    // name; the names as typed are stored beside them.
    std::string nameKey = asciiLower(name), emailKey = asciiLower(email);
    auto exists = [&]() {
        Statement query(db_, "SELECT 1 FROM users WHERE name_key=? OR email_key=?");
        query.bind(1, nameKey).bind(2, emailKey);
        return query.step();
    };
    {
        // Checked before hashing so that a taken name does not cost a hash; the lock is released
        // during hashing, which is why the check is repeated below.
        std::lock_guard<std::mutex> lock(mutex_);
        if (exists()) return fail(409, "Login name or e-mail already exists");
    }
    std::string hash = hashPasswordGated(password);
    if (hash.empty()) return fail(503, "Server busy, please try again");

    int64_t userId = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A registration of the same name may have finished while hashing.
        if (exists()) return fail(409, "Login name or e-mail already exists");
        Statement insert(db_,
                         "INSERT INTO users(name, name_key, email, email_key, password_hash, "
                         "verified, created) VALUES(?,?,?,?,?,?,?)");
        insert.bind(1, name).bind(2, nameKey).bind(3, email).bind(4, emailKey).bind(5, hash);
        insert.bind(6, int64_t(config_.autoVerify ? 1 : 0)).bind(7, now()).run();
        // Read under the same lock as the insert, so no other insert on this connection can change
        // the last row id in between.
        userId = sqlite3_last_insert_rowid(db_.handle());
    }
    VT_LOG(0x11) << "Registered user '" << name << "'" << (config_.autoVerify ? " (verified)" : "");
    // Called after the lock is released because issueVerificationLink takes mutex_ itself.
    if (!config_.autoVerify) issueVerificationLink(userId, name);
    ApiResult result;
    result.body["verified"] = config_.autoVerify;
    return result;
}

// Only the hash of the token is stored; the plain token exists only inside the link. baseUrl_ is
// copied under the lock because setBaseUrl may change it from another thread.
void Service::issueVerificationLink(int64_t userId, const std::string& userName) {
    std::string token = randomToken();
    std::string base;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Statement insert(db_, "INSERT INTO verify_tokens(token_hash, user_id, expires) VALUES(?,?,?)");
        insert.bind(1, tokenHash(token)).bind(2, userId).bind(3, now() + kVerifyLinkSeconds).run();
        base = baseUrl_;
    }
    std::string link = base + "verify/" + token;
    if (config_.onVerificationLink) {
        // When a callback is configured it receives the link; otherwise the link goes to the log.
        config_.onVerificationLink(userName, link);
    } else {
        // This server sends no mail: the operator passes the link on.
        VT_LOG(0x11) << "Verification link for user '" << userName << "': " << link;
    }
}

// Any missing member or an over-long password gets the same 401 as a wrong password, and the
// length cap keeps huge inputs away from the hash.
ApiResult Service::authenticateUser(const json& request) {
    std::string login, password;
    if (!getString(request, "username", login) || !getString(request, "password", password) ||
        password.size() > kMaxPasswordBytes) {
        return fail(401, "Wrong user name or password");
    }
    int64_t userId = 0;
    std::string hash;
    bool verified = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // User names cannot contain "@", so the two kinds of login never clash.
        bool byEmail = login.find('@') != std::string::npos;
        Statement query(db_,
                        "SELECT id, password_hash, verified FROM users WHERE "
                        "(?1 = 1 AND email_key = ?2) OR (?1 = 0 AND name_key = ?2)");
        // ?1 selects which key column is compared, so one statement serves both kinds of login;
        // the login is lower-cased like the stored keys.
        query.bind(1, int64_t(byEmail ? 1 : 0)).bind(2, asciiLower(login));
        if (query.step()) {
            userId = query.columnInt(0);
            hash = query.columnText(1);
            verified = query.columnInt(2) != 0;
        }
    }
    // An unknown user costs one hash too, so timing does not tell names apart.
    bool ok = verifyPasswordGated(hash.empty() ? dummyHash_ : hash, password) && !hash.empty();
    if (!ok) return fail(401, "Wrong user name or password");
    // Whether an account is unverified is revealed only after a correct password.
    if (!verified) return fail(403, "Account not verified");

    std::string token = randomToken();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int64_t t = now();
        Statement insert(db_, "INSERT INTO sessions(token_hash, user_id, created, expires) VALUES(?,?,?,?)");
        // The session lifetime is config_.sessionSeconds from now; the purge then runs under the
        // same lock, as purgeExpired requires.
        insert.bind(1, tokenHash(token)).bind(2, userId).bind(3, t).bind(4, t + config_.sessionSeconds).run();
        purgeExpired();
    }
    ApiResult result;
    result.body["userToken"] = token;
    return result;
}

// The username is added only if the user row is still found; "valid" is true whenever the session
// check passed.
ApiResult Service::checkSession(const std::string& token) {
    SessionAuth auth = authSession(token);
    if (auth.status != 200) {
        return fail(auth.status, auth.status == 401 ? "Unknown session" : "Session expired");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Statement query(db_, "SELECT name FROM users WHERE id=?");
    query.bind(1, auth.userId);
    ApiResult result;
    result.body["valid"] = true;
    if (query.step()) result.body["username"] = query.columnText(0);
    return result;
}

// Requires a live session; numPoints, region and the optional version are validated before the
// lock is taken.
ApiResult Service::createDataset(const std::string& token, const json& request) {
    SessionAuth auth = authSession(token);
    if (auth.status != 200) {
        return fail(auth.status, auth.status == 401 ? "Unknown session" : "Session expired");
    }
    uint64_t numPoints = 0;
    if (!getUnsigned(request, "numPoints", numPoints)) {
        return fail(400, "\"numPoints\" must be a non-negative integer");
    }
    std::string region;
    if (!getString(request, "region", region) || (region != "us" && region != "eu" && region != "auto")) {
        return fail(400, "\"region\" must be \"us\", \"eu\" or \"auto\"");
    }
    // "auto" is stored and reported as "us".
    if (region == "auto") region = "us";
    int64_t version = 1;
    // A missing version is accepted as 1; a present one must be exactly the integer 1.
    if (request.contains("version") && (!getInt(request, "version", 1, 1, version))) {
        return fail(400, "Unsupported dataset version");
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // Each dataset is charged the larger of its stored size and its reservation, the same rule
    // fitsQuotaLocked uses.
    Statement used(db_,
                   "SELECT COALESCE(SUM(size + CASE WHEN reserved > size THEN reserved - size "
                   "ELSE 0 END), 0) FROM datasets WHERE user_id=?");
    used.bind(1, auth.userId);
    used.step();
    uint64_t usedBytes = fromDb(used.columnInt(0));
    uint64_t remaining = config_.quotaBytes > usedBytes ? config_.quotaBytes - usedBytes : 0;
    // numPoints x 5 > remaining, written so that it cannot overflow.
    if (numPoints > remaining / 5) {
        ApiResult result = fail(413, "Dataset estimated size exceeds your remaining storage");
        result.body["remaining"] = remaining;
        return result;
    }
    uint64_t reserved = numPoints * 5;

    // The dataset token is drawn once and expires config_.sessionSeconds after creation; only the
    // id is redrawn on retry.
    std::string datasetToken = randomToken();
    int64_t t = now();
    for (int attempt = 0;; ++attempt) {
        std::string id = randomId(kDatasetIdLength);
        try {
            Statement insert(db_,
                             "INSERT INTO datasets(id, user_id, token_hash, token_expires, region, "
                             "num_points, reserved, created) VALUES(?,?,?,?,?,?,?,?)");
            insert.bind(1, id).bind(2, auth.userId).bind(3, tokenHash(datasetToken));
            insert.bind(4, t + config_.sessionSeconds).bind(5, region).bind(6, toDb(numPoints));
            insert.bind(7, toDb(reserved)).bind(8, t).run();
        } catch (const DatabaseError& e) {
            // A clash with an existing id (1 in 36^10 per dataset): draw again.
            if ((e.code() & 0xFF) == SQLITE_CONSTRAINT && attempt < 5) continue;
            throw;
        }
        ApiResult result;
        result.body["datasetId"] = id;
        result.body["region"] = region;
        result.body["userToken"] = datasetToken;
        return result;
    }
}

// Issues a short-lived upload token bound to the dataset; the storage endpoint at uploadUrl checks
// it through checkUploadToken, which also requires the dataset id in the URL to match.
ApiResult Service::authorizeUpload(const std::string& token, const json& request) {
    DatasetAuth auth = authDataset(token, request);
    if (auth.status != 200) return fail(auth.status, auth.error);
    std::string uploadToken = randomToken();
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t t = now();
    Statement insert(db_, "INSERT INTO upload_tokens(token_hash, dataset_id, expires) VALUES(?,?,?)");
    insert.bind(1, tokenHash(uploadToken)).bind(2, auth.datasetId).bind(3, t + config_.uploadTokenSeconds);
    insert.run();
    // Runs under the lock already held here, as purgeExpired requires.
    purgeExpired();
    ApiResult result;
    result.body["datasetId"] = auth.datasetId;
    result.body["uploadUrl"] = baseUrl_ + "storage/upload/" + auth.datasetId;
    result.body["uploadToken"] = uploadToken;
    return result;
}

// Setting reserved to 0 makes the dataset's charge its stored size alone from now on, freeing the
// rest of the reservation for other datasets.
ApiResult Service::uploadFinished(const std::string& token, const json& request) {
    DatasetAuth auth = authDataset(token, request);
    if (auth.status != 200) return fail(auth.status, auth.error);
    std::lock_guard<std::mutex> lock(mutex_);
    // The client is done sending: whatever it did not send will not come, so
    // the reservation ends here even for a dataset whose finalization failed.
    Statement update(db_, "UPDATE datasets SET upload_finished=1, reserved=0 WHERE id=?");
    update.bind(1, auth.datasetId).run();
    return ApiResult();
}

// The client's width and height must lie in 1..kMaxThumbnailSide; storeThumbnail then checks them
// against the JPEG itself.
ApiResult Service::setThumbnail(const std::string& token, const json& request) {
    DatasetAuth auth = authDataset(token, request);
    if (auth.status != 200) return fail(auth.status, auth.error);
    std::string mimeType, encoded;
    if (!getString(request, "mimeType", mimeType) || mimeType != "image/jpeg") {
        return fail(400, "\"mimeType\" must be \"image/jpeg\"");
    }
    int64_t width = 0, height = 0;
    if (!getInt(request, "width", 1, kMaxThumbnailSide, width) ||
        !getInt(request, "height", 1, kMaxThumbnailSide, height)) {
        return fail(400, "\"width\" and \"height\" must be integers from 1 to 4096");
    }
    if (!getString(request, "imageData", encoded)) return fail(400, "Missing \"imageData\"");
    // Rejects oversized text before decoding: (n + 2) / 3 * 4 is the base64 length of n bytes.
    // That bound can still decode to slightly more than n, for example a limit of 4 allows 8
    // characters, which decode to up to 6 bytes, hence the second check after decoding.
    if (encoded.size() > (kMaxThumbnailBytes + 2) / 3 * 4) return fail(413, "Thumbnail larger than 2 MiB");
    std::string jpeg;
    if (!base64Decode(encoded, jpeg)) return fail(400, "\"imageData\" is not valid base64");
    if (jpeg.size() > kMaxThumbnailBytes) return fail(413, "Thumbnail larger than 2 MiB");
    return storeThumbnail(auth.datasetId, jpeg, static_cast<int>(width), static_cast<int>(height));
}

// Takes the dimensions from the JPEG frame header instead of from the caller, then follows the
// same path as setThumbnail.
ApiResult Service::replaceThumbnail(const std::string& datasetId, const std::string& jpeg) {
    int width = 0, height = 0;
    if (!jpegFrameSize(jpeg, width, height)) return fail(400, "Thumbnail is not a JPEG image");
    return storeThumbnail(datasetId, jpeg, width, height);
}

// The image is checked and written to a temporary object before mutex_ is taken, so file I/O does
// not hold the database lock.
ApiResult Service::storeThumbnail(const std::string& datasetId, const std::string& jpeg, int width,
                                  int height) {
    std::string error;
    if (!checkJpeg(jpeg, width, height, error)) return fail(400, error);
    std::unique_ptr<IncomingObject> file = objects_->begin();
    if (!file || !file->write(jpeg.data(), jpeg.size()) || !file->finish()) {
        return fail(503, "Cannot store the thumbnail");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Statement exists(db_, "SELECT 1 FROM datasets WHERE id=?");
    exists.bind(1, datasetId);
    // Checked under the lock right before the commit, so a dataset deleted meanwhile does not get
    // a thumbnail file.
    if (!exists.step()) return fail(404, "Dataset not found");
    // The file is committed before the dimensions are recorded; reconcile clears dimensions whose
    // file is missing.
    if (!objects_->commitThumbnail(*file, datasetId)) return fail(503, "Cannot store the thumbnail");
    Statement update(db_, "UPDATE datasets SET thumbnail_width=?, thumbnail_height=? WHERE id=?");
    update.bind(1, int64_t(width)).bind(2, int64_t(height)).bind(3, datasetId).run();
    return ApiResult();
}

// Requires the dataset token; meta must pass validateMetadata before anything is written.
ApiResult Service::finalizeDataset(const std::string& token, const json& request) {
    DatasetAuth auth = authDataset(token, request);
    if (auth.status != 200) return fail(auth.status, auth.error);
    auto meta = request.find("meta");
    std::string error;
    if (meta == request.end()) return fail(400, "Missing \"meta\"");
    if (!validateMetadata(*meta, error)) return fail(400, error);
    // Stored indented by 2; the replace handler substitutes invalid UTF-8 instead of letting dump
    // throw.
    std::string metaText = meta->dump(2, ' ', false, json::error_handler_t::replace);

    std::lock_guard<std::mutex> lock(mutex_);
    // Finalizing clears the reservation, recomputes size from the object rows and replaces
    // num_points with the value in meta; ?1 is both the dataset id and the subquery key.
    Statement update(db_,
                     "UPDATE datasets SET finalized=1, reserved=0, "
                     "size=(SELECT COALESCE(SUM(size),0) FROM objects WHERE dataset_id=?1), "
                     "meta=?2, title=?3, description=?4, attribution=?5, num_points=?6 WHERE id=?1");
    update.bind(1, auth.datasetId).bind(2, metaText);
    // These get() calls rely on validateMetadata having accepted title, description and
    // attribution as strings and numPoints as an unsigned integer; otherwise nlohmann would throw
    // a type error here.
    update.bind(3, (*meta)["title"].get<std::string>());
    update.bind(4, (*meta)["description"].get<std::string>());
    update.bind(5, (*meta)["attribution"].get<std::string>());
    update.bind(6, toDb((*meta)["numPoints"].get<uint64_t>())).run();
    VT_LOG(0x12) << "Dataset " << auth.datasetId << " finalized.";
    ApiResult result;
    result.body["datasetUrl"] = baseUrl_ + auth.datasetId;
    return result;
}

// Lists the session owner's datasets oldest first, with id breaking ties between equal creation
// times.
ApiResult Service::listDatasets(const std::string& token) {
    SessionAuth auth = authSession(token);
    if (auth.status != 200) {
        return fail(auth.status, auth.status == 401 ? "Unknown session" : "Session expired");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ApiResult result;
    json datasets = json::array();
    uint64_t reserved = 0;
    Statement query(db_,
                    "SELECT id, size, num_points, egress, views, title, description, attribution, "
                    "created, region, finalized, thumbnail_width IS NOT NULL, reserved "
                    "FROM datasets WHERE user_id=? ORDER BY created, id");
    query.bind(1, auth.userId);
    while (query.step()) {
        json item;
        std::string id = query.columnText(0);
        uint64_t size = fromDb(query.columnInt(1));
        item["id"] = id;
        item["size"] = size;
        item["numPoints"] = fromDb(query.columnInt(2));
        item["egress"] = fromDb(query.columnInt(3));
        item["views"] = fromDb(query.columnInt(4));
        bool finalized = query.columnInt(10) != 0;
        // Title, description and attribution appear only once a dataset is finalized, since
        // finalizeDataset is what writes them.
        if (finalized) {
            item["title"] = query.columnText(5);
            item["description"] = query.columnText(6);
            item["attribution"] = query.columnText(7);
        }
        item["created"] = isoTime(query.columnInt(8));
        item["regions"] = json::array({query.columnText(9)});
        item["finalized"] = finalized;
        item["datasetUrl"] = baseUrl_ + id;
        if (query.columnInt(11)) item["thumbnailUrl"] = baseUrl_ + "thumb/" + id + ".jpg";
        uint64_t reservation = fromDb(query.columnInt(12));
        // reservedStorage totals only the part of each reservation above the stored size, matching
        // the quota rule.
        if (reservation > size) reserved += reservation - size;
        datasets.push_back(std::move(item));
    }
    Statement user(db_, "SELECT deleted_egress FROM users WHERE id=?");
    user.bind(1, auth.userId);
    // deletedEgress holds egress moved from deleted datasets, so traffic is still reported after a
    // deletion; it is 0 if the user row is gone.
    uint64_t deletedEgress = user.step() ? fromDb(user.columnInt(0)) : 0;
    result.body["datasets"] = std::move(datasets);
    result.body["reservedStorage"] = reserved;
    result.body["deletedEgress"] = deletedEgress;
    result.body["quota"] = config_.quotaBytes;
    return result;
}

// Requires a live session and ownership; a dataset of another user gets the same 404 as a missing
// one.
ApiResult Service::deleteDataset(const std::string& token, const json& request) {
    SessionAuth auth = authSession(token);
    if (auth.status != 200) {
        return fail(auth.status, auth.status == 401 ? "Unknown session" : "Session expired");
    }
    std::string id;
    // A malformed id cannot exist; it gets the same answer as another user's.
    if (!getString(request, "datasetId", id) || !isValidDatasetId(id)) {
        return fail(404, "Dataset not found");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Statement query(db_, "SELECT egress FROM datasets WHERE id=? AND user_id=?");
        query.bind(1, id).bind(2, auth.userId);
        if (!query.step()) return fail(404, "Dataset not found");
        int64_t egress = query.columnInt(0);
        // Egress is moved to the user and the row deleted in one transaction, so the user's total
        // egress never counts the dataset twice or not at all. The DELETE cascades to objects and
        // upload_tokens.
        Transaction transaction(db_);
        Statement move(db_, "UPDATE users SET deleted_egress = deleted_egress + ? WHERE id=?");
        move.bind(1, egress).bind(2, auth.userId).run();
        Statement remove(db_, "DELETE FROM datasets WHERE id=?");
        remove.bind(1, id).run();
        transaction.commit();
    }
    // No upload can add files any more: storeObject finds no dataset record.
    objects_->removeDataset(id);
    VT_LOG(0x12) << "Dataset " << id << " deleted.";
    return ApiResult();
}

// Starts from the "bad_auth_token" reply and only fills in success at the end, so an empty,
// unknown or expired token leaves grant.status as constructed.
UploadGrant Service::checkUploadToken(const std::string& token, const std::string& datasetId) {
    UploadGrant grant;
    grant.code = "bad_auth_token";
    grant.message = "Invalid upload token";
    if (token.empty()) return grant;
    std::lock_guard<std::mutex> lock(mutex_);
    Statement query(db_, "SELECT dataset_id, expires FROM upload_tokens WHERE token_hash=?");
    query.bind(1, tokenHash(token));
    if (!query.step()) return grant;
    // An expiry equal to now already counts as expired, matching purgeExpired.
    if (query.columnInt(1) <= now()) {
        grant.code = "expired_auth_token";
        grant.message = "Upload token expired";
        return grant;
    }
    std::string owner = query.columnText(0);
    if (owner != datasetId) {
        grant.status = 403;
        grant.code = "unauthorized";
        grant.message = "The upload token belongs to another dataset";
        return grant;
    }
    grant.status = 200;
    grant.code.clear();
    grant.message.clear();
    grant.datasetId = owner;
    return grant;
}

// Locking wrapper for callers not holding mutex_; fitsQuotaLocked itself requires the lock.
bool Service::uploadFitsQuota(const std::string& datasetId, const std::string& name, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fitsQuotaLocked(datasetId, name, size);
}

// The query returns this dataset's reservation and size, the charges of the owner's other
// datasets, and the size of any existing object with the same name, which an upload would replace.
bool Service::fitsQuotaLocked(const std::string& datasetId, const std::string& name, uint64_t size) {
    // Charges of the owner's other datasets, then this dataset's new size
    // against its own reservation.
    Statement query(
        db_,
        "SELECT d.reserved, d.size, "
        "(SELECT COALESCE(SUM(size + CASE WHEN reserved > size THEN reserved - size ELSE 0 END), 0) "
        " FROM datasets WHERE user_id = d.user_id AND id <> d.id), "
        "(SELECT COALESCE(SUM(size), 0) FROM objects WHERE dataset_id = d.id AND name = ?2) "
        "FROM datasets d WHERE d.id = ?1");
    query.bind(1, datasetId).bind(2, name);
    if (!query.step()) return true;  // the dataset is gone; storeObject reports that
    uint64_t reserved = fromDb(query.columnInt(0));
    uint64_t stored = fromDb(query.columnInt(1));
    uint64_t others = fromDb(query.columnInt(2));
    uint64_t replaced = fromDb(query.columnInt(3));
    // Also keeps the subtraction below from wrapping when other datasets already exceed the quota.
    if (others > config_.quotaBytes) return false;
    uint64_t room = config_.quotaBytes - others;
    // The stored size without the object being replaced; std::min keeps this from going below zero
    // if the row sizes disagree.
    uint64_t base = stored - std::min(stored, replaced);
    // The charge is max(reservation, base + size), with overflow forced to room + 1. For example,
    // quota 1000 and others 300 give room 700; stored 250 with 50 replaced gives base 200; a
    // 400-byte upload with reserved 500 charges 600 and fits, while 550 bytes exceed room - base =
    // 500 and are refused.
    uint64_t charge = base > room || size > room - base ? room + 1 : std::max(reserved, base + size);
    return charge <= room;
}

// Called with the fully received object; the dataset is checked first so that uploads to a deleted
// dataset are refused with the same code as a bad token.
ApiResult Service::storeObject(const std::string& datasetId, const std::string& name,
                               IncomingObject& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement exists(db_, "SELECT 1 FROM datasets WHERE id=?");
    exists.bind(1, datasetId);
    if (!exists.step()) {
        ApiResult result = fail(401, "Dataset no longer exists");
        result.body["code"] = "bad_auth_token";
        return result;
    }
    // Checked again here, under the lock, because concurrent uploads of the
    // same owner all passed the check made before their bodies arrived.
    if (!fitsQuotaLocked(datasetId, name, object.size())) {
        ApiResult result = fail(403, "Storage quota exceeded");
        result.body["code"] = "storage_cap_exceeded";
        return result;
    }
    int64_t oldSize = 0;
    {
        Statement old(db_, "SELECT size FROM objects WHERE dataset_id=? AND name=?");
        old.bind(1, datasetId).bind(2, name);
        if (old.step()) oldSize = old.columnInt(0);
    }
    // The file is renamed into place first and recorded second; a crash in
    // between leaves an unrecorded file, which the start-up check removes
    // (the client never got an answer and sends it again).
    if (!objects_->commit(object, datasetId, name)) {
        ApiResult result = fail(503, "Cannot store the object");
        result.body["code"] = "service_unavailable";
        return result;
    }
    int64_t t = now();
    Transaction transaction(db_);
    Statement upsert(db_,
                     "INSERT INTO objects(dataset_id, name, size, sha1, created) VALUES(?,?,?,?,?) "
                     "ON CONFLICT(dataset_id, name) DO UPDATE SET size=excluded.size, "
                     "sha1=excluded.sha1, created=excluded.created");
    upsert.bind(1, datasetId).bind(2, name).bind(3, toDb(object.size())).bind(4, object.sha1());
    upsert.bind(5, t).run();
    // Adjusts by the difference; replacing a 100-byte object with 150 bytes adds 50.
    Statement size(db_, "UPDATE datasets SET size = size - ? + ? WHERE id=?");
    size.bind(1, oldSize).bind(2, toDb(object.size())).bind(3, datasetId).run();
    transaction.commit();

    ApiResult result;
    // The reply gives the stored name, length, SHA-1 and a millisecond timestamp, derived from the
    // seconds of now().
    result.body = json{{"action", "upload"},
                       {"fileId", datasetId + "_" + object.sha1()},
                       {"fileName", datasetId + "/" + name},
                       {"contentLength", object.size()},
                       {"contentSha1", object.sha1()},
                       {"contentType", "application/octet-stream"},
                       {"uploadTimestamp", t * 1000}};
    return result;
}

// Serves only objects of finalized datasets; any name ending in ".log", such as "run.log", is
// never served. The ETag is the stored SHA-1 in quotes.
std::optional<ServedFile> Service::publicObject(const std::string& datasetId, const std::string& name) {
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    Statement query(db_,
                    "SELECT o.size, o.sha1 FROM objects o JOIN datasets d ON d.id = o.dataset_id "
                    "WHERE o.dataset_id=? AND o.name=? AND d.finalized=1");
    query.bind(1, datasetId).bind(2, name);
    if (!query.step()) return std::nullopt;
    ServedFile file;
    file.path = objects_->objectPath(datasetId, name);
    file.size = fromDb(query.columnInt(0));
    file.etag = "\"" + query.columnText(1) + "\"";
    return file;
}

// Serves a thumbnail only when the dataset is finalized and has recorded dimensions; size and etag
// stay at their defaults.
std::optional<ServedFile> Service::publicThumbnail(const std::string& datasetId) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement query(db_,
                    "SELECT thumbnail_width FROM datasets WHERE id=? AND finalized=1 AND "
                    "thumbnail_width IS NOT NULL");
    query.bind(1, datasetId);
    if (!query.step()) return std::nullopt;
    ServedFile file;
    file.path = objects_->thumbnailPath(datasetId);
    return file;
}

// A zero count skips the database write entirely.
void Service::addEgress(const std::string& datasetId, uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Statement update(db_, "UPDATE datasets SET egress = egress + ? WHERE id=?");
    update.bind(1, toDb(bytes)).bind(2, datasetId).run();
}

// The view is counted before the read, so the returned count includes this view; only finalized
// datasets are counted or returned.
std::optional<DatasetPage> Service::publicDataset(const std::string& datasetId, bool countView) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (countView) {
        Statement update(db_, "UPDATE datasets SET views = views + 1 WHERE id=? AND finalized=1");
        update.bind(1, datasetId).run();
    }
    Statement query(db_,
                    "SELECT title, description, attribution, created, meta, num_points, size, "
                    "views, thumbnail_width, thumbnail_height FROM datasets "
                    "WHERE id=? AND finalized=1");
    query.bind(1, datasetId);
    if (!query.step()) return std::nullopt;
    DatasetPage page;
    page.id = datasetId;
    page.title = query.columnText(0);
    page.description = query.columnText(1);
    page.attribution = query.columnText(2);
    page.created = isoTime(query.columnInt(3));
    page.meta = query.columnText(4);
    page.numPoints = fromDb(query.columnInt(5));
    page.size = fromDb(query.columnInt(6));
    page.views = fromDb(query.columnInt(7));
    // hasThumbnail follows the NULL test on the width column, as in listDatasets.
    page.hasThumbnail = !query.columnIsNull(8);
    page.thumbnailWidth = static_cast<int>(query.columnInt(8));
    page.thumbnailHeight = static_cast<int>(query.columnInt(9));
    return page;
}

// Grants editing either to the dataset's own unexpired token or to an unexpired session of the
// dataset's owner; the same hash is tried against both tables. Sessions in their expiry grace do
// not qualify.
bool Service::canEditThumbnail(const std::string& datasetId, const std::string& token) {
    if (token.empty()) return false;
    std::string hash = tokenHash(token);
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t t = now();
    Statement byDataset(db_, "SELECT 1 FROM datasets WHERE id=? AND token_hash=? AND token_expires>?");
    byDataset.bind(1, datasetId).bind(2, hash).bind(3, t);
    if (byDataset.step()) return true;
    Statement bySession(db_,
                        "SELECT 1 FROM sessions s JOIN datasets d ON d.user_id = s.user_id "
                        "WHERE s.token_hash=? AND s.expires>? AND d.id=?");
    bySession.bind(1, hash).bind(2, t).bind(3, datasetId);
    return bySession.step();
}

// Fails for an unknown or expired link. Marking the user verified also deletes every verification
// token of that user, so other outstanding links stop working.
bool Service::verifyAccount(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement query(db_, "SELECT user_id FROM verify_tokens WHERE token_hash=? AND expires>?");
    query.bind(1, tokenHash(token)).bind(2, now());
    if (!query.step()) return false;
    int64_t userId = query.columnInt(0);
    Transaction transaction(db_);
    Statement update(db_, "UPDATE users SET verified=1 WHERE id=?");
    update.bind(1, userId).run();
    Statement remove(db_, "DELETE FROM verify_tokens WHERE user_id=?");
    remove.bind(1, userId).run();
    transaction.commit();
    return true;
}

// Matches the lower-cased input against both name and e-mail keys and returns silently when no
// unverified account matches, so the caller learns nothing either way. Earlier links stay valid
// until they expire.
void Service::resendVerification(const std::string& nameOrEmail) {
    int64_t userId = 0;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Statement query(db_, "SELECT id, name FROM users WHERE (name_key=?1 OR email_key=?1) AND verified=0");
        query.bind(1, asciiLower(nameOrEmail));
        if (!query.step()) return;
        userId = query.columnInt(0);
        name = query.columnText(1);
    }
    // Called outside the lock because issueVerificationLink takes mutex_ itself.
    issueVerificationLink(userId, name);
}
