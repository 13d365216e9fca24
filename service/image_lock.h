// The lock beside an image ("IMAGE.lock") that a service holds while it serves the image.
#pragma once

#include <cstdint>
#include <string>

// Lives beside the image rather than on it: every save renames a new file
// over the image, and a lock on the old file would go with it. One
// implementation per platform (platform/*/image_lock.cpp).
class ImageLock {
  public:
    ImageLock() = default;
    ~ImageLock() { release(); }
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;

    // 0 held now; 1 held by another process (who, if known, in message);
    // -1 could not be made (the reason in message).
    int acquire(const char* imagePath, const char* holder, char* message, int size);
    void release();
    bool held() const { return handle_ != -1; }

    // Whether another process holds the lock of imagePath now: 1 yes (who,
    // if known, in message), 0 no.
    static int heldByOther(const char* imagePath, char* message, int size);

    static std::string lockPath(const char* imagePath) { return std::string(imagePath) + ".lock"; }

  private:
    intptr_t handle_ = -1;
    std::string path_;
};
