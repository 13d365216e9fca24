// What the portable core needs to know of files and folders: what a path is, reading a file as a
// stream, listing a folder. One implementation per platform (platform/*/file_system.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum FileKind {
    FileMissing = 0,
    FileRegular = 1,
    FileDirectory = 2,
    FileOther = 3, // a FIFO, a device, a socket: never opened as an image
};

struct FileFacts {
    FileKind kind = FileMissing;
    int64_t size = 0;
    // Which file it is, whatever its name: device and inode on POSIX, volume
    // serial number and file ID on Windows.
    uint64_t volume = 0;
    uint64_t fileId = 0;
    uint32_t links = 0; // names the file has (hard links)
    bool writable = false; // the mode bits or attributes allow writing
    uint32_t mode = 0;     // POSIX permission bits; 0 on Windows
};

// Facts of the file path names, following symbolic links. 0, with kind
// FileMissing when nothing has that name; -1 with the reason in error.
int fileFacts(const char* path, FileFacts& out, char* error, size_t errorSize);

// The path with every symbolic link, "." and ".." resolved, made absolute
// (POSIX realpath, Windows GetFinalPathNameByHandle). Empty with the reason
// in error when the file does not exist or cannot be reached.
std::string resolvedPath(const char* path, char* error, size_t errorSize);

// A file read from the start in pieces. Opening refuses anything but a
// regular file before it can block (a FIFO with no writer would). Spelled
// "struct ReadFile" here, since windows.h declares a function ReadFile that
// hides the plain name in any file that includes both.
struct ReadFile;
struct ReadFile* readFileOpen(const char* path, char* error, size_t errorSize);
// Up to size bytes: the count read, 0 at the end, -1 with the reason.
long readFileRead(struct ReadFile* file, uint8_t* buffer, size_t size, char* error,
                  size_t errorSize);
void readFileClose(struct ReadFile* file);
// The size of the open file, or -1 with the reason (path names it).
int64_t readFileSize(struct ReadFile* file, const char* path, char* error, size_t errorSize);
// The whole of a regular file of at most limit bytes (portable, platform/whole_file.cpp). 0; -1 with the reason
// (too large included).
int readWholeFile(const char* path, size_t limit, std::vector<uint8_t>& out, char* error,
                  size_t errorSize);

// The names in folder, without "." and "..". 0, or -1 with the reason.
int listFolder(const char* folder, std::vector<std::string>& names, char* error,
               size_t errorSize);
// Makes folder (mode 0777 less the umask on POSIX) and syncs its parent; one
// that exists counts as made. 0, or -1 with the reason.
int makeFolder(const char* folder, char* error, size_t errorSize);

// Bytes this program may still write on the file system that holds path (a
// file or a folder). 0, or -1 with the reason.
int freeRoom(const char* path, int64_t& bytes, char* error, size_t errorSize);

// The folder part of path ("." when it has none), and its file-name part, as
// this platform separates them.
std::string folderOfPath(const std::string& path);
std::string joinPath(const std::string& folder, const std::string& name);

// Whether the last file call of this thread that failed (here or in durable_file.h) failed for a
// reason that may pass by itself: an I/O error, a full disk, no memory, a file held for a while.
// False for one that stays until somebody changes something: no such file, no permission, a
// read-only file system. Asked at once after the failing call, before any other.
bool lastFileFailureMayPass();

// This process's id, as the durable writer puts it in the names of its temporary files.
long thisProcessId();
// Whether a process of that id runs on this system now.
bool processAlive(long id);
