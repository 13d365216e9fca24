// vestran-web's HTTP side: who may come in (loopback, TLS, accounts, sessions, CSRF, Origin),
// the pages, the JSON API under /api/v1/ and /metrics.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct WebSettings {
    std::string host = "127.0.0.1";
    int port = 8780;
    std::string tlsCert;
    std::string tlsKey;
    std::string usersPath = "/etc/vestran/web-users";
    bool metricsOpen = false; // /metrics alone without an account (the loopback only)
    std::vector<std::string> serverNames; // --server-name: the names a Host header may give
    size_t maxUpload = 1 << 20; // a disk image is 0.6 MB at most
};

// Whether host is a loopback address (127.0.0.0/8, ::1, "localhost").
bool loopbackHost(const std::string& host);

// Runs the server until stop() or a signal; 0, or an exit code with the reason on stderr.
int runWebServer(const WebSettings& settings);
// From a signal handler's thread: ends runWebServer.
void stopWebServer();
