// The library's file access, on the program's platform layer: regular files only, read without
// blocking on a FIFO, and exports written by the one durable writer.
#include "file_access.h"

#include <cstdio>

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "zorvex.h"

namespace zorvex {

namespace {

// The format needs exactly one %s, which path fills; a reason longer than reasonSize is cut short.
int refused(char* reason, size_t reasonSize, const char* format, const char* path) {
    std::snprintf(reason, reasonSize, format, path);
    return ZV_ERROR_IO;
}

} // namespace

// *size is written only on ZV_OK; the leading :: picks the global FileFacts, not the loaders'
// struct of that name.
int regularFileSize(const char* path, uint64_t* size, char* reason, size_t reasonSize) {
    ::FileFacts facts;
    if (fileFacts(path, facts, reason, reasonSize) != 0)
        return ZV_ERROR_IO;
    if (facts.kind == FileMissing)
        return refused(reason, reasonSize, "%s: no such file", path);
    if (facts.kind != FileRegular)
        return refused(reason, reasonSize, "%s: not a regular file", path);
    *size = static_cast<uint64_t>(facts.size);
    return ZV_OK;
}

int readFileHead(const char* path, uint8_t* buffer, size_t max, size_t* got, char* reason,
                 size_t reasonSize) {
    ReadFile* file = readFileOpen(path, reason, reasonSize);
    if (file == nullptr)
        return ZV_ERROR_IO;
    size_t have = 0;
    // One read may bring fewer bytes than asked, so this repeats until max bytes are in or a read
    // returns 0: a 700-byte file with max 1024 ends with *got = 700.
    while (have < max) {
        const long done = readFileRead(file, buffer + have, max - have, reason, reasonSize);
        if (done < 0) {
            readFileClose(file);
            return ZV_ERROR_IO;
        }
        if (done == 0)
            break;
        have += static_cast<size_t>(done);
    }
    readFileClose(file);
    *got = have;
    return ZV_OK;
}

int readFileOfSize(const char* path, uint8_t* buffer, uint64_t size, char* reason,
                   size_t reasonSize) {
    ReadFile* file = readFileOpen(path, reason, reasonSize);
    if (file == nullptr)
        return ZV_ERROR_IO;
    uint64_t got = 0;
    // Starting at 1 lets a size of 0 skip the loop and still reach the check for an extra byte.
    long done = 1;
    while (got < size && done > 0) {
        done =
            readFileRead(file, buffer + got, static_cast<size_t>(size - got), reason, reasonSize);
        if (done > 0)
            got += static_cast<uint64_t>(done);
    }
    // A file that grew while it was read is not the file that was identified.
    uint8_t extra;
    // Still positive only when all size bytes arrived. If 409600 were expected and the file now
    // has 409601, this read returns 1 and the file is refused below.
    if (done > 0)
        done = readFileRead(file, &extra, 1, reason, reasonSize);
    readFileClose(file);
    // Tested first so that the reader's own reason is not overwritten by the one below.
    if (done < 0)
        return ZV_ERROR_IO;
    if (got != size || done != 0)
        return refused(reason, reasonSize, "reading %s: it changed while it was read", path);
    return ZV_OK;
}

int replaceFile(const char* path, const uint8_t* bytes, size_t size, char* reason,
                size_t reasonSize) {
    const int written = durableWrite(path, bytes, size, DurableWrite(), reason, reasonSize);
    // Every other outcome becomes ZV_ERROR_IO, so that result alone does not prove the old file is
    // still in place.
    return written == DurableDone ? ZV_OK : ZV_ERROR_IO;
}

} // namespace zorvex
