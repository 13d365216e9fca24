// Durable files for the write journal: appends and replacements that reach the disk before they
// return.
#pragma once

#include <cstddef>
#include <cstdint>

// One implementation per platform. Every function that fails returns a
// negative number and puts the reason (what was done and the system's text)
// into error.
struct JournalFile;

// Opens path for appending, creating it when missing. Null on failure.
JournalFile* journalFileOpen(const char* path, char* error, size_t errorSize);
// Writes all length bytes at the end and flushes them to the disk: 0 or negative.
int journalFileAppend(JournalFile* file, const uint8_t* data, size_t length, char* error,
                      size_t errorSize);
void journalFileClose(JournalFile* file);

// Replaces path as a whole with data: written to path + ".tmp", flushed, renamed
// over path and the rename made durable. path is either old or new after a crash.
int journalFileReplace(const char* path, const uint8_t* data, size_t length, char* error,
                       size_t errorSize);
// Reads the whole file into a new buffer (delete[] it). 0 read; 1 there is no
// such file (data null, length 0); negative on failure.
int journalFileRead(const char* path, uint8_t** data, size_t* length, char* error,
                    size_t errorSize);
// Removes path, durably; no such file counts as done. 0 or negative.
int journalFileRemove(const char* path, char* error, size_t errorSize);
// Renames from to to (replacing it): 0 or negative.
int journalFileRename(const char* from, const char* to, char* error, size_t errorSize);
