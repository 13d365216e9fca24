// The line in an image's lock file: written by its holder, read for others' messages.
#include "lock_holder.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {
constexpr const char* ProcessField = ", process ";
constexpr const char* TokenField = ", token ";
} // namespace

std::string newLockToken(const char* system) {
    std::random_device device;
    // random_device may be a fixed sequence on some libraries: the clock keeps two tokens apart.
    std::mt19937_64 mix((static_cast<uint64_t>(device()) << 32) ^ device() ^
                        static_cast<uint64_t>(
                            std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    char text[64];
    // The zero padding keeps the random part at 16 digits even when the number is small, so a
    // "posix" token is 22 characters long.
    std::snprintf(text, sizeof text, "%s-%016llx", system, static_cast<unsigned long long>(mix()));
    return text;
}

std::string lockHolderLine(const LockHolder& holder) {
    char text[256];
    // The token stands last, so a line longer than 255 characters loses the end of its token
    // first.
    std::snprintf(text, sizeof text, "%s%s%ld%s%s", holder.name.c_str(), ProcessField,
                  holder.process, TokenField, holder.token.c_str());
    return text;
}

bool parseLockHolder(const char* text, LockHolder& holder) {
    const std::string line(text, std::strcspn(text, "\r\n"));
    const size_t process = line.find(ProcessField);
    // Position 0 would mean an empty name, which is refused like a missing field.
    if (process == 0 || process == std::string::npos)
        return false;
    // In "vestran-emu, process 1234, token posix-5f" the field starts at 11, so the number is read
    // from 21 and end stops at the comma after 1234.
    const char* number = line.c_str() + process + std::strlen(ProcessField);
    char* end = nullptr;
    const long pid = std::strtol(number, &end, 10);
    if (end == number || pid <= 0)
        return false;
    std::string token;
    // After the digits comes either the end of the line or the token field; "1234x" is refused.
    if (*end != 0) {
        if (std::strncmp(end, TokenField, std::strlen(TokenField)) != 0)
            return false;
        token = end + std::strlen(TokenField);
        if (token.empty())
            return false;
    }
    // The holder is filled only after every check has passed, so a refused line leaves it
    // unchanged.
    holder.name = line.substr(0, process);
    holder.process = pid;
    holder.token = token;
    return true;
}

bool lockHolderOn(const LockHolder& holder, const char* system) {
    // A line without a token comes from an older version of this system's own programs.
    if (holder.token.empty())
        return true;
    const size_t length = std::strlen(system);
    // The dash must follow directly: "posix" matches "posix-5f" but not "posix2-5f". The size is
    // tested before the character at length is read.
    return holder.token.compare(0, length, system) == 0 && holder.token.size() > length &&
           holder.token[length] == '-';
}

void lockHeldText(const char* imagePath, const LockHolder* holder, char* message, size_t size) {
    if (holder != nullptr)
        std::snprintf(message, size, "%s is being served by %s, process %ld", imagePath,
                      holder->name.c_str(), holder->process);
    else
        std::snprintf(message, size, "%s is being served by another program", imagePath);
}
