// The server's state and rules, independent of HTTP: accounts, sessions,
// datasets, quotas, upload tokens and the stored objects. The HTTP layer
// (http_server.h) parses requests and hands them here; every answer of the
// JSON API is an ApiResult.
//
// Tokens: session, dataset, upload and verification tokens are random
// (crypto.h) and only their SHA-256 is stored. Session and dataset tokens live
// --session-days, upload tokens --upload-token-minutes, verification links 7
// days.
//
// Storage accounting per user: a dataset holds `size` bytes of stored objects
// and, until it is finalized (or its upload is declared finished), a
// reservation of numPoints x 5 bytes. The part of the reservation not yet
// covered by stored bytes is "reserved storage"; used = sum of sizes +
// reserved storage, and createDataset fails with 413 when the new estimate
// exceeds quota - used.
//
// Thread safety: all public methods may be called from any thread. One mutex
// serializes database access; password hashing runs outside it, at most two
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <string>

#include "server/database.h"
#include "server/object_store.h"
#include "server/server_config.h"

// Answer of one API operation: the HTTP status and the JSON body.
struct ApiResult {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
};

// What an upload token allows: status 200 with the dataset it belongs to, or
// the status (401, 403) and message of the refusal.
struct UploadGrant {
    int status = 401;
    std::string code;  // storage error code for the answer body
    std::string message;
    std::string datasetId;
};

// A stored object ready to be served.
struct ServedFile {
    std::string path;
    uint64_t size = 0;
    std::string etag;  // quoted, for the ETag header
};

// What the public dataset page shows.
struct DatasetPage {
    std::string id;
    std::string title;
    std::string description;
    std::string attribution;
    std::string created;  // ISO 8601 UTC
    std::string meta;     // the metadata document as stored
    uint64_t numPoints = 0;
    uint64_t size = 0;
    uint64_t views = 0;
    bool hasThumbnail = false;
    int thumbnailWidth = 0;
    int thumbnailHeight = 0;
};

constexpr int kStatusSessionExpired = 440;
constexpr int kSchemaVersion = 1;
constexpr int64_t kVerifyLinkSeconds = 7 * 86400;

class Service {
public:
    // Opens the data folder and the database, creates or migrates the schema
    // and checks the stored objects against the records. On failure `error`
    // holds the message and the object must not be used.
    Service(const ServerConfig& config, std::string& error);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The address that links start with, ending in "/".
    void setBaseUrl(const std::string& url);
    std::string baseUrl() const;

    // Runs the operation named in "POST /api/v1/<operation>". `bearer` is the
    // token of the "Authorization: Bearer" header (empty when absent).
    ApiResult call(const std::string& operation, const std::string& bearer, const nlohmann::json& request);

    // Storage uploads: checks the token of the Authorization header against
    // the dataset named in the upload address.
    UploadGrant checkUploadToken(const std::string& token, const std::string& datasetId);
    // Whether an object of `size` bytes stored under `name` keeps the owner
    // within the quota (see the accounting above: the dataset's charge
    // becomes the larger of its reservation and its new size).
    bool uploadFitsQuota(const std::string& datasetId, const std::string& name, uint64_t size);
    // Puts a received, verified object in place and records it. 200 with the
    // storage answer, 401 when the dataset is gone, 403 over the quota, 503
    // on a file system error.
    ApiResult storeObject(const std::string& datasetId, const std::string& name, IncomingObject& object);
    ObjectStore& objects() { return *objects_; }

    // Public reading: objects and thumbnails of finalized datasets only; log
    // files stay private to the operator.
    std::optional<ServedFile> publicObject(const std::string& datasetId, const std::string& name);
    std::optional<ServedFile> publicThumbnail(const std::string& datasetId);
    void addEgress(const std::string& datasetId, uint64_t bytes);
    std::optional<DatasetPage> publicDataset(const std::string& datasetId, bool countView);

    // The thumbnail page accepts the dataset's own token or a session token
    // of its owner.
    bool canEditThumbnail(const std::string& datasetId, const std::string& token);
    // Replaces the thumbnail with a JPEG from the page; 200, or 400 with "error".
    ApiResult replaceThumbnail(const std::string& datasetId, const std::string& jpeg);

    // GET /verify/<token>: true when an account was verified.
    bool verifyAccount(const std::string& token);
    // GET /verify/resend/<name or e-mail>: issues a new link for an
    // unverified account; silent otherwise (no hint whether it exists).
    void resendVerification(const std::string& nameOrEmail);

    int64_t now() const;

private:
    struct SessionAuth {
        int status = 401;
        int64_t userId = 0;
    };
    struct DatasetAuth {
        int status = 401;
        std::string error;
        std::string datasetId;
    };

    SessionAuth authSession(const std::string& token);
    DatasetAuth authDataset(const std::string& token, const nlohmann::json& request);

    ApiResult checkClient(const nlohmann::json& request);
    ApiResult registerUser(const nlohmann::json& request);
    ApiResult authenticateUser(const nlohmann::json& request);
    ApiResult checkSession(const std::string& token);
    ApiResult createDataset(const std::string& token, const nlohmann::json& request);
    ApiResult authorizeUpload(const std::string& token, const nlohmann::json& request);
    ApiResult uploadFinished(const std::string& token, const nlohmann::json& request);
    ApiResult setThumbnail(const std::string& token, const nlohmann::json& request);
    ApiResult finalizeDataset(const std::string& token, const nlohmann::json& request);
    ApiResult listDatasets(const std::string& token);
    ApiResult deleteDataset(const std::string& token, const nlohmann::json& request);

    ApiResult storeThumbnail(const std::string& datasetId, const std::string& jpeg, int width, int height);
    void issueVerificationLink(int64_t userId, const std::string& userName);
    bool fitsQuotaLocked(const std::string& datasetId, const std::string& name, uint64_t size);
    void migrate();
    void reconcile();
    void purgeExpired();
    std::string hashPasswordGated(const std::string& password);
    bool verifyPasswordGated(const std::string& hash, const std::string& password);

    ServerConfig config_;
    std::unique_ptr<ObjectStore> objects_;
    Database db_;
    mutable std::mutex mutex_;  // guards db_ and baseUrl_
    std::string baseUrl_;
    std::counting_semaphore<2> hashGate_{2};
    std::string dummyHash_;  // verified against for unknown users, to take the same time
};

// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ".
std::string isoTime(int64_t seconds);
