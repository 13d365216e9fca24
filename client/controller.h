// The controller's side of the protocol: request frames out, acknowledge and reply frames in, with
// retries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../image/directory.h"
#include "../link/frame_codec.h"
#include "../link/protocol.h"
#include "controller_transport.h"

class ProtocolTrace;

enum ControllerResult {
    ControllerDone = 0,
    ControllerNoAnswer = -1, // no acknowledge or no whole reply in time, after the retries
    ControllerRefused = -2,  // a failure reply; refusal() holds its error byte
    ControllerBadReply = -3, // replies with bad CRCs or not fitting the request, after the retries
    ControllerLinkFailed = -4, // the transport itself failed
};

// A program file: the 2590 bytes ReadProgram answers and WriteProgram takes.
//   0..14   name, 15 bytes
//   15..29  program info, 15 bytes
//   30..2589 the data block's 2560 bytes, its checksum in the last two
constexpr int ProgramFileSize = 2590;
constexpr int ProgramInfoLength = 15;
constexpr int ProgramInfoOffset = 15;
constexpr int ProgramDataOffset = 30;
constexpr int BlockDesignationLength = 15;

// The line: 9600 baud, 8 data bits, even parity, 1 stop bit = 11 bits a byte.
constexpr double LineBytesPerSecond = 9600.0 / 11.0;

// Whether a listing (readEntries) holds name, by the unit's name rule.
bool listsName(const std::vector<DirectoryEntry>& entries, const uint8_t* name);

class Controller {
  public:
    explicit Controller(ControllerTransport& transport, ProtocolTrace* trace = nullptr);

    // Further tries after the first for requests that may be repeated (default 3).
    void setRetries(int retries) { retries_ = retries < 0 ? 0 : retries; }
    // Time the unit may take beyond the line time and its own pauses (default 2000 ms).
    void setSlackMs(int ms) { slackMs_ = ms < 1 ? 1 : ms; }
    // While a request waits for its answer and nothing has come for a second,
    // hook is called about every WaitTickMs with the time since the request
    // went or the last byte came; once bytes come again, with 0.
    void setWaitHook(void (*hook)(int waitedMs, void* context), void* context) {
        waitHook_ = hook;
        waitContext_ = context;
    }
    static constexpr int WaitTickMs = 250;
    static constexpr int WaitShownAfterMs = 1000;

    int readEntries(std::vector<DirectoryEntry>& entries);
    // program: ProgramFileSize bytes.
    int readProgram(const uint8_t* name, uint8_t* program);
    int writeProgram(const uint8_t* program);
    int deleteProgram(const uint8_t* name);
    // When a retry is refused as not found, the listing decides: the new name
    // there and the old one gone means the lost reply had said done.
    int renameProgram(const uint8_t* oldName, const uint8_t* newName);
    // block: room for 3840 bytes; length gets 2560 or 3840. A block whose
    // checksum does not hold at the length the unit gave is a bad reply, asked
    // for again like one with a bad CRC.
    int readBlock(int n, uint8_t* block, int* length);
    // length 2560 or 3840.
    int writeBlock(int n, const uint8_t* block, int length);
    // Never repeated: a second Format would wipe what the first left to do
    // as well, but a half-answered one is reported, not guessed at.
    int format(void (*progress)(int block, void* context), void* context);
    int repair();

    uint8_t refusal() const { return refusal_; }
    // The last failure in words ("no acknowledge within 2200 ms", ...).
    const char* problem() const { return problem_; }
    // Retries made since the controller was made.
    int retriesMade() const { return retriesMade_; }
    // Whether any byte, or any acknowledge, has come from the unit since the
    // controller was made: a line that never gave either is not connected to
    // a unit that works.
    bool heardOnce() const { return heard_; }
    bool acknowledgedOnce() const { return acknowledged_; }
    // Set when the last renameProgram was confirmed by the listing.
    bool renameConfirmedByListing() const { return renameConfirmed_; }

  private:
    // The request of command with data: as long as its row in commandTable says, and
    // blockLength more for a command whose block follows. Its answer is checked against the
    // row's reply shape, and it is sent again only when the row says that is safe.
    int call(uint8_t command, const uint8_t* data, int blockLength, int* attempts);
    int exchange(const CommandFacts& facts, const uint8_t* data, int length);
    int sendRequest(uint8_t command, const uint8_t* data, int length);
    int waitAck(int timeoutMs);
    int waitReplyFrame(int headerTimeoutMs);
    bool fits(const CommandFacts& facts, const uint8_t* request) const;
    void drain(int quietMs);
    int nextByte(long long deadlineUs, uint8_t* b);
    void quietFor(long long nowUs);
    void flushNoise();
    int lineMs(int bytes) const;
    long long clockUs() const;
    void setProblem(const char* format, ...) __attribute__((format(printf, 2, 3)));

    ControllerTransport& transport_;
    ProtocolTrace* trace_;
    int retries_ = 3;
    int slackMs_ = 2000;

    uint8_t in_[4096];
    int inPos_ = 0;
    int inLength_ = 0;

    SkippedBytes noise_; // before an acknowledge, or drained after an answer

    int replyCode_ = 0;
    int replyLength_ = 0;
    uint8_t reply_[Frame::MaxPayload];
    FrameParser replyParser_; // its data goes to reply_
    uint8_t frame_[Frame::MaxFrame];
    uint8_t request_[Frame::MaxPayload];

    uint8_t refusal_ = 0;
    char problem_[256] = {};
    int retriesMade_ = 0;
    bool renameConfirmed_ = false;
    bool heard_ = false;
    bool acknowledged_ = false;

    void (*waitHook_)(int, void*) = nullptr;
    void* waitContext_ = nullptr;
    bool awaitingAnswer_ = false; // in an exchange's waits, not in a drain
    long long quietSinceUs_ = 0;  // the request went or the last byte came
    bool waitShown_ = false;
};

// Whether an error byte is one the unit sends (ReplyError).
bool knownRefusal(uint8_t error);
// The words for a failure reply's error byte ("no image loaded", ...); one this
// program does not know is named by its value ("error byte 0x35 ('5')").
std::string refusalText(uint8_t error);
