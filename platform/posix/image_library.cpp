// The image library's optional operations on POSIX systems: libzorvex.so is the program's own,
// installed with it, and has them all.
#include "../image_library.h"

void describeLibraryFailure(ZvContext context, char* text, size_t size) {
    if (text == nullptr || size == 0)
        return;
    text[0] = '\0';
    const int room = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    if (describeLastError(context, text, room) != ZV_OK)
        text[0] = '\0';
}
