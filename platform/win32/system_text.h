// The system's words for a Windows error code, as the platform code puts them into its messages.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

// Without the line end and full stop FormatMessage adds; "error N" when the system has no words.
inline std::string systemText(DWORD code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        text[--length] = 0;
    if (length == 0)
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
    return text;
}
