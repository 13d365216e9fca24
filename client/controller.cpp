// The controller's side of the protocol: one request at a time, answers checked, repeats only where
// harmless.
#include "controller.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../link/protocol_trace.h"
#include "../service/command_worker.h"

namespace {
// Results of one wait inside an exchange.
constexpr int GotIt = 1;
// TimedOut is zero and the other two results are positive, so a negative value from nextByte,
// waitAck or waitReplyFrame can only be ControllerLinkFailed; callers test got < 0 for exactly
// that.
constexpr int TimedOut = 0;
constexpr int BadCrc = 2;

constexpr int FormatReplyFrame = 13; // code 0x66 with the one block byte

void designation(int n, uint8_t* out) {
    // Only the last three bytes are read by the unit: the block number's digits.
    char text[BlockDesignationLength + 1];
    // The twelve fixed characters and three digits fill the 15 bytes exactly: block 7 becomes
    // BLOCK_000000007. The extra byte of text holds the terminating zero, which is not copied out.
    // n has to stay within three digits.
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

const char* refusalText(uint8_t error) {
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
        return "unknown failure";
    }
}

// The parser stores reply data straight into reply_, bounded by Frame::MaxPayload, so a reply's
// bytes last only until the next reply frame is read. Methods copy out what they return.
Controller::Controller(ControllerTransport& transport, ProtocolTrace* trace)
    : transport_(transport), trace_(trace),
      replyParser_(Frame::DirectionReply, KeepHeaderStart, reply_, Frame::MaxPayload) {}

// A steady clock keeps the deadlines right when the system's time of day is changed during a wait.
long long Controller::clockUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Rounds to the nearest millisecond: 12 bytes take 13.75 ms and give 14, and 2592 bytes give 2970.
int Controller::lineMs(int bytes) const {
    return static_cast<int>(bytes * 1000.0 / LineBytesPerSecond + 0.5);
}

void Controller::setProblem(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(problem_, sizeof problem_, format, args);
    va_end(args);
}

// Hands the collected stray bytes to the trace as one run, then empties the collection so the next
// wait starts its own.
void Controller::flushNoise() {
    traceSkipped(trace_, Frame::DirectionReply, noise_);
    noise_.clear();
}

// Serves buffered bytes first, even past the deadline, and asks the transport only when the buffer
// is used up. A receive that brings nothing goes round the loop again, so TimedOut comes from the
// clock and not from one empty receive.
int Controller::nextByte(long long deadlineUs, uint8_t* b) {
    while (inPos_ >= inLength_) {
        const long long left = deadlineUs - clockUs();
        if (left <= 0)
            return TimedOut;
        // The microseconds left are rounded up to whole milliseconds, so 1 to 999 become 1.
        // Rounding down would ask for a wait of 0 ms and spin through the last millisecond.
        const int got = transport_.receive(in_, static_cast<int>(sizeof in_),
                                           static_cast<int>((left + 999) / 1000));
        if (got < 0)
            return ControllerLinkFailed;
        inPos_ = 0;
        inLength_ = got;
    }
    *b = in_[inPos_++];
    return GotIt;
}

// Reads until the line has been silent for quietMs. Each byte that arrives starts the quiet time
// anew, so the whole call can last longer than quietMs. It leaves reply_, replyCode_ and
// replyLength_ alone, so call can use it after a good reply.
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

// Encodes into frame_, which is separate from request_, so data may point at request_ as
// writeBlock's does. The frame is traced before it is sent, so the trace shows it even when the
// transmit fails.
int Controller::sendRequest(uint8_t command, const uint8_t* data, int length) {
    const int size = encodeFrame(frame_, Frame::DirectionRequest, command, data, length);
    if (size == 0) {
        setProblem("request too long");
        return ControllerBadReply;
    }
    if (trace_ != nullptr)
        trace_->encodedFrame(frame_, size);
    if (transport_.transmit(frame_, size) < 0) {
        setProblem("sending the request failed");
        return ControllerLinkFailed;
    }
    return ControllerDone;
}

// Skips everything up to the first AckByte and traces it as noise. Bytes received together with
// the acknowledge stay in in_, where waitReplyFrame finds the start of the reply.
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
    // Nothing of an earlier, half-received frame may carry over into this reply, neither the
    // parser's state nor its skipped bytes.
    replyParser_.reset();
    replyParser_.skipped.clear();
    long long deadline = clockUs() + headerTimeoutMs * 1000LL;
    uint8_t b;
    for (;;) {
        const int got = nextByte(deadline, &b);
        if (got != GotIt) {
            // Skipped bytes are traced here only if no header was found; once one was, FrameBegun
            // has already traced them.
            if (replyParser_.seekingHeader())
                traceSkipped(trace_, Frame::DirectionReply, replyParser_.skipped);
            return got;
        }
        switch (replyParser_.step(b)) {
        case FrameBegun:
            traceSkipped(trace_, Frame::DirectionReply, replyParser_.skipped);
            break;
        // The header's deadline is replaced by one for the data and the two CRC bytes, with a
        // quarter added to the line time. For a 2590-byte program that is lineMs(2592) = 2970 ms,
        // times 5/4 = 3712, plus the slack of 2000 = 5712 ms.
        case FrameSized:
            // The length is known now: the rest takes its line time.
            deadline =
                clockUs() + (lineMs(replyParser_.dataLength + 2) * 5 / 4 + slackMs_) * 1000LL;
            break;
        // The search for a header goes on after this, still under the deadline set before; an
        // abandoned frame earns no extra time.
        case FrameAbandoned:
            if (trace_ != nullptr)
                trace_->note("< reply frame abandoned: a length digit was 0x%02X", b);
            break;
        case FrameGood:
        case FrameBadCrc: {
            // The parser's CRC has to end at zero in both bytes for the frame to count as good. A
            // bad frame is still traced and its code and length kept, but the caller gets BadCrc.
            const bool good = replyParser_.crc.high == 0 && replyParser_.crc.low == 0;
            if (trace_ != nullptr)
                trace_->frame(Frame::DirectionReply, replyParser_.code, replyParser_.lengthValue,
                              reply_, replyParser_.dataLength, good);
            replyCode_ = replyParser_.code;
            replyLength_ = replyParser_.dataLength;
            return good ? GotIt : BadCrc;
        }
        default:
            break;
        }
    }
}

// Makes a single try: request, acknowledge, reply, check. ControllerDone means only that a fitting
// reply came, and that includes a failure reply; call turns that one into ControllerRefused.
// Repeating is left to call as well.
int Controller::exchange(uint8_t command, const uint8_t* data, int length, const Expect& expect) {
    const int sent = sendRequest(command, data, length);
    if (sent != ControllerDone)
        return sent;
    // The 12 added bytes are the framing around the data. An empty request allows 14 ms of line
    // time and a 2590-byte WriteProgram 2981 ms, each plus the unit's pause and the slack.
    const int ackTimeout = lineMs(length + 12) + expect.pauseMs + slackMs_;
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
    if (!fits(command, expect)) {
        setProblem("a reply with code 0x%02X and %d data bytes does not fit the request",
                   replyCode_, replyLength_);
        if (trace_ != nullptr)
            trace_->note("reply does not fit %s", commandName(command));
        return ControllerBadReply;
    }
    return ControllerDone;
}

// Guards against taking a late answer to another request for this one: the code must match and,
// where an echo is given, the data must repeat what was asked.
bool Controller::fits(uint8_t command, const Expect& expect) const {
    // A failure reply fits whatever shape was expected, as long as it carries just its error byte.
    // With another length it is a bad reply, which call may repeat.
    if (replyCode_ == (command | FailureBit))
        return replyLength_ == 1;
    if (replyCode_ != command)
        return false;
    switch (expect.shape) {
    case AnyLength:
        return true;
    // The listing is whole entries followed by two more bytes, so a reply of exactly two bytes is
    // a valid empty directory.
    case EntryListing:
        return replyLength_ >= 2 &&
               (replyLength_ - 2) % static_cast<int>(sizeof(DirectoryEntry)) == 0;
    case Exactly:
        return replyLength_ == expect.length &&
               (expect.echo == nullptr || std::memcmp(reply_, expect.echo, expect.length) == 0);
    case BlockReply:
        return (replyLength_ == BlockDesignationLength + ShortBlockLength ||
                replyLength_ == BlockDesignationLength + LongBlockLength) &&
               std::memcmp(reply_, expect.echo, BlockDesignationLength) == 0;
    }
    return false;
}

// Runs exchange until a fitting reply comes or the tries are used up; with the default of 3
// retries that is 4 tries. If all fail, the result and problem text of the last one stand.
int Controller::call(uint8_t command, const uint8_t* data, int length, const Expect& expect,
                     bool repeatable, int* attempts) {
    int result = ControllerNoAnswer;
    const int tries = repeatable ? retries_ + 1 : 1;
    int attempt = 0;
    for (; attempt < tries; ++attempt) {
        if (attempt > 0) {
            ++retriesMade_;
            if (trace_ != nullptr)
                trace_->note("retry %d of %d: %s (%s)", attempt, retries_, commandName(command),
                             problem_);
            // Late bytes of the failed try are cleared away first, or its acknowledge could be
            // taken for the next one's. With the default slack this waits for 500 ms of silence.
            drain(slackMs_ < 500 ? slackMs_ : 500);
        }
        result = exchange(command, data, length, expect);
        // A refusal also leaves the loop here, since exchange reports it as done: the unit has
        // answered, and asking again is not a retry's purpose. A failed transport ends the tries
        // at once.
        if (result == ControllerDone || result == ControllerLinkFailed)
            break;
    }
    if (attempts != nullptr)
        *attempts = attempt + 1;
    if (result == ControllerDone && attempt > 0)
        drain(slackMs_ < 300 ? slackMs_ : 300); // the answer to a try given up on may still come
    if (result == ControllerDone && replyCode_ == (command | FailureBit)) {
        refusal_ = reply_[0];
        setProblem("the unit answered: %s", refusalText(refusal_));
        return ControllerRefused;
    }
    return result;
}

// entries is changed only on success. The two bytes after the entries are not handed on, and an
// empty listing skips the copy because data() of an empty vector may be null.
int Controller::readEntries(std::vector<DirectoryEntry>& entries) {
    const Expect expect{EntryListing, 0, nullptr, PauseBeforeAck};
    const int result = call(ReadEntries, nullptr, 0, expect, true, nullptr);
    if (result != ControllerDone)
        return result;
    const int count = (replyLength_ - 2) / static_cast<int>(sizeof(DirectoryEntry));
    entries.resize(static_cast<size_t>(count));
    if (count > 0)
        std::memcpy(entries.data(), reply_, static_cast<size_t>(count) * sizeof(DirectoryEntry));
    return ControllerDone;
}

// program is written only after a whole reply of exactly ProgramFileSize bytes, so a failure
// leaves the caller's buffer as it was.
int Controller::readProgram(const uint8_t* name, uint8_t* program) {
    const Expect expect{Exactly, ProgramFileSize, nullptr, PauseBeforeAck};
    const int result = call(ReadProgram, name, ProgramNameLength, expect, true, nullptr);
    if (result == ControllerDone)
        std::memcpy(program, reply_, ProgramFileSize);
    return result;
}

int Controller::writeProgram(const uint8_t* program) {
    // Repeating it replaces the same program in the same entry.
    const Expect expect{Exactly, ProgramNameLength, program, PauseBeforeAck};
    return call(WriteProgram, program, ProgramFileSize, expect, true, nullptr);
}

int Controller::deleteProgram(const uint8_t* name) {
    // A repeat finds the deleted entry by its name still and answers done.
    const Expect expect{Exactly, ProgramNameLength, name, PauseBeforeAck};
    return call(DeleteProgram, name, ProgramNameLength, expect, true, nullptr);
}

int Controller::renameProgram(const uint8_t* oldName, const uint8_t* newName) {
    uint8_t data[2 * ProgramNameLength];
    std::memcpy(data, oldName, ProgramNameLength);
    std::memcpy(data + ProgramNameLength, newName, ProgramNameLength);
    renameConfirmed_ = false;
    const Expect expect{Exactly, 2 * ProgramNameLength, data, PauseBeforeAck};
    int attempts = 0;
    const int result = call(RenameProgram, data, 2 * ProgramNameLength, expect, true, &attempts);
    // Only a not-found refusal after at least two tries is in doubt. On a first try no earlier
    // rename can have happened, so the refusal is taken as it is.
    if (result != ControllerRefused || refusal_ != ErrorNotFound || attempts < 2)
        return result;
    // A try whose reply was lost may have renamed it already.
    std::vector<DirectoryEntry> entries;
    if (readEntries(entries) != ControllerDone) {
        // The failed listing may have replaced refusal_ and problem_ with its own, so the rename's
        // refusal is put back.
        refusal_ = ErrorNotFound;
        setProblem("the unit answered: not found (and the listing to check it failed)");
        return ControllerRefused;
    }
    // Both conditions are needed. If the old name is still listed, the rename did not take place,
    // and a new name beside it belongs to another entry.
    if (listsName(entries, newName) && !listsName(entries, oldName)) {
        renameConfirmed_ = true;
        if (trace_ != nullptr)
            trace_->note(
                "RenameProgram: a repeat found no old name, the listing holds the new one: "
                "done");
        return ControllerDone;
    }
    refusal_ = ErrorNotFound;
    setProblem("the unit answered: not found");
    return ControllerRefused;
}

// The reply repeats the designation before the block's bytes, so 2575 bytes mean a 2560-byte block
// and 3855 a 3840-byte one; fits lets no other length through. block and length are written only
// on success.
int Controller::readBlock(int n, uint8_t* block, int* length) {
    uint8_t data[BlockDesignationLength];
    designation(n, data);
    const Expect expect{BlockReply, 0, data, 0};
    const int result = call(ReadBlock, data, BlockDesignationLength, expect, true, nullptr);
    if (result != ControllerDone)
        return result;
    *length = replyLength_ - BlockDesignationLength;
    std::memcpy(block, reply_ + BlockDesignationLength, static_cast<size_t>(*length));
    return ControllerDone;
}

// The request is built in request_, which also serves as the expected echo, so it must stay
// unchanged through all retries. length is not checked here: the caller must pass 2560 or 3840.
int Controller::writeBlock(int n, const uint8_t* block, int length) {
    designation(n, request_);
    std::memcpy(request_ + BlockDesignationLength, block, static_cast<size_t>(length));
    const Expect expect{Exactly, BlockDesignationLength, request_, 0};
    return call(WriteBlock, request_, BlockDesignationLength + length, expect, true, nullptr);
}

// Any one-byte reply counts as done; without an echo the byte's value is not compared.
int Controller::repair() {
    const Expect expect{Exactly, 1, nullptr, PauseBeforeAck};
    return call(Repair, nullptr, 0, expect, true, nullptr);
}

// Goes past call and exchange, because one request is answered by an acknowledge and a reply for
// each block. The request is sent once, and the first missing or wrong answer ends the run.
int Controller::format(void (*progress)(int block, void* context), void* context) {
    inPos_ = inLength_ = 0;
    const int sent = sendRequest(Format, nullptr, 0);
    if (sent != ControllerDone)
        return sent;
    for (int n = 0; n < BlockCount; ++n) {
        // The first acknowledge follows the request, so it also allows for the request's 12 bytes
        // on the line; later ones follow the previous block's reply. Each wait includes the time
        // to format one block.
        const int pause = (n == 0 ? PauseBeforeAck + lineMs(12) : PauseAfterAck) + PauseFormatBlock;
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
        // A refusal is accepted only in place of the first block's answer. A failure reply at a
        // later block falls through to the order check below and ends as ControllerBadReply.
        if (n == 0 && replyCode_ == (Format | FailureBit) && replyLength_ == 1) {
            refusal_ = reply_[0];
            setProblem("the unit answered: %s", refusalText(refusal_));
            return ControllerRefused;
        }
        // The reply's data byte must count up with the loop, 0 first and 159 last, so a lost or
        // doubled block answer is noticed.
        if (replyCode_ != Format || replyLength_ != 1 || reply_[0] != n) {
            setProblem("Format answered block %d out of order; the disk may be partly formatted",
                       n);
            return ControllerBadReply;
        }
        // Called only after block n is confirmed, so a caller's count never runs ahead of the
        // unit.
        if (progress != nullptr)
            progress(n, context);
    }
    return ControllerDone;
}
