// vestran-web's listener: cpp-httplib's routing behind connections of its own, so slow or
// numerous clients cannot hold the console (deadlines, a limit per address and in all, threads
// made as they are needed), and TLS 1.2 and 1.3 with forward-secret AEAD suites only.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

struct ConnectionLimits {
    int perAddress = 32;                // connections at once from one address (IPv6: /64)
    int total = 256;                    // connections at once in all
    std::chrono::seconds handshake{10}; // a TLS handshake
    std::chrono::seconds header{10};    // a request's line and header, from its first byte
    std::chrono::seconds body{20};      // its body, from the end of the header
    std::chrono::seconds answer{60};    // the answer, from its first byte
    std::chrono::seconds idle{5};       // between requests on one connection
    std::chrono::seconds pause{5};      // the longest silence within any of those
};

// The TLS settings of the console, certificate and key loaded; nullptr with the reason.
SSL_CTX* makeTlsContext(const std::string& cert, const std::string& key, std::string* error);

class GuardedServer : public httplib::Server {
  public:
    // tls, when not null, is taken over and freed with the server.
    explicit GuardedServer(SSL_CTX* tls, const ConnectionLimits& limits = ConnectionLimits());
    ~GuardedServer() override;
    // After bind_to_port: room for a burst of connections waiting to be accepted.
    bool widenBacklog(int backlog = 512);

  private:
    bool process_and_close_socket(socket_t sock) override;
    bool stopping() const;
    void refused(const char* why);

    SSL_CTX* tls_;
    ConnectionLimits limits_;
    std::mutex mutex_;
    int active_ = 0;
    std::map<std::string, int> perKey_;
    // Refusals are logged at most once every 10 s, with their count.
    long refusedUnlogged_ = 0;
    std::chrono::steady_clock::time_point lastRefusalLog_{};
};
