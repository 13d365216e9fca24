// Fuzzes the web console's form and upload bodies through cpp-httplib's own request reading.
//
// The input's first byte picks the body's type (multipart/form-data with boundary "XyZ", or
// application/x-www-form-urlencoded); the rest is the body of a POST whose query string also
// carries csrf, user, password and confirm. It is read twice, with two different query
// strings: the form fields taken must be the same both times (they never come from the query),
// and the program files of an upload are each 2590 bytes with a name, or refused with a reason.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "request_body.h"

namespace {

// A request read from memory; its answer is kept and dropped.
class MemoryStream : public httplib::Stream {
  public:
    explicit MemoryStream(const std::string& text) : text_(text) {}
    bool is_readable() const override { return at_ < text_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* p, size_t n) override {
        const size_t k = std::min(n, text_.size() - at_);
        std::memcpy(p, text_.data() + at_, k);
        at_ += k;
        return static_cast<ssize_t>(k);
    }
    ssize_t write(const char*, size_t n) override { return static_cast<ssize_t>(n); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 1;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 2;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

  private:
    const std::string& text_;
    size_t at_ = 0;
};

struct Seen {
    bool routed = false;
    std::vector<std::string> fields;
    bool uploaded = false;
    std::string why;
    size_t files = 0;
};

class Harness : public httplib::Server {
  public:
    Harness() {
        Post("/change", [this](const httplib::Request& req, httplib::Response& res) {
            seen.routed = true;
            for (const char* key : {"csrf", "user", "password", "confirm"})
                seen.fields.push_back(formField(req, key));
            std::vector<httplib::MultipartFormData> files;
            seen.uploaded = uploadedPrograms(req, &files, &seen.why);
            seen.files = files.size();
            if (seen.uploaded) {
                for (const auto& f : files)
                    check(f.content.size() == 2590 && f.content[0] != 0,
                          "an uploaded program file is whole and named");
            } else {
                check(!seen.why.empty() && files.empty(), "a refused upload says why");
            }
            res.set_content("", "text/plain");
        });
        set_payload_max_length(1 << 20);
    }
    Seen run(const std::string& text) {
        seen = Seen();
        MemoryStream stream(text);
        bool closed = false;
        process_request(stream, true, closed, nullptr);
        return seen;
    }
    Seen seen;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    if (size < 1)
        return 0;
    const bool multipart = (data[0] & 1) == 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    Seen seen[2];
    for (int i = 0; i < 2; ++i) {
        const std::string q = i == 0 ? "A" : "B";
        const std::string text =
            "POST /change?csrf=" + q + "&user=" + q + "&password=" + q + "&confirm=" + q +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
            (multipart ? "multipart/form-data; boundary=XyZ"
                       : "application/x-www-form-urlencoded") +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        seen[i] = harness.run(text);
    }
    check(seen[0].routed == seen[1].routed, "the query does not decide whether a body is read");
    check(seen[0].fields == seen[1].fields, "form fields never come from the query string");
    check(seen[0].uploaded == seen[1].uploaded && seen[0].files == seen[1].files &&
              seen[0].why == seen[1].why,
          "the upload is the body's alone");
    return 0;
}
