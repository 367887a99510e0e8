/*
 * Serves the program's HTTP interface on top of cpp-httplib, optionally over TLS, and hands the
 * actual work to a Service: JSON API calls, storage uploads, file and thumbnail downloads,
 * verification links and dataset pages. Handlers read request bodies themselves under their own
 * limits. When they refuse a body, settleRefusedBody and endConnectionAfter either drain it or
 * close the connection, so leftover bytes on a keep-alive connection are never parsed as the next
 * request. Upload headers are checked twice with checkUploadHeaders: once in the 100-continue hook
 * before the body is sent, and again in the upload handler. The lifecycle is construct (which
 * installs the routes), bind (which fixes the base URL), run (which blocks), then stop from
 * another thread.
 */
#include "server/http_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "server/crypto.h"
#include "server/jpeg_check.h"
#include "server/pages.h"
#include "server/validation.h"
#include "support/logger.h"

namespace {

using json = nlohmann::json;

// Size of the stack buffer each file-serving read uses: 64 << 10 = 65536 bytes, so a larger
// requested range is sent in several provider calls.
constexpr size_t kReadChunk = size_t(64) << 10;

// Maps only the status codes this server can produce; any other code gets the generic "Error".
const char* reasonPhrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 440:
            return "Session Expired";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// The replace error handler makes dump substitute invalid UTF-8 instead of throwing, so text from
// clients cannot turn an answer into an exception.
void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Error body for storage routes, which carries status, code and message fields rather than the
// single "error" field of the other JSON answers.
void sendStorageError(httplib::Response& res, int status, const std::string& code,
                      const std::string& message) {
    sendJson(res, status, json{{"status", status}, {"code", code}, {"message", message}});
}

void sendHtml(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    // Pages may carry a token in their address: never pass it on as referrer.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                   "form-action 'self'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
}

// rfind with start position 0 can only match at the very beginning, so this is a prefix test that
// never scans the rest of the string.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Decides whether error answers for a path are JSON or an HTML page.
bool isJsonPath(const std::string& path) {
    return startsWith(path, "/api/") || startsWith(path, "/storage/");
}

// Skips the 7 characters of "Bearer " and any further spaces, then trims trailing spaces and tabs;
// for example "Bearer   abc \t" gives "abc". A header with no "Bearer " prefix, or with only
// spaces after it, gives an empty token.
std::string bearerToken(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    if (!startsWith(value, "Bearer ")) return std::string();
    size_t begin = value.find_first_not_of(' ', 7);
    size_t end = value.find_last_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    return value.substr(begin, end - begin + 1);
}

// A Content-Length header of decimal digits only; false when absent or malformed.
bool contentLength(const httplib::Request& req, uint64_t& length) {
    if (!req.has_header("Content-Length")) return false;
    std::string text = req.get_header_value("Content-Length");
    // At most 19 digits are accepted, and the largest such number, 9999999999999999999, is still
    // below 2^64 (about 1.8e19), so the accumulation below cannot overflow.
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    length = value;
    return true;
}

// A Transfer-Encoding header, or a Content-Length that fails to parse, counts as a body, so the
// caller has to deal with it. Only a valid length of 0, or no length header at all, means no body.
bool hasBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    uint64_t length = 0;
    if (!req.has_header("Content-Length")) return false;
    return !contentLength(req, length) || length > 0;
}

enum class BodyStatus { Ok, TooLarge, Broken };

// Reads the whole body, refusing more than `limit` bytes before reading any
// when the length is announced, and while reading otherwise.
BodyStatus readBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit,
                    std::string& out) {
    uint64_t declared = 0;
    // A malformed Content-Length counts as a body in hasBody and then fails here as Broken, not as
    // an empty body.
    if (!hasBody(req)) return BodyStatus::Ok;
    if (req.has_header("Content-Length")) {
        if (!contentLength(req, declared)) return BodyStatus::Broken;
        if (declared > limit) return BodyStatus::TooLarge;
        // declared is already at most limit here, so the reservation is bounded by the caller's
        // limit.
        out.reserve(static_cast<size_t>(declared));
    }
    bool tooLarge = false;
    bool ok = reader([&](const char* data, size_t size) {
        // Chunked bodies have no declared length; this check stops reading once the bytes received
        // would pass limit. Returning false aborts the reader, which is reported as TooLarge
        // rather than Broken.
        if (out.size() + size > limit) {
            tooLarge = true;
            return false;
        }
        out.append(data, size);
        return true;
    });
    if (tooLarge) return BodyStatus::TooLarge;
    return ok ? BodyStatus::Ok : BodyStatus::Broken;
}

// Turns the answer already set into one after which the connection ends.
// A refused body that was not read would otherwise be taken for the next
// request on the connection. (The HTTP library closes a connection when
// writing the answer fails, so the body is written in full and the writer
// then reports failure.) `announceLength` is for answers written outside the
// library's normal path (the 100-continue refusal), which does not add a
// Content-Length for them.
void endConnectionAfter(httplib::Response& res, bool announceLength = false) {
    // The body moves into a shared string owned by the provider lambda, because the provider can
    // run after this function and the Response body has been emptied.
    auto text = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    // set_content_provider sets the content type itself, so the old header is removed first to
    // avoid sending two.
    res.headers.erase("Content-Type");
    res.set_header("Connection", "close");
    if (announceLength) res.set_header("Content-Length", std::to_string(text->size()));
    res.set_content_provider(text->size(), type,
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(text->data() + offset, length);
                                 // Returning false after writing everything makes the library
                                 // treat the write as failed and close the connection, once the
                                 // full answer has been sent.
                                 return false;
                             });
}

// After a refusal has been set as the answer: reads and discards a body of
// announced length up to `drainLimit`, so that the connection stays usable;
// ends the connection after the answer for any other unread body.
void settleRefusedBody(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader, uint64_t drainLimit) {
    if (!hasBody(req)) return;
    uint64_t length = 0;
    // A body is drained only when its length is known in advance and within drainLimit. Chunked,
    // malformed or larger bodies, or a drain that fails, lead to closing the connection instead.
    if (reader && !req.has_header("Transfer-Encoding") && contentLength(req, length) &&
        length <= drainLimit) {
        auto discard = [](const char*, size_t) { return true; };
        // The library reads multipart bodies only through its part callbacks.
        bool drained = req.is_multipart_form_data()
                           ? (*reader)([](const httplib::MultipartFormData&) { return true; }, discard)
                           : (*reader)(discard);
        if (drained) return;
    }
    endConnectionAfter(res);
}

// Suffix tests are case sensitive, so "photo.JPG" is served as application/octet-stream.
const char* contentTypeFor(const std::string& name) {
    auto endsWith = [&](const char* suffix) {
        size_t n = std::char_traits<char>::length(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (endsWith(".json")) return "application/json";
    if (endsWith(".jpg") || endsWith(".jpeg")) return "image/jpeg";
    if (endsWith(".png")) return "image/png";
    if (endsWith(".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// An open file served by a content provider; counts the bytes sent.
struct OpenFile {
    int fd = -1;
    uint64_t sent = 0;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Result of the header checks of a storage upload.
struct UploadCheck {
    // The defaults describe a plain 400 bad_request, so the early returns that only set a message
    // produce that answer.
    int status = 400;
    std::string code = "bad_request";
    std::string message;
    std::string datasetId;
    std::string name;
    uint64_t length = 0;
    // Holds a 40-character lowercase hex digest when the client sent one.
    std::string expectedSha1;  // empty: not verified
};

// Runs the checks in order and stops at the first failure: URL dataset id, upload token, file name
// and its dataset, no chunked encoding, a valid Content-Length, size limit, quota, then the SHA-1
// header. status is 200 only when every check passed.
UploadCheck checkUploadHeaders(Service& service, const httplib::Request& req, const std::string& urlDatasetId,
                               uint64_t maxBytes) {
    UploadCheck check;
    if (!isValidDatasetId(urlDatasetId)) {
        check.status = 404;
        check.code = "not_found";
        check.message = "No such upload address";
        return check;
    }
    UploadGrant grant = service.checkUploadToken(req.get_header_value("Authorization"), urlDatasetId);
    if (grant.status != 200) {
        check.status = grant.status;
        check.code = grant.code;
        check.message = grant.message;
        return check;
    }
    std::string fileName = req.get_header_value("X-Bz-File-Name");
    if (!splitStorageName(fileName, check.datasetId, check.name)) {
        check.message = "Invalid file name";
        return check;
    }
    // The token grants one dataset, and the file name must name that same dataset, so one
    // dataset's token cannot write into another.
    if (check.datasetId != grant.datasetId) {
        check.status = 403;
        check.code = "unauthorized";
        check.message = "The file name names another dataset";
        return check;
    }
    if (req.has_header("Transfer-Encoding")) {
        check.message = "Chunked uploads are not supported; send Content-Length";
        return check;
    }
    if (!contentLength(req, check.length)) {
        check.message = "Missing or invalid Content-Length";
        return check;
    }
    if (check.length > maxBytes) {
        // The limit is shown in whole MiB, rounded down; for example maxBytes = 100 << 20 shows
        // "100 MiB".
        check.message = "Object larger than the limit of " + std::to_string(maxBytes >> 20) + " MiB";
        return check;
    }
    if (!service.uploadFitsQuota(check.datasetId, check.name, check.length)) {
        // The client gives up on 403: more storage will not appear by retrying.
        check.status = 403;
        check.code = "storage_cap_exceeded";
        check.message = "Storage quota exceeded";
        return check;
    }
    // Matching is case-insensitive: the header is lowercased before being compared with
    // "do_not_verify" and checked as hex. An absent header becomes an empty string, which fails
    // the 40-character test and is refused.
    std::string sha1 = asciiLower(req.get_header_value("X-Bz-Content-Sha1"));
    if (sha1 != "do_not_verify") {
        bool hex = sha1.size() == 40;
        for (char c : sha1) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!hex) {
            check.message = "Missing or invalid X-Bz-Content-Sha1";
            return check;
        }
        check.expectedSha1 = sha1;
    }
    check.status = 200;
    check.code.clear();
    return check;
}

}  // namespace

std::string maskedTarget(const std::string& path) {
    if (startsWith(path, "/verify/") && !startsWith(path, "/verify/resend/")) return "/verify/***";
    return path;
}

HttpServer::HttpServer(const ServerConfig& config, std::string& error) : config_(config) {
    // Only the Service is needed to report the error, so construction stops here on failure and
    // http_ stays null. The header only allows destruction in that state.
    service_ = std::make_unique<Service>(config_, error);
    if (!error.empty()) return;
    if (!config_.certPath.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(config_.certPath.c_str(), config_.keyPath.c_str());
        if (!tls->is_valid()) {
            error = "Cannot load the certificate " + config_.certPath + " or the key " + config_.keyPath;
            return;
        }
        http_ = std::move(tls);
    } else {
        http_ = std::make_unique<httplib::Server>();
    }
    // The library's default also sets SO_REUSEPORT, which would let a second
    // server bind the same port and silently take half of the requests.
    http_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Answers go out as header and body writes; without this, Nagle's
    // algorithm holds the second write for the client's delayed ACK (40 ms).
    http_->set_tcp_nodelay(true);
    int threads = config_.threads;
    // The library calls this factory to build its worker pool, so config_.threads sets how many
    // requests are handled at once.
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    http_->set_read_timeout(config_.socketTimeoutSeconds, 0);
    http_->set_write_timeout(config_.socketTimeoutSeconds, 0);
    http_->set_keep_alive_timeout(5);
    http_->set_keep_alive_max_count(1000);
    // Bodies are read by our handlers with their own limits; this bound only
    // has to admit the largest object.
    http_->set_payload_max_length(static_cast<size_t>(config_.maxObjectBytes) + (size_t(1) << 20));
    // Routes are installed here, once, because their lambdas hold references to config_ and
    // *service_, which live as long as this object.
    setupRoutes();
}

HttpServer::~HttpServer() = default;

int HttpServer::bind(std::string& error) {
    int port = config_.listenPort;
    // Port 0 asks the library for any free port. The port actually bound is returned, so callers
    // and the base URL see the real number.
    if (port == 0) {
        port = http_->bind_to_any_port(config_.listenHost);
        if (port <= 0) port = -1;
    } else if (!http_->bind_to_port(config_.listenHost, port)) {
        port = -1;
    }
    if (port < 0) {
        error = "Cannot listen on " + config_.listenHost + ":" + std::to_string(config_.listenPort);
        return -1;
    }
    std::string url = config_.baseUrl;
    if (url.empty()) {
        std::string host = config_.listenHost;
        if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
        if (host == "::") host = "::1";
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        url = std::string(config_.certPath.empty() ? "http://" : "https://") + host + ":" +
              std::to_string(port) + "/";
    }
    service_->setBaseUrl(url);
    return port;
}

void HttpServer::run() {
    // started_ is stored before stopRequested_ is read; stop() writes in the opposite order. This
    // pairing keeps a concurrent stop from being missed.
    started_ = true;
    if (!stopRequested_) http_->listen_after_bind();
    finished_ = true;
}

void HttpServer::stop() {
    // The HTTP library ignores stop() until its accept loop runs. When run()
    // has started, wait for that moment so that an early stop is not lost;
    // when it has not, run() sees stopRequested_ and returns at once. (Both
    // sides store their flag before reading the other's, so one of them sees
    // the other.)
    stopRequested_ = true;
    // Polls every millisecond until the accept loop is running, then stops it once. If run() has
    // already finished, nothing is left to stop.
    while (started_ && !finished_) {
        if (http_->is_running()) {
            http_->stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void HttpServer::setupRoutes() {
    httplib::Server& http = *http_;
    Service& service = *service_;
    const ServerConfig& config = config_;

    // Runs before routing for every request. It adds the configured artificial delay and refuses
    // bodies on any route that is not a body-reading POST.
    http.set_pre_routing_handler([&config](const httplib::Request& req, httplib::Response& res) {
        if (config.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.delayMs));
        // Only our POST handlers read bodies (with their own limits); any
        // other body would be buffered whole by the HTTP library.
        if (hasBody(req)) {
            const std::string& path = req.path;
            bool accepted = req.method == "POST" &&
                            (startsWith(path, "/api/v1/") || startsWith(path, "/storage/upload/") ||
                             (path.size() == 1 + kDatasetIdLength && isValidDatasetId(path.substr(1))));
            if (!accepted) {
                if (isJsonPath(path)) {
                    sendJson(res, 400, json{{"error", "No request body allowed here"}});
                } else {
                    sendHtml(res, 400, messagePage("Bad Request", "No request body allowed here."));
                }
                // The refused body is never read, so the connection must close after this answer.
                endConnectionAfter(res);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
            // A handler's own answer is left alone. Answers passed through endConnectionAfter have
            // an empty body but carry a Connection header, so both cases are checked.
            if (!res.body.empty() || res.has_header("Connection")) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            if (isJsonPath(req.path)) {
                sendJson(res, res.status, json{{"error", reasonPhrase(res.status)}});
            } else {
                sendHtml(res, res.status, messagePage(reasonPhrase(res.status), std::to_string(res.status)));
            }
            return httplib::Server::HandlerResponse::Handled;
        }));

    http.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
            std::string what = "unknown error";
            // Rethrowing is the only way to reach the message inside an exception_ptr. Exceptions
            // that do not derive from std::exception keep "unknown error".
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            // The path goes through maskedTarget so verification tokens do not reach the log.
            VT_LOG(0x31) << req.method << " " << maskedTarget(req.path) << ": " << what;
            if (isJsonPath(req.path)) {
                sendJson(res, 500, json{{"error", "Internal server error"}});
            } else {
                sendHtml(res, 500, messagePage("Internal server error", "Please try again later."));
            }
        });

    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        VT_LOG(0x12) << req.remote_addr << " " << req.method << " " << maskedTarget(req.path) << " "
                     << res.status;
    });

    // JSON API.
    http.Post(R"(/api/v1/(.*))", [&service](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
        std::string body;
        // On TooLarge or Broken, part of the body may still be unread, so the connection is ended
        // after the answer.
        switch (readBody(req, reader, kMaxApiBody, body)) {
            case BodyStatus::TooLarge:
                sendJson(res, 413, json{{"error", "Request too large"}});
                endConnectionAfter(res);
                return;
            case BodyStatus::Broken:
                sendJson(res, 400, json{{"error", "Incomplete request"}});
                endConnectionAfter(res);
                return;
            case BodyStatus::Ok:
                break;
        }
        // An empty body counts as the empty request.
        json request = body.empty() ? json::object() : json::parse(body, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            sendJson(res, 400, json{{"error", "The request must be a JSON object"}});
            return;
        }
        // The operation name is the part of the path after /api/v1/.
        ApiResult result = service.call(req.matches[1].str(), bearerToken(req), request);
        sendJson(res, result.status, result.body);
    });

    // Storage uploads. A client announcing a body it should not send (bad
    // token or name, too large) is refused before the body is read.
    http.set_expect_100_continue_handler([&service, &config](const httplib::Request& req,
                                                             httplib::Response& res) {
        // "/storage/upload/" is 16 characters, which is why substr(16) below yields the dataset id
        // from the path.
        const char* prefix = "/storage/upload/";
        if (req.method == "POST" && startsWith(req.path, prefix)) {
            UploadCheck check = checkUploadHeaders(service, req, req.path.substr(16), config.maxObjectBytes);
            if (check.status != 200) {
                // The client may send its body anyway: end the connection.
                sendStorageError(res, check.status, check.code, check.message);
                endConnectionAfter(res, true);
                return check.status;
            }
        }
        // Any other request with Expect: 100-continue, or an upload that passes the checks, is
        // told to send its body.
        return 100;
    });

    http.Post(
        R"(/storage/upload/(.*))", [&service, &config](const httplib::Request& req, httplib::Response& res,
                                                       const httplib::ContentReader& reader) {
            // The checks are repeated here because a client may send the body without asking for
            // 100-continue.
            UploadCheck check = checkUploadHeaders(service, req, req.matches[1].str(), config.maxObjectBytes);
            if (check.status != 200) {
                sendStorageError(res, check.status, check.code, check.message);
                settleRefusedBody(req, res, &reader, config.maxObjectBytes);
                return;
            }
            if (config.failUploadRate > 0 && randomUnit() < config.failUploadRate) {
                // The whole body is read before the injected error, so the connection stays
                // usable, just as after a real server-side refusal.
                reader([](const char*, size_t) { return true; });
                sendStorageError(res, config.failUploadStatus, "injected_failure",
                                 "Failure injected by --fail-uploads");
                return;
            }
            // The drop decision is drawn before the body is read, but it takes effect only after
            // the object has been received and verified.
            bool drop = config.dropUploadRate > 0 && randomUnit() < config.dropUploadRate;
            std::unique_ptr<IncomingObject> object = service.objects().begin();
            if (!object) {
                sendStorageError(res, 503, "service_unavailable", "Cannot store objects right now");
                settleRefusedBody(req, res, &reader, config.maxObjectBytes);
                return;
            }
            bool writeFailed = false;
            bool complete = reader([&](const char* data, size_t size) {
                // Bytes beyond the declared length abort the read, so the object never grows past
                // check.length; the size check below then reports an incomplete body.
                if (object->size() + size > check.length) return false;
                if (!object->write(data, size)) {
                    writeFailed = true;
                    return false;
                }
                return true;
            });
            if (writeFailed) {
                sendStorageError(res, 503, "service_unavailable", "Cannot store objects right now");
                endConnectionAfter(res);
                return;
            }
            if (!complete || object->size() != check.length) {
                sendStorageError(res, 400, "bad_request", "Incomplete body");
                endConnectionAfter(res);
                return;
            }
            // finish comes before the SHA-1 comparison, since the digest is compared only once the
            // object has been completed.
            if (!object->finish()) {
                sendStorageError(res, 503, "service_unavailable", "Cannot store objects right now");
                return;
            }
            if (!check.expectedSha1.empty() && check.expectedSha1 != object->sha1()) {
                sendStorageError(res, 400, "bad_request", "Sha1 did not match data received");
                return;
            }
            if (drop) {
                // The answer breaks off after its headers: the client sees a
                // transport error and nothing is stored.
                res.set_content_provider(64, "application/json",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
                return;
            }
            ApiResult result = service.storeObject(check.datasetId, check.name, *object);
            if (result.status == 200) {
                sendJson(res, 200, result.body);
            } else {
                // A failed store is reported with the "code" and "error" fields from the Service
                // result, falling back to "error" and an empty message.
                sendStorageError(res, result.status, result.body.value("code", "error"),
                                 result.body.value("error", ""));
            }
        });

    // Published objects and thumbnails.
    auto serveFile = [&service](const httplib::Request& req, httplib::Response& res,
                                const std::string& datasetId, const ServedFile& file, const char* contentType,
                                const char* cacheControl) {
        auto open = std::make_shared<OpenFile>();
        // The file is opened and its size read with fstat before any header is set, so a missing
        // file gives a plain 404.
        open->fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (open->fd < 0 || ::fstat(open->fd, &info) != 0) {
            sendHtml(res, 404, messagePage("Not found", "No such file."));
            return;
        }
        res.set_header("Cache-Control", cacheControl);
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_header("Accept-Ranges", "bytes");
        if (!file.etag.empty()) {
            res.set_header("ETag", file.etag);
            // The comparison is an exact string match with the stored ETag. On a match, a 304 is
            // sent with no body, and the file is closed when open goes out of scope.
            if (req.get_header_value("If-None-Match") == file.etag) {
                res.status = 304;
                return;
            }
        }
        size_t size = static_cast<size_t>(info.st_size);
        // The library passes in the offset and length it needs, including for Range requests, and
        // the provider answers each call with one pread of at most kReadChunk bytes. A zero or
        // failed read ends the answer.
        res.set_content_provider(
            size, contentType,
            [open](size_t offset, size_t length, httplib::DataSink& sink) {
                char buffer[kReadChunk];
                size_t want = length < sizeof(buffer) ? length : sizeof(buffer);
                ssize_t n = ::pread(open->fd, buffer, want, static_cast<off_t>(offset));
                if (n <= 0) return false;
                if (!sink.write(buffer, static_cast<size_t>(n))) return false;
                open->sent += static_cast<uint64_t>(n);
                return true;
            },
            [open, &service, datasetId](bool) { service.addEgress(datasetId, open->sent); });
    };

    http.Get(R"(/data/([a-z0-9]{10})/([A-Za-z0-9._-]+))",
             [&service, serveFile](const httplib::Request& req, httplib::Response& res) {
                 std::string id = req.matches[1].str(), name = req.matches[2].str();
                 std::optional<ServedFile> file;
                 // The route pattern already restricts the characters in the name;
                 // isValidObjectName adds the remaining rules before the Service is asked.
                 if (isValidObjectName(name)) file = service.publicObject(id, name);
                 if (!file) {
                     sendHtml(res, 404, messagePage("Not found", "No such file."));
                     return;
                 }
                 serveFile(req, res, id, *file, contentTypeFor(name), "public, max-age=3600");
             });

    http.Get(R"(/thumb/([a-z0-9]{10})\.jpg)",
             [&service, serveFile](const httplib::Request& req, httplib::Response& res) {
                 std::string id = req.matches[1].str();
                 std::optional<ServedFile> file = service.publicThumbnail(id);
                 if (!file) {
                     sendHtml(res, 404, messagePage("Not found", "No thumbnail."));
                     return;
                 }
                 serveFile(req, res, id, *file, "image/jpeg", "public, max-age=60");
             });

    // Account verification links.
    http.Get(R"(/verify/resend/(.+))", [&service](const httplib::Request& req, httplib::Response& res) {
        std::string who = req.matches[1].str();
        // The same page is sent whether or not anything matched, and overlong input is simply
        // skipped, so the answer never reveals whether an account exists.
        if (who.size() <= kMaxEmailLength) service.resendVerification(who);
        sendHtml(res, 200,
                 messagePage("Verification link sent",
                             "If an account with this name or e-mail address is waiting for "
                             "verification, a new link has been sent."));
    });

    http.Get(R"(/verify/([0-9a-f]{64}))", [&service](const httplib::Request& req, httplib::Response& res) {
        if (service.verifyAccount(req.matches[1].str())) {
            sendHtml(res, 200,
                     messagePage("Account verified",
                                 "Your account is verified. You can now log in with 'vistrel login'."));
        } else {
            sendHtml(res, 404,
                     messagePage("Invalid link", "This verification link is invalid or has expired."));
        }
    });

    // Dataset pages.
    http.Get("/", [](const httplib::Request&, httplib::Response& res) { sendHtml(res, 200, indexPage()); });

    http.Get(R"(/([a-z0-9]{10}))", [&service](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.matches[1].str();
        // With setThumbnail, the token is checked first, and the dataset is fetched with false, so
        // the thumbnail page does not pass true as an ordinary view would.
        if (req.has_param("setThumbnail")) {
            if (!service.canEditThumbnail(id, req.get_param_value("setThumbnail"))) {
                sendHtml(res, 403, messagePage("Access denied", "This link is invalid or has expired."));
                return;
            }
            std::optional<DatasetPage> page = service.publicDataset(id, false);
            if (!page) {
                sendHtml(res, 404, messagePage("Not found", "This dataset is not published."));
                return;
            }
            sendHtml(res, 200, thumbnailPage(*page, req.get_param_value("setThumbnail"), ""));
            return;
        }
        // The flag is true only for GET, so any other method reaching this handler, such as HEAD,
        // passes false.
        std::optional<DatasetPage> page = service.publicDataset(id, req.method == "GET");
        if (!page) {
            sendHtml(res, 404, messagePage("Not found", "No such dataset."));
            return;
        }
        sendHtml(res, 200, datasetPage(*page));
    });

    http.Post(R"(/([a-z0-9]{10}))", [&service](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
        std::string id = req.matches[1].str();
        std::string token = req.get_param_value("setThumbnail");
        // An invalid token is refused first, and a body of at most kMaxFormBody bytes is then
        // drained so the connection can be reused.
        if (!service.canEditThumbnail(id, token)) {
            sendHtml(res, 403, messagePage("Access denied", "This link is invalid or has expired."));
            settleRefusedBody(req, res, &reader, kMaxFormBody);
            return;
        }
        uint64_t length = 0;
        // The status is 413 only for a valid multipart request whose length is over the limit. A
        // non-multipart request skips the length check, so length stays 0 and the answer is 400.
        if (!req.is_multipart_form_data() || !contentLength(req, length) || length > kMaxFormBody) {
            sendHtml(res, length > kMaxFormBody ? 413 : 400,
                     messagePage("Upload refused", "Send one JPEG file of at most 2 MiB."));
            settleRefusedBody(req, res, &reader, kMaxFormBody);
            return;
        }
        std::string field, jpeg;
        bool tooLarge = false;
        bool ok = reader(
            [&](const httplib::MultipartFormData& part) {
                // Each part header updates field, so the data callback below keeps only the bytes
                // of the part named "thumbnail" and skips the rest.
                field = part.name;
                return true;
            },
            [&](const char* data, size_t size) {
                if (field != "thumbnail") return true;
                if (jpeg.size() + size > kMaxThumbnailBytes) {
                    tooLarge = true;
                    return false;
                }
                jpeg.append(data, size);
                return true;
            });
        std::string message;
        if (tooLarge) {
            message = "Thumbnail larger than 2 MiB";
        } else if (!ok || jpeg.empty()) {
            message = "No thumbnail received";
        } else {
            ApiResult result = service.replaceThumbnail(id, jpeg);
            message = result.status == 200 ? "Thumbnail updated." : result.body.value("error", "");
        }
        // The dataset page is shown again in every outcome, with the result message, so the form
        // stays usable after a failure.
        std::optional<DatasetPage> page = service.publicDataset(id, false);
        if (!page) {
            sendHtml(res, 404, messagePage("Not found", "This dataset is not published."));
        } else {
            sendHtml(res, 200, thumbnailPage(*page, token, message));
        }
        // A form read only in part leaves bytes that are not a request.
        if (!ok) endConnectionAfter(res);
    });
}
