// A folder whose files are handed to others: read without following a link, refused when others
// may write it. Only vestran-emu's control socket reads one: there is no Windows side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum TrustedFolderResult {
    TrustedFolderOk = 0,
    TrustedFolderMissing = 1, // nothing has the name
    TrustedFolderRefused = 2, // a link, no folder, or others may write it (reason told)
    TrustedFolderFailed = 3,  // a system call failed (reason told)
};

// One regular file of the folder.
struct TrustedFile {
    std::string name;
    int64_t size = 0;
};

class TrustedFolder {
  public:
    TrustedFolder() = default;
    ~TrustedFolder();
    TrustedFolder(const TrustedFolder&) = delete;
    TrustedFolder& operator=(const TrustedFolder&) = delete;

    // Opens the folder at path, the last name not followed when it is a link. Refused when it
    // is a symbolic link or no folder, belongs to another user than this process's or root, or
    // its group or others may write it. A TrustedFolderResult; the reason in error.
    int open(const char* path, char* error, size_t errorSize);

    // The regular files in it, each looked at without following a link: links, FIFOs, devices
    // and folders are left out. 0, or -1 with the reason.
    int list(std::vector<TrustedFile>& files, char* error, size_t errorSize) const;

    // The whole of its regular file name, opened without following a link and without waiting
    // (a FIFO put in its place is refused), at most limit bytes. 0, or -1 with the reason.
    int read(const std::string& name, size_t limit, std::vector<uint8_t>& out, char* error,
             size_t errorSize) const;

  private:
    int fd_ = -1;
};
