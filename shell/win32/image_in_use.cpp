// The served image's lock in the dialog program: taken before an image is served, passed on to
// the next, released when nothing is served; a load refused when another program holds it.
#include "image_in_use.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "operator_box.h"
#include "service/image_lock.h"
#include "service/unit.h"
#include "shell.h"

namespace {

constexpr const char* Holder = "VESTRAN_EMU.exe";

ImageLock locks[2];
ImageLock* served = &locks[0]; // the lock of the image served now
ImageLock* taken = &locks[1];  // the lock of the image about to be served
bool sameImage = false;        // the image about to be served is the one served now: its lock stays

// "X.lock (held by WHO)" -> "WHO".
void holderOf(const char* message, char* out, size_t size) {
    const char* at = std::strstr(message, "(held by ");
    if (at == nullptr) {
        std::snprintf(out, size, "another program");
        return;
    }
    at += std::strlen("(held by ");
    size_t n = std::strlen(at);
    if (n > 0 && at[n - 1] == ')')
        --n;
    std::snprintf(out, size, "%.*s", static_cast<int>(n), at);
}

} // namespace

bool lockForServing(const char* path, char* reason, size_t size) {
    taken->release();
    // Taking it again here would be refused by this program's own handle. A held lock is
    // always the one of the image served now, whose path the unit keeps.
    sameImage = served->held() && lstrcmpiA(unit->loadedImagePath, path) == 0;
    if (sameImage)
        return true;
    char message[1024] = {};
    const int result = taken->acquire(path, Holder, message, sizeof message);
    if (result == 1) {
        char who[512];
        holderOf(message, who, sizeof who);
        std::snprintf(reason, size, "%s", who);
        return false;
    }
    // Without a lock (a read-only folder, a share that takes no new file) it is served as ever.
    return true;
}

void lockServed() {
    if (sameImage) {
        sameImage = false;
        return;
    }
    served->release();
    std::swap(served, taken);
}

void lockGivenUp() {
    taken->release();
    sameImage = false;
}

void lockNothingServed() {
    lockGivenUp();
    served->release();
}

void tellImageInUse(const char* path, const char* reason) {
    char text[3 * DropPathSize];
    std::snprintf(text, sizeof text,
                  "%s is not loaded: it is served by %s.\n\nOne image is served by one program "
                  "at a time; two would overwrite each other's changes. Close the other program "
                  "or give it another image, then drop this one again.",
                  path, reason);
    askOperator(text, MB_OK | MB_ICONWARNING);
}
