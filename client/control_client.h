// A client of a running service's control socket: the greeting, request and answer lines, payloads,
// the trace follower, and the unit's protocol carried over the socket for a Controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../image/disk_image.h"
#include "../platform/local_socket.h"
#include "controller_transport.h"

// The conversation, in short (docs/protocol.md, "The control socket"):
//   client: "HELLO 1\n"         service: "OK 1 vestran-emu VERSION NAME\n"
//   client: "STATUS\n"          service: "OK SIZE\n" and SIZE bytes of JSON
//   client: "SAVE\n"            service: "OK saved\n" | "ERR WORD TEXT\n"
// Lines are ASCII ending in LF; every request gets one answer line.
enum ControlResult {
    ControlOk = 0,
    ControlRefused = -1, // the service answered ERR; refusalWord() holds its word
    ControlFailed = -2,  // the socket failed, closed, or the answer was not one of the protocol's
};

constexpr int ControlProtocolVersion = 1;

class ControlClient {
  public:
    ControlClient() = default;
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Time allowed for an answer (default 30 s: a request waits behind the
    // controller's command, and a Format on the line can take several seconds).
    void setAnswerMs(int ms) { answerMs_ = ms < 1 ? 1 : ms; }

    // Connects to the socket at path and greets the service (HELLO 1). ControlOk;
    // ControlRefused when the service refused (denied, busy, version), with its
    // text; ControlFailed with the step and the system's text.
    int connect(const char* path, int connectMs = 5000);
    void close();
    bool connected() const { return socket_.isOpen(); }

    // From the greeting: the service's program, its version and the unit's name.
    const std::string& serviceProgram() const { return program_; }
    const std::string& serviceVersion() const { return version_; }
    const std::string& unitName() const { return unitName_; }
    const std::string& path() const { return path_; }

    // One request line (without its LF): the text after "OK " in answer.
    int request(const std::string& line, std::string& answer);
    // One request whose OK carries a payload ("OK SIZE" and the bytes).
    int requestPayload(const std::string& line, std::vector<uint8_t>& payload);

    // The STATUS object's JSON text.
    int status(std::string& json);
    // SAVE: saved is set to false when there was nothing to save.
    int save(bool* saved);
    // The BACKUPS array's JSON text.
    int backups(std::string& json);
    // A backup's bytes by the name BACKUPS lists.
    int fetch(const std::string& name, std::vector<uint8_t>& bytes);
    // The served disk, unsaved changes included: its lossless-format bytes, or decoded.
    int snapshot(std::vector<uint8_t>& bytes);
    int snapshot(DiskImage& disk);
    // TRACE: onLine gets each line (without its LF) until it returns false or
    // keepGoing (asked about every 200 ms, when given) does. ControlOk when the
    // caller stopped it; ControlFailed when the service went away.
    int followTrace(const std::function<bool(const std::string& line)>& onLine,
                    const std::function<bool()>& keepGoing = {});
    // FRAMES: from then on the connection carries the unit's protocol; use
    // ControlFrameTransport over this client, and only that.
    int startFrames();

    // The bytes of the connection as they come, the ones already read first
    // (FRAMES mode). As ControllerTransport::receive.
    int receiveRaw(uint8_t* buffer, int size, int timeoutMs);
    int sendRaw(const uint8_t* data, int length);

    // The last failure in words ("STATUS: no answer within 30000 ms", "SAVE:
    // the image is read-only (read-only)").
    const char* problem() const { return problem_; }
    // The ERR word of the last refusal ("read-only", "not-found", ...).
    const std::string& refusalWord() const { return refusalWord_; }

  private:
    int sendLine(const std::string& line);
    int readLine(std::string& line, int timeoutMs, const std::string& doing);
    int readAnswer(const std::string& line, std::string& answer);
    int fill(int timeoutMs, const std::string& doing);
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    LocalSocket socket_;
    std::vector<uint8_t> pending_; // read and not yet used
    size_t pendingAt_ = 0;
    int answerMs_ = 30000;
    std::string path_;
    std::string program_;
    std::string version_;
    std::string unitName_;
    std::string refusalWord_;
    char problem_[512] = {};
};

// A Controller's transport over a client after startFrames(): request frames
// go to the service, its acknowledge and reply frames come back. The client
// must outlive it.
class ControlFrameTransport final : public ControllerTransport {
  public:
    explicit ControlFrameTransport(ControlClient& client) : client_(client) {}
    int transmit(const uint8_t* data, int length) override;
    int receive(uint8_t* buffer, int size, int timeoutMs) override;

  private:
    ControlClient& client_;
};
