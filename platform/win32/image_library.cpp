// The image library's optional operations on Windows: found in LIBZORVEX.dll at run time, by ordinal.
#include "../image_library.h"

#include <windows.h>

#include <cstdio>

#include "system_text.h"

namespace {

// describeLastError: the programs never import it, so that a library of only the seven
// operations still starts them; ours exports it as ordinal 35 (without a name, as all its
// operations).
constexpr WORD DescribeLastErrorOrdinal = 35;
using DescribeLastError = int (*)(ZvContext, char*, int);

DescribeLastError findDescribeLastError() {
    // The program imports LIBZORVEX.dll, so it is loaded for as long as the program runs.
    HMODULE library = GetModuleHandleA("LIBZORVEX.dll");
    if (library == nullptr)
        return nullptr;
    return reinterpret_cast<DescribeLastError>(reinterpret_cast<void*>(
        GetProcAddress(library, MAKEINTRESOURCEA(DescribeLastErrorOrdinal))));
}

} // namespace

void describeLibraryFailure(ZvContext context, char* text, size_t size) {
    if (text == nullptr || size == 0)
        return;
    text[0] = '\0';
    // Taken first: the look-up below may set it.
    const DWORD systemError = GetLastError();
    static const DescribeLastError describe = findDescribeLastError();
    const int room = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    if (describe != nullptr && describe(context, text, room) == ZV_OK && text[0] != '\0')
        return;
    text[0] = '\0';
    if (systemError != ERROR_SUCCESS)
        std::snprintf(text, size, "%s (the system's last error; the library gives no reason)",
                      systemText(systemError).c_str());
}
