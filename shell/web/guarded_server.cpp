// vestran-web's listener: deadlines, connection limits, threads on demand, and its TLS settings.
//
// cpp-httplib hands each accepted socket to process_and_close_socket on a thread of the task
// queue. Its own version reads with a time-out per read only, so a client that sends a byte
// every few seconds keeps a thread for as long as it likes, and its fixed pool of threads is
// filled by a handful of such clients. Here each connection is read through a stream of ours:
//
//   accept -> limits (per address, in all) -> TLS handshake (deadline) ->
//     { wait for a request (idle) -> header (deadline from its first byte) ->
//       body (deadline from the header's end) -> routing -> answer (deadline) } x keep-alive
//
// Every wait is also cut at `pause` of silence and ends when the server stops. Threads are made
// as connections need them, up to the limit in all (and a few for refusing the rest at once).
#include "guarded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The key connections are counted under: IPv4 as it is, IPv6 by its /64.
std::string connectionKey(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
        return text;
    }
    if (peer.ss_family != AF_INET6)
        return "other";
    in6_addr a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        return text;
    }
    std::memset(a.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
}

void addressOf(const sockaddr_storage& a, socklen_t length, std::string& ip, int& port) {
    char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

// Threads made as connections arrive, up to a bound; the rest wait their turn.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(size_t most) : most_(most) {}
    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(fn));
        if (jobs_.size() > idle_ && threads_.size() < most_)
            threads_.emplace_back([this] { work(); });
        wake_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty())
                    return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }
    size_t most_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

// One connection's bytes over its non-blocking socket, plain or TLS, with what has been read
// and not yet taken (a pipelined request stays for the next round).
class Wire {
  public:
    Wire(int fd, SSL* ssl) : fd(fd), ssl(ssl) {}
    const int fd;
    SSL* const ssl;
    char buffer[4096];
    size_t have = 0, at = 0;

    bool buffered() const { return at < have || (ssl != nullptr && SSL_pending(ssl) > 0); }
    // > 0 bytes, 0 the end, -1 wait for *events, -2 failed.
    ssize_t receive(char* p, size_t n, short* events) {
        if (ssl == nullptr) {
            for (;;) {
                const ssize_t r = recv(fd, p, n, 0);
                if (r >= 0)
                    return r;
                if (errno == EINTR)
                    continue;
                *events = POLLIN;
                return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
            }
        }
        ERR_clear_error();
        const int r = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        return r > 0 ? r : tlsResult(r, events);
    }
    ssize_t transmit(const char* p, size_t n, short* events) {
        if (ssl == nullptr) {
            for (;;) {
                const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
                if (r >= 0)
                    return r;
                if (errno == EINTR)
                    continue;
                *events = POLLOUT;
                return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
            }
        }
        ERR_clear_error();
        const int r = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        return r > 0 ? r : tlsResult(r, events);
    }
    ssize_t tlsResult(int r, short* events) const {
        switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ:
            *events = POLLIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            *events = POLLOUT;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            return -2;
        }
    }
};

// Waits for events on fd until deadline, at most pause of it; false when the time is up, the
// server stops or the socket fails.
bool waitFor(int fd, short events, Clock::time_point deadline, std::chrono::seconds pause,
             const std::function<bool()>& stopping) {
    const Clock::time_point end = std::min(deadline, Clock::now() + pause);
    for (;;) {
        if (stopping())
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (r > 0)
            return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// One request and its answer on a connection, each part within its deadline.
class RequestStream : public httplib::Stream {
  public:
    RequestStream(Wire& wire, const ConnectionLimits& limits, std::function<bool()> stopping)
        : wire_(wire), limits_(limits), stopping_(std::move(stopping)),
          headerEnd_(Clock::now() + limits.header) {}

    bool is_readable() const override {
        return wire_.buffered() || waitFor(wire_.fd, POLLIN, deadline(), limits_.pause, stopping_);
    }
    bool is_writable() const override {
        return waitFor(wire_.fd, POLLOUT, Clock::now() + limits_.answer, limits_.pause, stopping_);
    }
    ssize_t read(char* p, size_t n) override {
        if (wire_.at == wire_.have) {
            for (;;) {
                short events = POLLIN;
                const ssize_t r = wire_.receive(wire_.buffer, sizeof wire_.buffer, &events);
                if (r > 0) {
                    wire_.have = static_cast<size_t>(r);
                    wire_.at = 0;
                    break;
                }
                if (r == 0)
                    return 0;
                if (r == -2 || !waitFor(wire_.fd, events, deadline(), limits_.pause, stopping_)) {
                    failed_ = true;
                    return -1;
                }
            }
        }
        size_t k = std::min(n, wire_.have - wire_.at);
        if (inHeader_) {
            // The header ends at its empty line; what follows has the body's deadline.
            for (size_t i = 0; i < k; ++i) {
                const char c = wire_.buffer[wire_.at + i];
                if (c == '\n') {
                    if (seenLine_ && lineBytes_ == 0) {
                        inHeader_ = false;
                        bodyEnd_ = Clock::now() + limits_.body;
                        k = i + 1;
                        break;
                    }
                    seenLine_ = true;
                    lineBytes_ = 0;
                } else if (c != '\r') {
                    ++lineBytes_;
                }
            }
        }
        std::memcpy(p, wire_.buffer + wire_.at, k);
        wire_.at += k;
        return static_cast<ssize_t>(k);
    }
    ssize_t write(const char* p, size_t n) override {
        if (!answering_) {
            answering_ = true;
            answerEnd_ = Clock::now() + limits_.answer;
        }
        size_t done = 0;
        while (done < n) {
            short events = POLLOUT;
            const ssize_t r = wire_.transmit(p + done, n - done, &events);
            if (r > 0)
                done += static_cast<size_t>(r);
            else if (r == 0 || r == -2 ||
                     !waitFor(wire_.fd, events, answerEnd_, limits_.pause, stopping_)) {
                failed_ = true;
                return -1;
            }
        }
        return static_cast<ssize_t>(n);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a;
        socklen_t length = sizeof a;
        if (getpeername(wire_.fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            addressOf(a, length, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a;
        socklen_t length = sizeof a;
        if (getsockname(wire_.fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            addressOf(a, length, ip, port);
    }
    socket_t socket() const override { return wire_.fd; }
    // A read or write ran out of time or failed: what is left of the connection is not trusted
    // to start the next request where this one ended.
    bool failed() const { return failed_; }

  private:
    Clock::time_point deadline() const { return inHeader_ ? headerEnd_ : bodyEnd_; }
    Wire& wire_;
    const ConnectionLimits& limits_;
    std::function<bool()> stopping_;
    Clock::time_point headerEnd_, bodyEnd_, answerEnd_;
    bool inHeader_ = true, seenLine_ = false, answering_ = false, failed_ = false;
    size_t lineBytes_ = 0;
};

} // namespace

SSL_CTX* makeTlsContext(const std::string& cert, const std::string& key, std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    auto fail = [&](const std::string& what) {
        char reason[256] = "";
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        *error = what + ": " + reason;
        SSL_CTX_free(ctx);
        return nullptr;
    };
    if (ctx == nullptr)
        return fail("making the TLS context");
    // TLS 1.2 with ECDHE and AEAD suites only (forward secrecy, no CBC), and TLS 1.3, whose
    // suites are all of that kind. No session tickets: their key would decrypt every session
    // resumed under it for the life of the process.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_cipher_list(ctx,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                      "TLS_CHACHA20_POLY1305_SHA256") != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
        return fail("choosing the TLS suites");
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
        return fail("the TLS certificate " + cert);
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("the TLS key " + key);
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail("the TLS key " + key + " and certificate " + cert);
    return ctx;
}

GuardedServer::GuardedServer(SSL_CTX* tls, const ConnectionLimits& limits)
    : tls_(tls), limits_(limits) {
    const size_t threads = static_cast<size_t>(limits_.total) + 16;
    new_task_queue = [threads] { return new ConnectionThreads(threads); };
}

GuardedServer::~GuardedServer() {
    if (tls_ != nullptr)
        SSL_CTX_free(tls_);
}

bool GuardedServer::widenBacklog(int backlog) {
    // cpp-httplib listens with a backlog of 5: a burst of connections beyond it waits for SYN
    // retries (1 s, 3 s, ...), slow clients' and the others' alike. Listening again widens it.
    return svr_sock_ != INVALID_SOCKET && ::listen(svr_sock_, backlog) == 0;
}

bool GuardedServer::stopping() const {
    return svr_sock_ == INVALID_SOCKET;
}

void GuardedServer::refused(const char* why) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    ++refusedUnlogged_;
    if (now - lastRefusalLog_ < std::chrono::seconds(10))
        return;
    std::fprintf(stderr, "vestran-web: %ld connection(s) refused: %s\n", refusedUnlogged_, why);
    refusedUnlogged_ = 0;
    lastRefusalLog_ = now;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length);
    const std::string key = connectionKey(peer);
    const char* full = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (active_ >= limits_.total)
            full = "too many connections in all";
        else if (perKey_[key] >= limits_.perAddress)
            full = "too many connections from one address";
        if (full == nullptr) {
            ++active_;
            ++perKey_[key];
        } else if (perKey_[key] == 0) {
            perKey_.erase(key);
        }
    }
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    if (full != nullptr) {
        refused(full);
        if (tls_ == nullptr) {
            static const char answer[] = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                                         "Retry-After: 10\r\nContent-Type: text/plain\r\n"
                                         "Content-Length: 21\r\n\r\ntoo many connections\n";
            (void)!send(sock, answer, sizeof answer - 1, MSG_NOSIGNAL);
        }
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return true;
    }

    const std::function<bool()> stop = [this] { return stopping(); };
    SSL* ssl = nullptr;
    bool ok = true;
    if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        ok = ssl != nullptr && SSL_set_fd(ssl, sock) == 1;
        const Clock::time_point deadline = Clock::now() + limits_.handshake;
        while (ok) {
            ERR_clear_error();
            const int r = SSL_accept(ssl);
            if (r == 1)
                break;
            const int e = SSL_get_error(ssl, r);
            ok = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                 waitFor(sock, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, limits_.pause,
                         stop);
        }
    }
    if (ok) {
        Wire wire(sock, ssl);
        for (size_t left = keep_alive_max_count_; left > 0 && !stopping(); --left) {
            if (!wire.buffered() &&
                !waitFor(sock, POLLIN, Clock::now() + limits_.idle, limits_.idle, stop))
                break;
            RequestStream stream(wire, limits_, stop);
            bool closed = false;
            if (!process_request(stream, left == 1 || stopping(), closed, nullptr) || closed ||
                stream.failed())
                break;
        }
    }
    if (ssl != nullptr) {
        if (ok)
            SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    std::lock_guard<std::mutex> lock(mutex_);
    --active_;
    if (--perKey_[key] == 0)
        perKey_.erase(key);
    return true;
}
