// The image library's own words for its last failure, through its describeLastError.
#include "library_reason.h"

#include <climits>

bool libraryReason(ZvContext context, char* text, size_t size) {
    if (text == nullptr || size == 0)
        return false;
    text[0] = '\0';
    const int room = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    if (describeLastError(context, text, room) != ZV_OK) {
        text[0] = '\0';
        return false;
    }
    return text[0] != '\0';
}
