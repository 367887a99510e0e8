// vistrel-server: the web API, storage uploads and published datasets on one
// machine. Settings come from flags only (--help lists them). SIGINT and
// SIGTERM stop the server cleanly: requests in progress finish, and an upload
// cut off by the stop leaves no object behind.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "server/http_server.h"
#include "server/server_config.h"
#include "support/logger.h"

int main(int argc, char** argv) {
    ServerConfig config;
    std::string error;
    switch (parseServerArgs(argc, argv, config, error)) {
        case ParseResult::Help:
            std::fputs(serverHelpText().c_str(), stdout);
            return 0;
        case ParseResult::Error:
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        case ParseResult::Run:
            break;
    }
    logger.setThresholds(config.logLevel, 0);

    // Every thread inherits this mask, so only the waiter below receives the
    // stop signals, and it may then do anything (no async-signal limits).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    HttpServer server(config, error);
    if (!error.empty()) logger.fatal(error);
    int port = server.bind(error);
    if (port < 0) logger.fatal(error);

    std::atomic<bool> serving{true};
    std::thread waiter([&] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        if (serving) {
            VT_LOG(0x11) << "Stopping...";
        }
        server.stop();
    });

    VT_LOG(0x11) << "vistrel-server listening on " << config.listenHost << ":" << port << "; data in "
                 << config.dataDir << "; links start with " << server.baseUrl();
    server.run();
    serving = false;
    // Wake the waiter when the server ended by itself (it ignores the signal).
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    VT_LOG(0x11) << "Stopped.";
    return 0;
}
