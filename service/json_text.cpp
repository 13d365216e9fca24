// JSON written and read through one library: mending text that is not UTF-8, dumping, parsing.
#include "service/json_text.h"

#include <cstdio>
#include <utility>

namespace {

// The length of the UTF-8 character at i, or 0 when the byte there starts none.
size_t characterAt(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    if (c < 0x80)
        return 1;
    size_t length;
    uint32_t low, code;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, low = 0x80, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, low = 0x800, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, low = 0x10000, code = c & 0x07;
    } else {
        return 0;
    }
    if (i + length > s.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (b(i + k) & 0x3F);
    }
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

template <typename J> void mend(J& value) {
    if (value.is_array()) {
        for (auto& item : value) {
            if (item.is_string())
                item = utf8TextForm(item.template get_ref<const std::string&>());
            else
                mend(item);
        }
        return;
    }
    if (!value.is_object())
        return;
    bool any = false;
    for (auto& member : value.items())
        if (member.value().is_string() &&
            !validUtf8(member.value().template get_ref<const std::string&>()))
            any = true;
    if (!any) {
        for (auto& member : value.items())
            mend(member.value());
        return;
    }
    // Rebuilt so that KEY_hex follows KEY (an ordered object keeps that).
    J rebuilt = J::object();
    for (auto& member : value.items()) {
        J& v = member.value();
        if (v.is_string() && !validUtf8(v.template get_ref<const std::string&>())) {
            const std::string& bytes = v.template get_ref<const std::string&>();
            rebuilt[member.key()] = utf8TextForm(bytes);
            rebuilt[member.key() + "_hex"] =
                hexBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        } else {
            mend(v);
            rebuilt[member.key()] = std::move(v);
        }
    }
    value = std::move(rebuilt);
}

template <typename J> std::string dumped(const J& value, int indent) {
    J copy = value;
    if (copy.is_string())
        copy = utf8TextForm(copy.template get_ref<const std::string&>());
    else
        mend(copy);
    // Every string is UTF-8 by now; the handler only keeps a fault of ours from throwing.
    return copy.dump(indent, ' ', false, J::error_handler_t::replace);
}

} // namespace

bool validUtf8(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = characterAt(bytes, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string utf8TextForm(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = characterAt(bytes, i);
        if (n == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<uint8_t>(bytes[i]));
            out += escaped;
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

std::string hexBytes(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string jsonDump(const Json& value, int indent) {
    return dumped(value, indent);
}

std::string jsonDump(const nlohmann::json& value, int indent) {
    return dumped(value, indent);
}

Json jsonParse(const std::string& text) {
    return Json::parse(text, nullptr, false);
}
