// Files that appear whole or not at all, appends that reach the disk before they return, and the
// renames and removals that go with them. One implementation per platform
// (platform/*/durable_file.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a failure's text: the step, the path and the system's own words
// ("syncing the folder /srv/vestran: Input/output error").
constexpr size_t FileErrorSize = 640;

enum DurableMode {
    // The new file takes the name in one rename; the file it replaces keeps
    // nothing but its owner, group and mode, which the new one takes over.
    DurableReplace = 0,
    // The name is taken only while it is free (a link, not a rename): a file
    // that someone made meanwhile is never replaced.
    DurableCreate = 1,
};

// Called once the new file is written and synced under its temporary name,
// before it takes the final one (the image lock moves to the new file there,
// so that it never lapses). Non-zero stops the write: the temporary file is
// removed and nothing is replaced; the hook puts its reason into error.
typedef int (*DurableBeforeName)(void* context, const char* temporaryPath, char* error,
                                 size_t errorSize);

struct DurableWrite {
    DurableMode mode = DurableReplace;
    DurableBeforeName beforeName = nullptr;
    void* context = nullptr;
};

// The temporary file of a write is named ".NAME.tmp-PID-N" beside NAME (on
// Linux it gets that name only once it is whole, just before it takes NAME).
constexpr const char* DurableTemporaryMark = ".tmp-";

// The process id in a file name that durableWrite gives its temporary files,
// or 0 when the name is not one: so a program can tell the leftovers of a
// writer that was stopped between its write and its rename from the files of
// one still at work.
inline long durableTemporaryWriter(const char* name) {
    if (name == nullptr || name[0] != '.' || name[1] == 0)
        return 0;
    const char* p = nullptr; // just after the last mark, which has a name before it
    for (const char* at = name + 2; *at != 0; ++at) {
        const char* m = DurableTemporaryMark;
        const char* q = at;
        while (*m != 0 && *q == *m)
            ++m, ++q;
        if (*m == 0)
            p = q;
    }
    if (p == nullptr)
        return 0;
    long pid = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits)
        pid = pid * 10 + (*p - '0');
    if (digits == 0 || *p != '-' || p[1] == 0)
        return 0;
    for (++p; *p != 0; ++p)
        if (*p < '0' || *p > '9')
            return 0;
    return pid;
}

// Results of durableWrite.
enum DurableResult {
    DurableDone = 0,
    DurableFailed = -1,   // nothing changed at path; the reason in error
    DurableExists = 1,    // DurableCreate: path exists; nothing written
    DurableUnsynced = -2, // the file has its name, but the folder sync failed: the
                          // name may not survive a power cut (reason in error)
};

// Writes size bytes as the file at path: a temporary file in the same folder,
// written, synced, named (rename, or link for DurableCreate), then the folder
// synced. A symbolic link at path is followed: the file it points to is
// replaced, the link stays.
int durableWrite(const char* path, const uint8_t* bytes, size_t size, const DurableWrite& how,
                 char* error, size_t errorSize);

// Renames from to to (replacing to), then syncs the folder of each. 0, or -1
// with the reason (a failed sync after a rename that happened is also -1).
int durableRename(const char* from, const char* to, char* error, size_t errorSize);
// Removes path and syncs its folder; a path that does not exist counts as done.
int durableRemove(const char* path, char* error, size_t errorSize);

// A file only ever appended to (the write journal): each append is on the
// disk when it returns.
struct AppendFile;
// Opens path for appending, creating it (and syncing its folder) when missing. Null on failure.
AppendFile* appendFileOpen(const char* path, char* error, size_t errorSize);
// Writes all length bytes at the end and syncs them: 0, or -1 (the file may
// then end in a torn record; the caller stops appending to it).
int appendFileWrite(AppendFile* file, const uint8_t* data, size_t length, char* error,
                    size_t errorSize);
// The file's size as this handle last wrote it.
int64_t appendFileSize(const AppendFile* file);
void appendFileClose(AppendFile* file);

// For tests, as SQLite fails its VFS on purpose: counting from now, the Nth
// file-system call these functions make (1 the next one) fails as an I/O error
// would, and every later one succeeds again; 0 turns it off. Calls are
// counted in every case, so a test can first count a run's calls, then fail
// each of them in turn.
void durableFailAt(int call);
int durableCallsMade();
