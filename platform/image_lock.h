// The lock a program holds on an image while it serves or changes it: on the file itself, so that
// every name of the file (a symbolic link, a hard link, "./" forms) meets the same lock.
// One implementation per platform (platform/*/image_lock.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Both platforms lock this one byte, far beyond the end of any image, so the
// lock never stands in the way of reading or writing the file: POSIX takes an
// open-file-description lock (F_OFD_SETLK), Windows LockFileEx. Wine passes a
// Windows program's lock on to the Unix file as a POSIX record lock, which
// conflicts with the open-file-description lock: Linux and Windows programs
// see each other's lock on the same file.
constexpr uint64_t ImageLockOffset = 0x40000000u;

// A lock file beside the image ("IMAGE.lock", of the resolved path) carries
// the holder's name for messages only; it never decides.
constexpr const char* ImageLockInfoSuffix = ".lock";

// A file as the lock sees it, for messages that must tell two files apart.
struct LockedFileFacts {
    bool present = false;
    bool regular = false; // a file, not a folder or anything else
    int64_t size = 0;
    int64_t modifiedUtc = 0; // seconds since 1970
    uint64_t volume = 0;     // device and inode on POSIX, volume serial and file ID on Windows
    uint64_t fileId = 0;
};

class ImageLock {
  public:
    ImageLock() = default;
    ~ImageLock() { release(); }
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;

    // Resolves imagePath to its file and locks that file. holder names this
    // program for others' messages ("vestran-emu"); null writes no lock file
    // (a journal's lock, which the image's lock file names). 0 held now; 1 held by
    // another (who, if known, in message); -1 could not be taken (reason in
    // message). A file that cannot be opened for writing is locked shared: it
    // keeps writers out, and other readers may share it.
    int acquire(const char* imagePath, const char* holder, char* message, size_t size);
    // A save: the new file, written under temporaryPath, is locked before it
    // takes the image's name. 0 or -1 (reason in message; the save then stops).
    int adopt(const char* temporaryPath, char* message, size_t size);
    // As adopt, and for a lock not held yet too (a journal's first file): the
    // new file's lock becomes the lock once it is named.
    int adoptOrTake(const char* temporaryPath, char* message, size_t size);
    // After the rename of an adopted file: named, the lock of the old file
    // goes and the new one is the lock; not named, the new one goes.
    void adopted(bool named);
    void release();
    bool held() const;
    // The image's resolved path, as locked; empty when not held.
    const std::string& resolvedPath() const { return resolved_; }
    // Whether the path locked still names the file locked: 1 yes; 0 another
    // file has the name now, or none (an image replaced by mv, cp
    // --remove-destination or an editor's save); -1 not held, or the locked
    // file's facts cannot be had. held and named, when given, get both files' facts.
    int stillNamed(LockedFileFacts* held = nullptr, LockedFileFacts* named = nullptr) const;

    // Whether another program holds the lock on imagePath's file now: 1 yes
    // (who, if known, in message), 0 no.
    static int heldByOther(const char* imagePath, char* message, size_t size);

    // The durable writer's hook for a save over the locked image (context:
    // the ImageLock): the lock moves to the new file before it takes the
    // name. Nothing to move when the lock is not held. The caller then tells
    // the lock adopted() with the outcome.
    static int adoptBeforeName(void* context, const char* temporaryPath, char* message,
                               size_t size) {
        auto* lock = static_cast<ImageLock*>(context);
        return lock->held() ? lock->adopt(temporaryPath, message, size) : 0;
    }

    // The lock passes from one holder to the other, never lapsing: a program
    // that serves its own image again cannot take a second lock on it.
    void swap(ImageLock& other) {
        std::swap(handle_, other.handle_);
        std::swap(pending_, other.pending_);
        resolved_.swap(other.resolved_);
        info_.swap(other.info_);
        token_.swap(other.token_);
    }

  private:
    intptr_t handle_ = -1;  // the open file that carries the lock
    intptr_t pending_ = -1; // an adopted file not yet named
    std::string resolved_;
    std::string info_;      // the lock file this holder wrote, with its token
    std::string token_;
};
