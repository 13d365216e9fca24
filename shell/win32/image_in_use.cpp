// The served image's lock in the dialog program: taken before an image is served, passed on to
// the next, released when nothing is served; a load refused when another program holds it.
#include "image_in_use.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "operator_box.h"
#include "platform/image_lock.h"
#include "service/unit.h"
#include "shell.h"

namespace {

constexpr const char* Holder = "VESTRAN_EMU.exe";

ImageLock locks[2];
ImageLock* served = &locks[0]; // the lock of the image served now
ImageLock* taken = &locks[1];  // the lock of the image about to be served
bool sameImage = false;        // the image about to be served is the one served now: its lock stays

// The path lockForServing could not lock (one not made yet: a save to a new file), to lock once
// it is served.
char takenPath[MAX_PATH * 4] = "";
// The served image, its lock set aside for its save.
char asidePath[MAX_PATH * 4] = "";

} // namespace

bool lockForServing(const char* path, char* reason, size_t size) {
    taken->release();
    // Taking it again here would be refused by this program's own handle. A held lock is
    // always the one of the image served now, whose path the unit keeps.
    sameImage = served->held() && lstrcmpiA(unit->loadedImagePath, path) == 0;
    if (sameImage)
        return true;
    takenPath[0] = 0;
    char message[1024] = {};
    const int result = taken->acquire(path, Holder, message, sizeof message);
    if (result == 1) {
        std::snprintf(reason, size, "%s", message);
        return false;
    }
    // Without a lock (a file system that takes none) it is served as ever.
    if (result < 0)
        std::snprintf(takenPath, sizeof takenPath, "%s", path);
    return true;
}

void lockServed() {
    if (sameImage) {
        sameImage = false;
        return;
    }
    if (takenPath[0] != 0) {
        // The save has made it since: locked now, though another may have come first.
        char ignored[1024];
        taken->acquire(takenPath, Holder, ignored, sizeof ignored);
        takenPath[0] = 0;
    }
    served->release();
    std::swap(served, taken);
}

void lockGivenUp() {
    taken->release();
    takenPath[0] = 0;
    sameImage = false;
}

void lockNothingServed() {
    lockGivenUp();
    served->release();
}

void lockAsideForSave(const char* path) {
    if (taken->held()) {
        std::snprintf(takenPath, sizeof takenPath, "%s", path);
        taken->release();
    }
    if (served->held() && lstrcmpiA(unit->loadedImagePath, path) == 0) {
        std::snprintf(asidePath, sizeof asidePath, "%s", path);
        served->release();
    }
}

void lockAfterSave() {
    if (asidePath[0] == 0)
        return;
    // Another program may have come first in the moment it was free.
    char ignored[1024];
    served->acquire(asidePath, Holder, ignored, sizeof ignored);
    asidePath[0] = 0;
}

void tellImageInUse(const char* path, const char* reason) {
    char text[4 * DropPathSize];
    std::snprintf(text, sizeof text,
                  "%s is not loaded: %s.\n\nOne image is served by one program "
                  "at a time; two would overwrite each other's changes. Close the other program "
                  "or give it another image, then drop this one again.",
                  fileNamePart(path, nullptr), reason);
    askOperator(text, MB_OK | MB_ICONWARNING);
}
