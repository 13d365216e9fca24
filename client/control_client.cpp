// The control socket's client side: lines and payloads over a LocalSocket, with a deadline each.
#include "control_client.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t MaxLine = 4096;             // the service's lines are far shorter
constexpr long MaxPayload = 64L * 1024 * 1024; // a disk is 0.6 MB, a backup no larger
constexpr int SendMs = 10000;
constexpr int TracePollMs = 200;
// Positive, so it cannot be mistaken for a ControlResult, whose values are 0, -1 and -2. It stays
// inside the class: readAnswer and requestPayload turn it into ControlFailed, receiveRaw into 0,
// and followTrace goes round again.
constexpr int TimedOut = 1; // fill and readLine: nothing came in time

// Read from the steady clock, so a change of the system's time neither shortens nor stretches a
// deadline.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The request's first word, to name it in messages.
std::string verbOf(const std::string& line) {
    // Without a space, find gives npos and substr returns the whole line: "STATUS" stays "STATUS",
    // "FETCH a.img" gives "FETCH".
    return line.substr(0, line.find(' '));
}
} // namespace

// Text beyond problem_ is cut off. No argument may point into problem_ itself, as vsnprintf must
// not read from the buffer it is writing.
void ControlClient::fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(problem_, sizeof problem_, format, args);
    va_end(args);
}

// Unread bytes go with the socket; left behind, they would be taken for the next connection's
// first answer. The last problem and refusal word are kept.
void ControlClient::close() {
    socket_.close();
    pending_.clear();
    pendingAt_ = 0;
}

// connectMs limits only the connecting; the greeting is an ordinary request and waits up to
// answerMs_. Any earlier connection is closed first, and a failure at any step leaves the client
// closed.
int ControlClient::connect(const char* path, int connectMs) {
    close();
    path_ = path;
    refusalWord_.clear();
    char error[400] = "";
    if (socket_.connect(path, connectMs, error, sizeof error) != 0) {
        fail("%s", error);
        return ControlFailed;
    }
    std::string answer;
    char hello[32];
    std::snprintf(hello, sizeof hello, "HELLO %d", ControlProtocolVersion);
    const int result = request(hello, answer);
    if (result != ControlOk) {
        close();
        return result;
    }
    // "1 vestran-emu VERSION NAME"
    char version[16] = "", program[64] = "", programVersion[64] = "", name[128] = "";
    // Each width is one less than its array, leaving room for the terminating zero. Fewer than
    // four words is a failure, and so is a first word whose number differs from
    // ControlProtocolVersion.
    if (std::sscanf(answer.c_str(), "%15s %63s %63s %127s", version, program, programVersion,
                    name) != 4 ||
        std::atoi(version) != ControlProtocolVersion) {
        fail("%s: not a greeting of control protocol %d: \"%s\"", path, ControlProtocolVersion,
             answer.c_str());
        close();
        return ControlFailed;
    }
    // Set only once the whole greeting has been accepted, so a failed connect never stores half of
    // one.
    program_ = program;
    version_ = programVersion;
    unitName_ = name;
    return ControlOk;
}

// The LF is added here, so the line must not hold one: the service would see two requests and send
// two answers, and the second would be read as the answer to a later request.
int ControlClient::sendLine(const std::string& line) {
    if (line.find('\n') != std::string::npos) {
        fail("%s: a request is one line", verbOf(line).c_str());
        return ControlFailed;
    }
    const std::string bytes = line + "\n";
    char error[300] = "";
    if (socket_.sendAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), SendMs, error,
                        sizeof error) != 0) {
        fail("%s: %s", verbOf(line).c_str(), error);
        return ControlFailed;
    }
    return ControlOk;
}

// Appends the bytes of one receive to pending_, however few; the callers loop until they have what
// they need. Every outcome but ControlOk leaves its reason in problem_.
int ControlClient::fill(int timeoutMs, const std::string& doing) {
    // Starting over once everything is used keeps the buffer from growing through a long trace.
    // With unread bytes left, nothing moves and pendingAt_ stays valid.
    if (pendingAt_ > 0 && pendingAt_ == pending_.size()) {
        pending_.clear();
        pendingAt_ = 0;
    }
    uint8_t buffer[8192];
    char error[300] = "";
    const long n = socket_.receive(buffer, sizeof buffer, timeoutMs, error, sizeof error);
    if (n > 0) {
        pending_.insert(pending_.end(), buffer, buffer + n);
        return ControlOk;
    }
    if (n == LocalSocketTimedOut)
        fail("%s: no answer within %d ms", doing.c_str(), timeoutMs);
    else if (n == LocalSocketClosed)
        fail("%s: the service closed the connection", doing.c_str());
    else
        fail("%s: %s", doing.c_str(), error);
    return n == LocalSocketTimedOut ? TimedOut : ControlFailed;
}

// A line without its LF (a CR before it dropped). ControlOk; TimedOut when none
// came in time; ControlFailed otherwise.
int ControlClient::readLine(std::string& line, int timeoutMs, const std::string& doing) {
    // One deadline covers the whole line, so bytes trickling in do not extend the wait.
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        // What is already read is searched before the socket is asked, so several lines from one
        // receive are handed out one per call. After "OK 5" LF "abcde", the line is "OK 5" and the
        // five payload bytes stay in pending_.
        for (size_t i = pendingAt_; i < pending_.size(); ++i) {
            if (pending_[i] != '\n')
                continue;
            size_t end = i;
            // The comparison with pendingAt_ keeps an empty line from looking at the byte before
            // its start, which belongs to the previous line or, at index 0, does not exist.
            if (end > pendingAt_ && pending_[end - 1] == '\r')
                --end;
            line.assign(reinterpret_cast<const char*>(pending_.data()) + pendingAt_,
                        end - pendingAt_);
            pendingAt_ = i + 1;
            return ControlOk;
        }
        // Reached only when no LF is waiting, so this limits how much an unfinished line can pile
        // up.
        if (pending_.size() - pendingAt_ > MaxLine) {
            fail("%s: an answer line longer than %llu bytes", doing.c_str(),
                 static_cast<unsigned long long>(MaxLine));
            return ControlFailed;
        }
        const long long left = deadline - nowMs();
        const int result = fill(left < 0 ? 0 : static_cast<int>(left), doing);
        if (result != ControlOk) {
            // fill named only the time that was left, perhaps 12 ms of 30000; the message is
            // rewritten with the full allowance.
            if (result == TimedOut)
                fail("%s: no answer within %d ms", doing.c_str(), timeoutMs);
            return result;
        }
    }
}

int ControlClient::readAnswer(const std::string& line, std::string& answer) {
    const std::string verb = verbOf(line);
    std::string reply;
    const int result = readLine(reply, answerMs_, verb);
    if (result != ControlOk)
        return ControlFailed;
    // A bare "OK" gives an empty answer. The space in the second test keeps a word such as "OKAY"
    // from passing.
    if (reply == "OK" || reply.compare(0, 3, "OK ") == 0) {
        answer = reply.size() > 3 ? reply.substr(3) : std::string();
        return ControlOk;
    }
    if (reply.compare(0, 4, "ERR ") == 0) {
        const std::string rest = reply.substr(4);
        const size_t space = rest.find(' ');
        // "ERR read-only the image is read-only" gives the word "read-only" and the rest as text.
        // With no second space, the whole rest is the word and the text is empty.
        refusalWord_ = rest.substr(0, space);
        const std::string text = space == std::string::npos ? std::string() : rest.substr(space + 1);
        if (text.empty())
            fail("%s: refused (%s)", verb.c_str(), refusalWord_.c_str());
        else
            fail("%s: %s (%s)", verb.c_str(), text.c_str(), refusalWord_.c_str());
        return ControlRefused;
    }
    fail("%s: not an answer of the control protocol: \"%.200s\"", verb.c_str(), reply.c_str());
    return ControlFailed;
}

int ControlClient::request(const std::string& line, std::string& answer) {
    if (!socket_.isOpen()) {
        fail("%s: not connected", verbOf(line).c_str());
        return ControlFailed;
    }
    // Cleared for each request, so a word found afterwards belongs to this one and not to an
    // earlier refusal.
    refusalWord_.clear();
    int result = sendLine(line);
    if (result == ControlOk)
        result = readAnswer(line, answer);
    return result;
}

int ControlClient::requestPayload(const std::string& line, std::vector<uint8_t>& payload) {
    std::string answer;
    const int result = request(line, answer);
    if (result != ControlOk)
        return result;
    const std::string verb = verbOf(line);
    char* end = nullptr;
    const long size = std::strtol(answer.c_str(), &end, 10);
    // Checked before the reserve, so a wrong size cannot ask for a huge allocation. "2560" passes;
    // an empty answer, "2560 x" and "-1" do not. A number too large for long comes back as the
    // largest long and fails the upper limit.
    if (answer.empty() || *end != 0 || size < 0 || size > MaxPayload) {
        fail("%s: not a payload size: \"%.100s\"", verb.c_str(), answer.c_str());
        return ControlFailed;
    }
    payload.clear();
    payload.reserve(static_cast<size_t>(size));
    // The payload gets a fresh allowance, apart from the one its answer line used.
    const long long deadline = nowMs() + answerMs_;
    while (static_cast<long>(payload.size()) < size) {
        if (pendingAt_ < pending_.size()) {
            // Never takes more than the payload still lacks: with 8000 bytes waiting and 5000
            // wanted, 3000 stay in pending_ for the next reader.
            const size_t take =
                std::min(pending_.size() - pendingAt_, static_cast<size_t>(size) - payload.size());
            payload.insert(payload.end(), pending_.begin() + static_cast<long>(pendingAt_),
                           pending_.begin() + static_cast<long>(pendingAt_ + take));
            pendingAt_ += take;
            continue;
        }
        const long long left = deadline - nowMs();
        if (fill(left < 0 ? 0 : static_cast<int>(left), verb) != ControlOk) {
            // Composed in a separate buffer because problem_ is both the source here and what fail
            // overwrites. It is then passed through "%s", so a percent sign in the text is not
            // read as a format.
            char why[sizeof problem_ + 64];
            std::snprintf(why, sizeof why, "%s (%llu of %ld bytes came)", problem_,
                          static_cast<unsigned long long>(payload.size()),
                          size);
            fail("%s", why);
            return ControlFailed;
        }
    }
    return ControlOk;
}

int ControlClient::status(std::string& json) {
    std::vector<uint8_t> bytes;
    const int result = requestPayload("STATUS", bytes);
    if (result == ControlOk)
        json.assign(bytes.begin(), bytes.end());
    return result;
}

// saved may be null, and is written only on ControlOk.
int ControlClient::save(bool* saved) {
    std::string answer;
    const int result = request("SAVE", answer);
    if (result != ControlOk)
        return result;
    if (answer != "saved" && answer != "unchanged") {
        fail("SAVE: an answer of neither saved nor unchanged: \"%.100s\"", answer.c_str());
        return ControlFailed;
    }
    if (saved != nullptr)
        *saved = answer == "saved";
    return ControlOk;
}

int ControlClient::backups(std::string& json) {
    std::vector<uint8_t> bytes;
    const int result = requestPayload("BACKUPS", bytes);
    if (result == ControlOk)
        json.assign(bytes.begin(), bytes.end());
    return result;
}

int ControlClient::fetch(const std::string& name, std::vector<uint8_t>& bytes) {
    // A space would add a second word to the request and a line end would break it in two, so such
    // names are refused before anything is sent.
    if (name.empty() || name.find_first_of(" \r\n") != std::string::npos) {
        fail("FETCH: \"%s\" is not a backup's name", name.c_str());
        return ControlFailed;
    }
    return requestPayload("FETCH " + name, bytes);
}

int ControlClient::snapshot(std::vector<uint8_t>& bytes) {
    return requestPayload("SNAPSHOT", bytes);
}

int ControlClient::snapshot(DiskImage& disk) {
    std::vector<uint8_t> bytes;
    const int result = snapshot(bytes);
    if (result != ControlOk)
        return result;
    // By now the payload has been read in full, so a decoding failure leaves the connection in
    // step for the next request.
    if (decodeBlocksImage(disk, bytes.data(), static_cast<long>(bytes.size())) != 0) {
        fail("SNAPSHOT: the %llu bytes are not a disk in the lossless block format",
             static_cast<unsigned long long>(bytes.size()));
        return ControlFailed;
    }
    return ControlOk;
}

int ControlClient::followTrace(const std::function<bool(const std::string&)>& onLine,
                               const std::function<bool()>& keepGoing) {
    std::string answer;
    int result = request("TRACE", answer);
    if (result != ControlOk)
        return result;
    if (answer != "following") {
        fail("TRACE: an answer other than following: \"%.100s\"", answer.c_str());
        return ControlFailed;
    }
    for (;;) {
        // Asked before each line, and on a quiet connection after each TracePollMs wait. An empty
        // function tests false, so without keepGoing only onLine or a failure ends the loop.
        if (keepGoing && !keepGoing())
            return ControlOk;
        std::string line;
        result = readLine(line, TracePollMs, "TRACE");
        // A line that had partly arrived stays in pending_ and is completed in a later round. The
        // timeout has still written to problem_, so its text means something only after a failure.
        if (result == TimedOut)
            continue;
        if (result != ControlOk)
            return ControlFailed;
        // The service's sign of life on a quiet line, read so that it sees this follower reads.
        if (line == "# still following")
            continue;
        if (!onLine(line))
            return ControlOk;
    }
}

int ControlClient::startFrames() {
    std::string answer;
    const int result = request("FRAMES", answer);
    if (result != ControlOk)
        return result;
    if (answer != "frames") {
        fail("FRAMES: an answer other than frames: \"%.100s\"", answer.c_str());
        return ControlFailed;
    }
    return ControlOk;
}

// Returns the number of bytes copied, 0 when none came in time, -1 on failure. It waits only when
// nothing is pending, and may return fewer bytes than size.
int ControlClient::receiveRaw(uint8_t* buffer, int size, int timeoutMs) {
    if (size <= 0)
        return 0;
    if (pendingAt_ == pending_.size()) {
        const int result = fill(timeoutMs, "receiving frames");
        if (result == TimedOut)
            return 0;
        if (result != ControlOk)
            return -1;
    }
    const size_t take = std::min(pending_.size() - pendingAt_, static_cast<size_t>(size));
    std::memcpy(buffer, pending_.data() + pendingAt_, take);
    pendingAt_ += take;
    return static_cast<int>(take);
}

int ControlClient::sendRaw(const uint8_t* data, int length) {
    char error[300] = "";
    // A negative length is stopped before the cast to size_t, which would turn it into an enormous
    // one.
    if (length < 0 ||
        socket_.sendAll(data, static_cast<size_t>(length), SendMs, error, sizeof error) != 0) {
        fail("sending frames: %s", error);
        return -1;
    }
    return 0;
}

// Both directions only forward, so the reason for a failure is found in the client's problem().
int ControlFrameTransport::transmit(const uint8_t* data, int length) {
    return client_.sendRaw(data, length);
}

int ControlFrameTransport::receive(uint8_t* buffer, int size, int timeoutMs) {
    return client_.receiveRaw(buffer, size, timeoutMs);
}
