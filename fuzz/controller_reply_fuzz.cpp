// Fuzzes the controller client's reading of acknowledges and reply frames from a unit.
//
// Input: an operation byte, a mode byte, then bytes. In raw mode the bytes are
// all the unit sends, in pieces of a size the mode picks; whatever the client
// then reports done must come from a reply frame with a good CRC that the
// bytes really hold. In framed mode the unit sends the acknowledge, then the
// bytes as noise (without 0x3C, so no reply header can complete inside it),
// then the right reply to the request the client sent; the client must take
// that reply on its first try. The end of the bytes is a failed line, so no
// test waits for a time-out. Requests are checked with an independent CRC.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/controller.h"
#include "image/disk_image.h"
#include "fuzz_check.h"
#include "support/reference_crc.h"

namespace {
std::vector<uint8_t> replyFrame(uint8_t code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {0xAA, 0x55, 0xAA, 0x55, 0x3C, code};
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", static_cast<int>(payload.size()) + 8);
    f.insert(f.end(), digits, digits + 4);
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t crc = referenceCrc(f.data() + 5, f.size() - 5);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

bool holds(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& piece) {
    return std::search(stream.begin(), stream.end(), piece.begin(), piece.end()) != stream.end();
}

// A listing frame in stream with exactly these entries, closed by any two bytes.
bool holdsListing(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& entries) {
    std::vector<uint8_t> head = replyFrame('d', entries);
    head.resize(head.size() - 2); // without the CRC
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", static_cast<int>(entries.size()) + 10);
    std::memcpy(head.data() + 6, digits, 4);
    for (auto at = stream.begin();
         (at = std::search(at, stream.end(), head.begin(), head.end())) != stream.end(); ++at) {
        const size_t start = static_cast<size_t>(at - stream.begin());
        const size_t end = start + head.size() + 4;
        if (end > stream.size())
            break;
        const uint16_t crc = referenceCrc(stream.data() + start + 5, head.size() - 5 + 2);
        if (stream[end - 2] == (crc & 0xFF) && stream[end - 1] == (crc >> 8))
            return true;
    }
    return false;
}

class FuzzTransport : public ControllerTransport {
  public:
    std::vector<uint8_t> stream; // everything the unit sends
    std::vector<uint8_t> noise;  // framed mode: what comes between acknowledge and reply
    bool framed = false;
    bool refuse = false; // framed mode: a failure reply
    int piece = 1;
    size_t at = 0;
    std::vector<std::vector<uint8_t>> requests; // the data of each request sent
    uint8_t command = 0;

    int transmit(const uint8_t* data, int length) override {
        check(length >= 12 && data[0] == 0xAA && data[1] == 0x55 && data[2] == 0xAA &&
                  data[3] == 0x55 && data[4] == 0x3E,
              "a request without its sync and direction bytes");
        int n = 0;
        for (int i = 6; i < 10; ++i) {
            check(data[i] >= '0' && data[i] <= '9', "a request length that is not digits");
            n = n * 10 + (data[i] - '0');
        }
        check(length == n + 4, "a request whose length field is not its size");
        const uint16_t crc = referenceCrc(data + 5, static_cast<size_t>(length - 7));
        check(data[length - 2] == (crc & 0xFF) && data[length - 1] == (crc >> 8),
              "a request with a bad CRC");
        command = data[5];
        requests.emplace_back(data + 10, data + length - 2);
        if (framed && requests.size() == 1)
            buildReply();
        return 0;
    }

    int receive(uint8_t* buffer, int size, int) override {
        if (at >= stream.size())
            return -1; // the end of the input: the line is gone
        int n = piece < size ? piece : size;
        if (static_cast<size_t>(n) > stream.size() - at)
            n = static_cast<int>(stream.size() - at);
        std::memcpy(buffer, stream.data() + at, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
        return n;
    }

    std::vector<uint8_t> expectedPayload; // framed mode: the reply's payload

  private:
    void buildReply() {
        const std::vector<uint8_t>& request = requests[0];
        std::vector<uint8_t> payload;
        uint8_t code = command;
        if (refuse) {
            code = static_cast<uint8_t>(command | 0x80);
            payload = {static_cast<uint8_t>('1' + noise.size() % 9)};
        } else if (command == 'd') {
            const size_t count = noise.size() % 4;
            for (size_t i = 0; i < count * 50; ++i)
                payload.push_back(static_cast<uint8_t>(i * 7 + 1));
            payload.push_back(0);
            payload.push_back(0);
        } else if (command == 'r') {
            for (int i = 0; i < ProgramFileSize; ++i)
                payload.push_back(static_cast<uint8_t>(i * 13));
        } else if (command == 'l') {
            payload.assign(request.begin(), request.begin() + 15);
            const int length = noise.size() % 2 ? 3840 : 2560;
            for (int i = 0; i < length; ++i)
                payload.push_back(static_cast<uint8_t>(i * 3));
            // A unit's block holds its checksum: the client takes no other.
            sealBlock(payload.data() + 15, length);
        } else if (command == 'k') {
            payload = {0};
        } else {
            // WriteProgram, DeleteProgram, WriteBlock echo the name or designation,
            // RenameProgram both names.
            payload.assign(request.begin(), request.begin() + (command == 'x' ? 30 : 15));
        }
        expectedPayload = payload;
        stream = {0x2B};
        stream.insert(stream.end(), noise.begin(), noise.end());
        const std::vector<uint8_t> reply = replyFrame(code, payload);
        stream.insert(stream.end(), reply.begin(), reply.end());
    }
};

const uint8_t Name[15] = {'F', 'U', 'Z', 'Z', '-', 'N', 'A', 'M', 'E', 0, 0, 0, 0, 0, 0};
const uint8_t Other[15] = {'O', 'T', 'H', 'E', 'R', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int operation = data[0] % 9;
    const uint8_t mode = data[1];
    FuzzTransport t;
    t.framed = (mode & 1) != 0 && operation != 8;
    t.refuse = (mode & 2) != 0;
    static const int pieces[] = {1, 2, 3, 5, 7, 13, 64, 4096};
    t.piece = pieces[(mode >> 2) % 8];
    if (t.framed) {
        for (size_t i = 2; i < size; ++i)
            if (data[i] != 0x3C)
                t.noise.push_back(data[i]);
    } else {
        t.stream.assign(data + 2, data + size);
    }

    Controller c(t);
    c.setRetries(2);
    std::vector<DirectoryEntry> entries;
    static uint8_t program[ProgramFileSize];
    static uint8_t block[3840];
    int length = 0;
    std::vector<uint8_t> returned; // what a done operation hands back, as the reply's payload
    int result = 0;
    switch (operation) {
    case 0:
        result = c.readEntries(entries);
        if (result == ControllerDone) {
            returned.assign(reinterpret_cast<const uint8_t*>(entries.data()),
                            reinterpret_cast<const uint8_t*>(entries.data() + entries.size()));
        }
        break;
    case 1:
        result = c.readProgram(Name, program);
        if (result == ControllerDone)
            returned.assign(program, program + ProgramFileSize);
        break;
    case 2: {
        for (int i = 0; i < ProgramFileSize; ++i)
            program[i] = static_cast<uint8_t>(i < 15 ? Name[i] : i);
        result = c.writeProgram(program);
        break;
    }
    case 3:
        result = c.deleteProgram(Name);
        break;
    case 4:
        result = c.renameProgram(Name, Other);
        break;
    case 5:
        result = c.readBlock(mode % 160, block, &length);
        if (result == ControllerDone) {
            check(length == 2560 || length == 3840, "a block of neither length");
            returned.assign(t.requests.back().begin(), t.requests.back().end());
            returned.insert(returned.end(), block, block + length);
        }
        break;
    case 6: {
        std::memset(block, 0x5A, sizeof block);
        result = c.writeBlock(mode % 160, block, mode & 0x80 ? 3840 : 2560);
        break;
    }
    case 7:
        result = c.repair();
        break;
    default: {
        int last = -1;
        auto progress = [](int n, void* context) {
            int* seen = static_cast<int*>(context);
            check(n == *seen + 1, "Format blocks out of order");
            *seen = n;
        };
        result = c.format(progress, &last);
        if (result == ControllerDone)
            check(last == 159, "Format done before its last block");
        break;
    }
    }
    check(result == ControllerDone || result == ControllerNoAnswer || result == ControllerRefused ||
              result == ControllerBadReply || result == ControllerLinkFailed,
          "an unknown result");

    if (t.framed) {
        if (t.refuse) {
            check(result == ControllerRefused, "a failure reply after noise was not taken");
            check(c.refusal() == t.expectedPayload[0], "the refusal's error byte is wrong");
        } else {
            check(result == ControllerDone, "a good reply after noise was not taken");
            if (!returned.empty() || operation == 0)
                check(operation == 0 ? returned.size() + 2 == t.expectedPayload.size() &&
                                           std::equal(returned.begin(), returned.end(),
                                                      t.expectedPayload.begin())
                                     : returned == t.expectedPayload,
                      "the reply handed back is not the one sent");
        }
        check(t.requests.size() == 1, "a good reply was asked for again");
        return 0;
    }

    // Raw: nothing is done that a good frame in the bytes did not say.
    if (result == ControllerDone && operation != 4 && operation != 8) {
        check(holds(t.stream, {0x2B}), "done without an acknowledge");
        const std::vector<uint8_t>& request = t.requests.back();
        switch (operation) {
        case 0:
            check(holdsListing(t.stream, returned), "a listing that no good frame held");
            break;
        case 1:
        case 5:
            check(holds(t.stream, replyFrame(t.command, returned)), "data that no good frame held");
            break;
        case 7:
            break;
        default:
            check(holds(t.stream,
                        replyFrame(t.command,
                                   std::vector<uint8_t>(request.begin(), request.begin() + 15))),
                  "an echo that no good frame held");
        }
    }
    if (result == ControllerRefused && operation != 4 && operation != 8)
        check(holds(t.stream, replyFrame(static_cast<uint8_t>(t.command | 0x80), {c.refusal()})),
              "a refusal that no good frame held");
    return 0;
}
