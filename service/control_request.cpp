// The control socket's request lines and frames, read without any socket.
#include "control_request.h"

#include <cstring>
#include <new>

#include "service/unit_name.h"

namespace {

// The verb stays ControlBad by default. Only the pointer to word is kept, so it must outlive the
// request, as the literals passed here do.
ControlRequest bad(const char* word, const std::string& text) {
    ControlRequest request;
    request.errorWord = word;
    request.errorText = text;
    return request;
}

struct VerbName {
    const char* name;
    ControlVerb verb;
    bool argument; // takes one (else none)
};

const VerbName Verbs[] = {
    {"HELLO", ControlHello, true},  {"STATUS", ControlStatus, false},
    {"SAVE", ControlSave, false},   {"BACKUPS", ControlBackups, false},
    {"FETCH", ControlFetch, true},  {"SNAPSHOT", ControlSnapshot, false},
    {"TRACE", ControlTrace, false}, {"FRAMES", ControlFrames, false},
    {"AS", ControlAs, true},        {"QUIT", ControlQuit, false},
};

} // namespace

// When no line is ready and nothing is dropped, from stays put, so the next call searches the same
// start again with more bytes behind it.
int nextControlLine(const std::string& in, size_t& from, bool& skipping, std::string& line) {
    for (;;) {
        const size_t end = in.find('\n', from);
        if (end == std::string::npos) {
            // With 1025 bytes pending, a final CR may still belong to a 1024-byte line whose LF is
            // to come; any other last byte, or 1026 pending, settles it.
            const size_t pending = in.size() - from;
            // Too long whatever comes: longer than a line and the CR before its LF.
            const bool tooLong =
                pending > static_cast<size_t>(ControlLineMax) + 1 ||
                (pending == static_cast<size_t>(ControlLineMax) + 1 && in.back() != '\r');
            // The long line is reported once, when skipping turns true; later calls drop its
            // further bytes and return ControlLineNone.
            if (skipping || tooLong) {
                from = in.size();
                if (!skipping) {
                    skipping = true;
                    return ControlLineLong;
                }
            }
            return ControlLineNone;
        }
        line.assign(in, from, end - from);
        from = end + 1;
        // This LF ends a line already reported as long, so its tail is discarded and the search
        // goes on.
        if (skipping) {
            skipping = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line.size() > static_cast<size_t>(ControlLineMax) ? ControlLineLong
                                                                 : ControlLineWhole;
    }
}

ControlRequest parseControlRequest(const std::string& line, bool first, bool spokenFor) {
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed. Refusing
    // them here also keeps the words echoed in errorText printable.
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return bad("bad-request", "a request is a line of printable ASCII");
    // Only the first space splits: "FETCH a b" has the argument "a b", and "STATUS " is not bare
    // although its argument is empty.
    const size_t space = line.find(' ');
    const bool bare = space == std::string::npos;
    const std::string word = bare ? line : line.substr(0, space);
    const std::string argument = bare ? std::string() : line.substr(space + 1);
    if (first) {
        if (word != "HELLO" || bare)
            return bad("bad-request", "the first request is HELLO 1");
        ControlRequest hello;
        hello.verb = ControlHello;
        hello.argument = argument;
        return hello;
    }
    const VerbName* known = nullptr;
    for (const VerbName& verb : Verbs)
        if (word == verb.name)
            known = &verb;
    // The cut keeps errorText within its 100 bytes: 11 for "no request " and at most 64 of the
    // word.
    if (known == nullptr)
        return bad("unknown", "no request " + word.substr(0, 64));
    switch (known->verb) {
    case ControlHello:
        return bad("bad-request", "HELLO was said already");
    case ControlFetch:
        if (argument.empty())
            return bad("bad-request", "FETCH takes a backup's name");
        break;
    case ControlAs:
        if (spokenFor)
            return bad("bad-request", "AS was said already");
        if (bare || !validUserName(argument))
            return bad("bad-request", "AS takes a user name: letters, digits, -_.@");
        break;
    default:
        if (!bare)
            return bad("bad-request", word + " takes no argument");
        break;
    }
    ControlRequest request;
    request.verb = known->verb;
    request.argument = argument;
    return request;
}

ControlFrameReader::ControlFrameReader()
    : data_(new (std::nothrow) uint8_t[Frame::RequestStore]), store_(new (std::nothrow) Request()) {
    // parser_ stays null, so ready() is false; feed uses parser_ unchecked and must not be called
    // then.
    if (data_ == nullptr || store_ == nullptr)
        return;
    std::memset(store_.get(), 0, sizeof(Request));
    parser_.reset(new (std::nothrow) FrameParser(Frame::DirectionRequest, DropBreakingByte,
                                                 data_.get(), Frame::RequestStore));
}

// Stops right after the byte that ends a frame: if that is the seventh of ten, it returns 7 and
// the caller feeds the other three again. The next good frame overwrites request(), so use it
// first.
size_t ControlFrameReader::feed(const uint8_t* bytes, size_t count, int& event) {
    event = ControlFrameNone;
    for (size_t i = 0; i < count; ++i) {
        const int step = parser_->step(bytes[i]);
        if (step == FrameBadCrc) {
            event = ControlFrameBadCrc;
            return i + 1;
        }
        if (step == FrameGood) {
            // Only dataLength bytes are copied: after a frame of 2575 bytes, one of 15 leaves
            // bytes 15 to 2574 standing. lastByteNs is not set here; CommandRunner::run sets it in
            // its own copy.
            Request& store = *store_;
            store.command = parser_->code;
            store.dataLength = parser_->dataLength;
            std::memcpy(store.data, data_.get(), static_cast<size_t>(parser_->dataLength));
            event = ControlFrameGood;
            return i + 1;
        }
    }
    // A frame begun but not ended stays in parser_ and continues with the next call.
    return count;
}
