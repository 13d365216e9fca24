// The controller's side of the protocol: one request at a time, answers checked, repeats only where
// harmless.
#include "controller.h"

#include <cassert>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../image/disk_image.h"
#include "../link/protocol_trace.h"

namespace {
// Results of one wait inside an exchange.
constexpr int GotIt = 1;
// Stays clear of negative values, because the waits pass ControllerLinkFailed (-4) through the
// same int. A caller can therefore test got < 0 for a dead line before looking at these results.
constexpr int TimedOut = 0;
constexpr int BadCrc = 2;

constexpr int FormatReplyFrame = 13; // code 0x66 with the one block byte

// Marks the waits of an exchange, in which a silence is reported, apart from drains.
struct Awaiting {
    // A reference to the controller's own flag, so the destructor lowers it on whichever return
    // path ends the wait.
    bool& flag;
    explicit Awaiting(bool& f) : flag(f) { flag = true; }
    ~Awaiting() { flag = false; }
};

// Writes exactly 15 bytes to out, without a terminator. Block 7 becomes BLOCK_000000007: twelve
// fixed characters and three digits, so n must lie in 0 to 999.
void designation(int n, uint8_t* out) {
    // Only the last three bytes are read by the unit: the block number's digits.
    char text[BlockDesignationLength + 1];
    std::snprintf(text, sizeof text, "BLOCK_000000%03d", n);
    std::memcpy(out, text, BlockDesignationLength);
}
} // namespace

bool listsName(const std::vector<DirectoryEntry>& entries, const uint8_t* name) {
    for (const DirectoryEntry& e : entries)
        if (sameName(e.name, name))
            return true;
    return false;
}

// Names the same four bytes that refusalText has words for; a new error code has to be added in
// both places.
bool knownRefusal(uint8_t error) {
    return error == ErrorNoImage || error == ErrorBadBlock || error == ErrorNotFound ||
           error == ErrorDiskFull;
}

std::string refusalText(uint8_t error) {
    switch (error) {
    case ErrorNoImage:
        return "no image loaded";
    case ErrorBadBlock:
        return "bad block";
    case ErrorNotFound:
        return "not found";
    case ErrorDiskFull:
        return "disk full";
    default:
        break;
    }
    char text[64];
    // Only 0x21 to 0x7E are also shown as a character; a space or a control byte would be
    // invisible or upset the terminal, so those appear by value alone.
    if (error > 0x20 && error < 0x7F)
        std::snprintf(text, sizeof text,
                      "error byte 0x%02X ('%c'), which this program does not know", error, error);
    else
        std::snprintf(text, sizeof text, "error byte 0x%02X, which this program does not know",
                      error);
    return text;
}

// The parser fills reply_ directly, so each new reply overwrites the last. The public methods copy
// what they need out of reply_ before another request goes.
Controller::Controller(ControllerTransport& transport, ProtocolTrace* trace)
    : transport_(transport), trace_(trace),
      replyParser_(Frame::DirectionReply, KeepHeaderStart, reply_, Frame::MaxPayload) {}

// The steady clock never steps back, so setting the system's time does not stretch or cut short a
// deadline.
long long Controller::clockUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Rounds to the nearest millisecond. Twelve bytes take 13.75 ms and give 14.
int Controller::lineMs(int bytes) const {
    return static_cast<int>(bytes * 1000.0 / LineBytesPerSecond + 0.5);
}

// Text past 255 characters is cut off. The arguments must not point into problem_, which is being
// written while they are read.
void Controller::setProblem(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(problem_, sizeof problem_, format, args);
    va_end(args);
}

void Controller::flushNoise() {
    traceSkipped(trace_, Frame::DirectionReply, noise_);
    noise_.clear();
}

// Called only from nextByte, which has already checked that a hook is set. Setting waitShown_
// makes the next byte to arrive call the hook with 0.
void Controller::quietFor(long long nowUs) {
    const long long waitedMs = (nowUs - quietSinceUs_) / 1000;
    if (waitedMs < WaitShownAfterMs)
        return;
    waitShown_ = true;
    waitHook_(static_cast<int>(waitedMs), waitContext_);
}

// Hands out bytes from in_ and goes to the transport only when that is used up. The deadline is
// looked at only then, so bytes already received are still delivered after it has passed.
int Controller::nextByte(long long deadlineUs, uint8_t* b) {
    while (inPos_ >= inLength_) {
        const long long now = clockUs();
        long long left = deadlineUs - now;
        if (left <= 0)
            return TimedOut;
        const bool reporting = waitHook_ != nullptr && awaitingAnswer_;
        // Cuts a long wait into slices of 250 ms so that the hook gets its turn; the deadline
        // itself does not move.
        if (reporting && left > WaitTickMs * 1000LL)
            left = WaitTickMs * 1000LL;
        // Rounds up to whole milliseconds. With 1 microsecond left it waits 1 ms; rounding down
        // would ask for 0 ms and spin until the deadline.
        const int got = transport_.receive(in_, static_cast<int>(sizeof in_),
                                           static_cast<int>((left + 999) / 1000));
        if (got < 0)
            return ControllerLinkFailed;
        inPos_ = 0;
        inLength_ = got;
        // An empty slice is not yet a timeout: the loop goes round and the deadline check above
        // decides.
        if (got == 0) {
            if (reporting)
                quietFor(clockUs());
            continue;
        }
        heard_ = true;
        quietSinceUs_ = clockUs();
        // A wait that ends in a timeout leaves waitShown_ set, so the closing 0 may come later,
        // with the first byte of a retry or even one read by a drain.
        if (waitShown_ && waitHook_ != nullptr) {
            waitShown_ = false;
            waitHook_(0, waitContext_);
        }
    }
    *b = in_[inPos_++];
    return GotIt;
}

// Reads until the line has been silent for quietMs: every byte starts the period anew. A failed
// line ends it as silence does, and no result is returned.
void Controller::drain(int quietMs) {
    // What a late or repeated answer still sends is not the next request's.
    inPos_ = inLength_ = 0;
    uint8_t b;
    for (;;) {
        const int got = nextByte(clockUs() + quietMs * 1000LL, &b);
        if (got != GotIt)
            break;
        noise_.add(b);
    }
    flushNoise();
}

int Controller::sendRequest(uint8_t command, const uint8_t* data, int length) {
    const int size = encodeFrame(frame_, Frame::DirectionRequest, command, data, length);
    if (size == 0) {
        setProblem("request too long");
        return ControllerBadReply;
    }
    // Traced before it is sent, so the trace shows the request even when the transmit fails.
    if (trace_ != nullptr)
        trace_->encodedFrame(frame_, size);
    if (transport_.transmit(frame_, size) < 0) {
        setProblem("sending the request failed");
        return ControllerLinkFailed;
    }
    return ControllerDone;
}

// The deadline is fixed at the start, so noise does not prolong the wait. The first byte equal to
// AckByte counts, whichever request it answers, which is why call drains the line before a retry.
int Controller::waitAck(int timeoutMs) {
    const long long deadline = clockUs() + timeoutMs * 1000LL;
    uint8_t b;
    for (;;) {
        const int got = nextByte(deadline, &b);
        if (got != GotIt) {
            flushNoise();
            return got;
        }
        if (b == AckByte) {
            acknowledged_ = true;
            flushNoise();
            if (trace_ != nullptr)
                trace_->ack(Frame::DirectionReply);
            return GotIt;
        }
        noise_.add(b);
    }
}

// The codec's parser on '<' frames; noise ending in the start of a header
// does not hide the header that follows it.
int Controller::waitReplyFrame(int headerTimeoutMs) {
    // A parser left in the middle of a frame by an earlier timeout would take the new reply's
    // header for data.
    replyParser_.reset();
    replyParser_.skipped.clear();
    long long deadline = clockUs() + headerTimeoutMs * 1000LL;
    uint8_t b;
    for (;;) {
        const int got = nextByte(deadline, &b);
        if (got != GotIt) {
            // Once a header has been found, its skipped bytes were already traced at FrameBegun.
            if (replyParser_.seekingHeader())
                traceSkipped(trace_, Frame::DirectionReply, replyParser_.skipped);
            return got;
        }
        switch (replyParser_.step(b)) {
        case FrameBegun:
            traceSkipped(trace_, Frame::DirectionReply, replyParser_.skipped);
            break;
        // A quarter is added to the line time, and the slack after it. For 2575 data bytes, 2577
        // bytes take 2953 ms, which becomes 3691 ms, and 5691 ms with the default slack.
        case FrameSized:
            // The length is known now: the rest takes its line time.
            deadline =
                clockUs() + (lineMs(replyParser_.dataLength + 2) * 5 / 4 + slackMs_) * 1000LL;
            break;
        // The wait goes on under the same deadline, so a whole reply that follows the broken one
        // is still accepted.
        case FrameAbandoned:
            if (trace_ != nullptr)
                trace_->note("< reply frame abandoned: a length digit was 0x%02X", b);
            break;
        case FrameGood:
        case FrameBadCrc: {
            const bool good = replyParser_.crc.high == 0 && replyParser_.crc.low == 0;
            if (trace_ != nullptr)
                trace_->frame(Frame::DirectionReply, replyParser_.code, replyParser_.lengthValue,
                              reply_, replyParser_.dataLength, good);
            // Set for a frame with a bad CRC too, so code and length mean something only after
            // GotIt.
            replyCode_ = replyParser_.code;
            replyLength_ = replyParser_.dataLength;
            return good ? GotIt : BadCrc;
        }
        default:
            break;
        }
    }
}

// Makes one try: request, acknowledge, reply frame, then the checks on its shape and checksum.
// ControllerDone means only that a valid answer came; it may be a failure reply, which call turns
// into ControllerRefused.
int Controller::exchange(const CommandFacts& facts, const uint8_t* data, int length) {
    const uint8_t command = facts.code;
    const int sent = sendRequest(command, data, length);
    if (sent != ControllerDone)
        return sent;
    // Raised only after the request has gone, and lowered on return, so the drains in call stay
    // silent towards the hook.
    const Awaiting awaiting(awaitingAnswer_);
    // Allows for the request's own time on the line. With 15 data bytes, 27 bytes count as 31 ms,
    // to which the unit's pause and the slack are added.
    const int ackTimeout = lineMs(length + 12) + facts.pauseBeforeAckMs + slackMs_;
    int got = waitAck(ackTimeout);
    if (got == TimedOut) {
        setProblem("no acknowledge within %d ms", ackTimeout);
        if (trace_ != nullptr)
            trace_->note("timeout: no acknowledge of %s within %d ms", commandName(command),
                         ackTimeout);
        return ControllerNoAnswer;
    }
    if (got < 0) {
        setProblem("the line failed while waiting for the acknowledge");
        return ControllerLinkFailed;
    }
    // Covers the header alone; waitReplyFrame sets a new deadline once the length is known.
    const int replyTimeout = PauseAfterAck + lineMs(Frame::HeaderSize) + slackMs_;
    got = waitReplyFrame(replyTimeout);
    if (got == TimedOut) {
        setProblem("no whole reply in time");
        if (trace_ != nullptr)
            trace_->note("timeout: no whole reply to %s in time", commandName(command));
        return ControllerNoAnswer;
    }
    if (got < 0) {
        setProblem("the line failed while waiting for the reply");
        return ControllerLinkFailed;
    }
    if (got == BadCrc) {
        setProblem("the reply's CRC was bad");
        return ControllerBadReply;
    }
    if (!fits(facts, data)) {
        setProblem("a reply with code 0x%02X and %d data bytes does not fit the request",
                   replyCode_, replyLength_);
        if (trace_ != nullptr)
            trace_->note("reply does not fit %s", commandName(command));
        return ControllerBadReply;
    }
    // A failure reply carries one byte and no block, and would give a length of -14 here. For a
    // success, fits has already limited the length to the two block sizes.
    if (facts.reply == ReplyShape::DesignationBlock && replyCode_ == command) {
        // The CRC covers the line; the checksum covers what the unit read
        // from its disk, and a reply that breaks it is no copy of the block.
        const int blockLength = replyLength_ - BlockDesignationLength;
        if (!verifyBlock(reply_ + BlockDesignationLength, blockLength)) {
            setProblem("the block's checksum did not hold at the %d bytes the unit sent",
                       blockLength);
            if (trace_ != nullptr)
                trace_->note("ReadBlock: the block's checksum does not hold at %d bytes",
                             blockLength);
            return ControllerBadReply;
        }
    }
    return ControllerDone;
}

// A one-byte failure reply fits any command; a success must have the request's code and the shape
// in its row. The methods that copy from reply_ rely on these length checks.
bool Controller::fits(const CommandFacts& facts, const uint8_t* request) const {
    if (replyCode_ == (facts.code | FailureBit))
        return replyLength_ == 1;
    if (replyCode_ != facts.code)
        return false;
    switch (facts.reply) {
    case ReplyShape::Listing:
        return replyLength_ >= 2 &&
               (replyLength_ - 2) % static_cast<int>(sizeof(DirectoryEntry)) == 0;
    case ReplyShape::Exactly:
        return replyLength_ == facts.replyLength;
    case ReplyShape::Echo:
        return replyLength_ == facts.replyLength &&
               std::memcmp(reply_, request, static_cast<size_t>(facts.replyLength)) == 0;
    // The designation must come back as sent. Otherwise a late answer for block 7 could pass as
    // block 8, since its code, length and CRC are all in order.
    case ReplyShape::DesignationBlock:
        return (replyLength_ == facts.replyLength + ShortBlockLength ||
                replyLength_ == facts.replyLength + LongBlockLength) &&
               std::memcmp(reply_, request, static_cast<size_t>(facts.replyLength)) == 0;
    case ReplyShape::BlockNumbers:
        break; // Format takes its replies one by one (format)
    }
    return false;
}

int Controller::call(uint8_t command, const uint8_t* data, int blockLength, int* attempts) {
    const CommandFacts* facts = commandFacts(command);
    assert(facts != nullptr && facts->reply != ReplyShape::BlockNumbers);
    const int length = facts->requestLength + (facts->thenBlock ? blockLength : 0);
    int result = ControllerNoAnswer;
    // With the default of 3 retries this gives 4 tries, or 1 for a command that must never be
    // repeated.
    const int tries = facts->repeat != Repeat::Never ? retries_ + 1 : 1;
    int attempt = 0;
    // A silence runs on through the retries: the unit has not answered since the first try.
    quietSinceUs_ = clockUs();
    for (; attempt < tries; ++attempt) {
        if (attempt > 0) {
            ++retriesMade_;
            if (trace_ != nullptr)
                trace_->note("retry %d of %d: %s (%s)", attempt, retries_, commandName(command),
                             problem_);
            // A late acknowledge or reply to the previous try would otherwise be taken as the
            // answer to this one.
            drain(slackMs_ < 500 ? slackMs_ : 500);
        }
        result = exchange(*facts, data, length);
        // A refusal arrives as ControllerDone and so is not retried; a dead line is given up at
        // once. Silence and bad replies go round again.
        if (result == ControllerDone || result == ControllerLinkFailed)
            break;
    }
    if (attempts != nullptr)
        *attempts = attempt + 1;
    // The drained bytes go to noise_, not through the parser, so the accepted answer in reply_
    // stays intact for the caller.
    if (result == ControllerDone && attempt > 0)
        drain(slackMs_ < 300 ? slackMs_ : 300); // the answer to a try given up on may still come
    if (result == ControllerDone && replyCode_ == (command | FailureBit)) {
        refusal_ = reply_[0];
        setProblem("the unit answered: %s", refusalText(refusal_).c_str());
        return ControllerRefused;
    }
    return result;
}

int Controller::readEntries(std::vector<DirectoryEntry>& entries) {
    const int result = call(ReadEntries, nullptr, 0, nullptr);
    if (result != ControllerDone)
        return result;
    // The two bytes beyond the entries are left out. An empty listing has length 2 and gives count
    // 0, which clears entries; on failure entries keeps what it held.
    const int count = (replyLength_ - 2) / static_cast<int>(sizeof(DirectoryEntry));
    entries.resize(static_cast<size_t>(count));
    if (count > 0)
        std::memcpy(entries.data(), reply_, static_cast<size_t>(count) * sizeof(DirectoryEntry));
    return ControllerDone;
}

int Controller::readProgram(const uint8_t* name, uint8_t* program) {
    const int result = call(ReadProgram, name, 0, nullptr);
    if (result == ControllerDone)
        std::memcpy(program, reply_, ProgramFileSize);
    return result;
}

int Controller::writeProgram(const uint8_t* program) {
    // Repeating it replaces the same program in the same entry.
    return call(WriteProgram, program, 0, nullptr);
}

int Controller::deleteProgram(const uint8_t* name) {
    // A repeat finds the deleted entry by its name still and answers done.
    return call(DeleteProgram, name, 0, nullptr);
}

int Controller::renameProgram(const uint8_t* oldName, const uint8_t* newName) {
    uint8_t data[2 * ProgramNameLength];
    std::memcpy(data, oldName, ProgramNameLength);
    std::memcpy(data + ProgramNameLength, newName, ProgramNameLength);
    renameConfirmed_ = false;
    int attempts = 0;
    const int result = call(RenameProgram, data, 0, &attempts);
    // After a single try, not found is the plain truth. Only when an earlier try went unanswered
    // can the rename have been done already.
    if (result != ControllerRefused || refusal_ != ErrorNotFound || attempts < 2)
        return result;
    // A try whose reply was lost may have renamed it already.
    std::vector<DirectoryEntry> entries;
    if (readEntries(entries) != ControllerDone) {
        refusal_ = ErrorNotFound;
        setProblem("the unit answered: not found (and the listing to check it failed)");
        return ControllerRefused;
    }
    // Both tests are needed: the new name alone could belong to another program that had it
    // before.
    if (listsName(entries, newName) && !listsName(entries, oldName)) {
        renameConfirmed_ = true;
        if (trace_ != nullptr)
            trace_->note(
                "RenameProgram: a repeat found no old name, the listing holds the new one: "
                "done");
        return ControllerDone;
    }
    // The listing request in between may have changed refusal_ and problem_, so both are set again
    // to the rename's own refusal.
    refusal_ = ErrorNotFound;
    setProblem("the unit answered: not found");
    return ControllerRefused;
}

int Controller::readBlock(int n, uint8_t* block, int* length) {
    uint8_t data[BlockDesignationLength];
    designation(n, data);
    const int result = call(ReadBlock, data, 0, nullptr);
    if (result != ControllerDone)
        return result;
    *length = replyLength_ - BlockDesignationLength;
    std::memcpy(block, reply_ + BlockDesignationLength, static_cast<size_t>(*length));
    return ControllerDone;
}

int Controller::writeBlock(int n, const uint8_t* block, int length) {
    // Built in request_, apart from frame_ and reply_, because call encodes it afresh for each
    // retry. The length must fit behind the 15 designation bytes, since the copy comes before any
    // check.
    designation(n, request_);
    std::memcpy(request_ + BlockDesignationLength, block, static_cast<size_t>(length));
    return call(WriteBlock, request_, length, nullptr);
}

int Controller::repair() {
    return call(Repair, nullptr, 0, nullptr);
}

// Does not go through call, because one request brings an acknowledge and a reply for every block.
// Any failure ends it without a second try.
int Controller::format(void (*progress)(int block, void* context), void* context) {
    inPos_ = inLength_ = 0;
    quietSinceUs_ = clockUs();
    const int sent = sendRequest(Format, nullptr, 0);
    if (sent != ControllerDone)
        return sent;
    const Awaiting awaiting(awaitingAnswer_);
    for (int n = 0; n < BlockCount; ++n) {
        // The first acknowledge also waits for the request's line time and the command's own
        // pause; later ones follow the previous reply after PauseAfterAck. Each includes the time
        // to format a block.
        const int pause =
            (n == 0 ? commandFacts(Format)->pauseBeforeAckMs + lineMs(12) : PauseAfterAck) +
            PauseFormatBlock;
        const int ackTimeout = pause + slackMs_;
        int got = waitAck(ackTimeout);
        if (got == GotIt)
            got = waitReplyFrame(PauseAfterAck + lineMs(FormatReplyFrame) + slackMs_);
        if (got < 0) {
            setProblem("the line failed during Format, after %d of 160 blocks", n);
            return ControllerLinkFailed;
        }
        if (got != GotIt) {
            setProblem("no answer for block %d of Format; the disk may be partly formatted", n);
            if (trace_ != nullptr)
                trace_->note("timeout: Format block %d (never repeated)", n);
            return got == BadCrc ? ControllerBadReply : ControllerNoAnswer;
        }
        // A refusal is accepted only in place of the first block's answer. Later the same reply
        // fails the check below and is reported as a bad reply, with the warning about a partly
        // formatted disk.
        if (n == 0 && replyCode_ == (Format | FailureBit) && replyLength_ == 1) {
            refusal_ = reply_[0];
            setProblem("the unit answered: %s", refusalText(refusal_).c_str());
            return ControllerRefused;
        }
        if (replyCode_ != Format || replyLength_ != 1 || reply_[0] != n) {
            setProblem("Format answered block %d out of order; the disk may be partly formatted",
                       n);
            return ControllerBadReply;
        }
        // Called with the block number from 0, once its answer has been checked. The next
        // acknowledge's deadline starts only after the hook returns.
        if (progress != nullptr)
            progress(n, context);
    }
    return ControllerDone;
}
