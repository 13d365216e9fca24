// The image library's own words for its last failure, through the one run-time lookup of its
// optional describeLastError (platform/image_library.h).
#include "library_reason.h"

#include "../platform/image_library.h"

bool libraryReason(ZvContext context, char* text, size_t size) {
    if (text == nullptr || size == 0)
        return false;
    text[0] = '\0';
    describeLibraryFailure(context, text, size);
    return text[0] != '\0';
}
