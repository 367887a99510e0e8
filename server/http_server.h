// The HTTP side of vistrel-server: routes requests to the Service.
//
//   POST /api/v1/<operation>        JSON API (Bearer token in Authorization)
//   POST /storage/upload/<dataset>  storage upload (B2 native form)
//   GET  /data/<dataset>/<object>   stored objects, with ETag and ranges
//   GET  /thumb/<dataset>.jpg       thumbnail
//   GET  /<dataset>                 dataset page (counts a view)
//   GET  /<dataset>?setThumbnail=T  thumbnail page; POST there replaces it
//   GET  /verify/<token>, /verify/resend/<name or e-mail>
//
// Limits: API bodies 4 MiB, thumbnail forms 3 MiB, objects --max-object-mb;
// requests to other paths may not carry a body. Sockets time out after 30 s
// without progress and idle keep-alive connections after 5 s.
//
// Lifecycle: construct, bind, run (blocks), stop from any thread. stop()
// lets requests in progress finish; run() then returns.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "server/server_config.h"
#include "server/service.h"

namespace httplib {
class Server;
}  // namespace httplib

constexpr size_t kMaxApiBody = size_t(4) << 20;
constexpr size_t kMaxFormBody = size_t(3) << 20;

class HttpServer {
public:
    // Opens the service (data folder, database). On failure `error` holds the
    // message and only destruction is allowed.
    HttpServer(const ServerConfig& config, std::string& error);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the listening socket. Returns the port, or -1 with `error` set.
    // Sets the base URL from the bound address unless --base-url was given.
    int bind(std::string& error);
    // Serves until stop(); returns after the requests in progress finished.
    void run();
    // Safe from any thread, also before run().
    void stop();

    std::string baseUrl() const { return service_->baseUrl(); }
    Service& service() { return *service_; }

private:
    void setupRoutes();

    ServerConfig config_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<httplib::Server> http_;
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stopRequested_{false};
};

// The request path with every token replaced by "***", for logging.
std::string maskedTarget(const std::string& path);
