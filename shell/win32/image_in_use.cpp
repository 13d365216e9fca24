// The served image's lock in the dialog program: taken before an image is served, passed on to
// the next, released when nothing is served; a load refused when another program holds it.
#include "image_in_use.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "operator_box.h"
#include "service/image_lock.h"
#include "shell.h"

namespace {

constexpr const char* Holder = "VESTRAN_EMU.exe";

ImageLock locks[2];
ImageLock* served = &locks[0]; // the lock of the image served now
ImageLock* taken = &locks[1];  // the lock of the image about to be served
char servedPath[DropPathSize]; // whose lock served holds; empty when none
char takenPath[DropPathSize];
bool sameImage = false; // the image about to be served is the one served now: its lock stays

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
    takenPath[0] = '\0';
    // Taking it again here would be refused by this program's own handle.
    sameImage = servedPath[0] != '\0' && lstrcmpiA(servedPath, path) == 0;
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
    if (result == 0)
        std::snprintf(takenPath, sizeof takenPath, "%s", path);
    return true;
}

void lockServed() {
    if (sameImage) {
        sameImage = false;
        return;
    }
    served->release();
    std::swap(served, taken);
    std::snprintf(servedPath, sizeof servedPath, "%s", takenPath);
    takenPath[0] = '\0';
}

void lockGivenUp() {
    taken->release();
    takenPath[0] = '\0';
    sameImage = false;
}

void lockNothingServed() {
    lockGivenUp();
    served->release();
    servedPath[0] = '\0';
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
