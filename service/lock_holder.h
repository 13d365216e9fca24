// Who holds an image's lock, as the lock file beside the image tells it: for messages only.
#pragma once

#include <cstddef>
#include <string>

// The lock file holds one line:
//   vestran-emu, process 1234, token posix-5f0c3a9e21d47b86
// The token is the holder's own: at release it removes the file only while
// the file still carries it. Its first part names the system whose process
// ids the line gives, so a Linux program never judges a Windows process id
// (Wine's are not Linux's) and the other way round.
struct LockHolder {
    std::string name;
    long process = 0;
    std::string token;
};

// A new token of this system ("posix", "win32"): the system, a dash, 16 random hex digits.
std::string newLockToken(const char* system);
// The line for holder, without its end of line.
std::string lockHolderLine(const LockHolder& holder);
// Reads a lock file's text (its first line; a line of an older version, without a token,
// too). False when it is no such line.
bool parseLockHolder(const char* text, LockHolder& holder);
// Whether holder's process id is one of system's, so that its life can be checked there.
bool lockHolderOn(const LockHolder& holder, const char* system);
// The refusal: "IMAGE is being served by vestran-emu, process 1234", or "... by another
// program" when holder is null.
void lockHeldText(const char* imagePath, const LockHolder* holder, char* message, size_t size);
