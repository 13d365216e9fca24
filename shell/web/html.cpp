// The web console's one HTML-escaping helper.
#include "html.h"

// Copies byte by byte in one pass, so an ampersand it has written is not escaped again: R&D grows
// from 3 bytes to 7.
std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as control
        // bytes below 0x20.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
                out += "\xEF\xBF\xBD";
            else
                out += ch;
        }
    }
    return out;
}
