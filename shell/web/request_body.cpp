// The web console's reading of request bodies.
#include "request_body.h"

#include <cstring>

#include "client/controller.h"
#include "image/directory.h"
#include "image/name_form.h"

bool nameFromText(const std::string& text, uint8_t* name, std::string* why) {
    // The whole field is cleared first, so the bytes behind a short name are NUL: a 3-byte name
    // leaves 12 zeros after it.
    std::memset(name, 0, ProgramNameLength);
    // Names come back as the listing shows them, a control byte written \xNN: one sent as it is
    // was not taken from a listing.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            *why = "a control byte in a name is written \\xNN";
            return false;
        }
    int length = 0;
    char error[200] = "";
    const int r =
        encodeNameText(text.c_str(), name, ProgramNameLength, &length, error, sizeof error);
    // A name that is too long gets fixed words of its own; the failures below pass on the
    // encoder's text.
    if (r == NameTooLong) {
        *why = "the name is longer than 15 bytes";
        return false;
    }
    if (r != NameEncoded) {
        *why = std::string("the name cannot be written: ") + error;
        return false;
    }
    // An empty text can pass the encoder with length 0. It would give a field of NULs, which
    // uploadedPrograms() refuses as a name too.
    if (length == 0) {
        *why = "the name is empty";
        return false;
    }
    return true;
}

// The last argument turns exceptions off: malformed text gives a discarded value instead of a
// throw. An array or a bare number parses but fails the object test.
bool parseJsonObject(const std::string& body, nlohmann::json* out) {
    *out = nlohmann::json::parse(body, nullptr, false);
    return !out->is_discarded() && out->is_object();
}

bool nameFromField(const nlohmann::json& body, const char* key, uint8_t* name, std::string* why) {
    auto it = body.find(key);
    // A number or null under the key counts as missing, so get<std::string>() below meets only a
    // string and cannot throw on the type.
    if (it == body.end() || !it->is_string()) {
        *why = std::string("no \"") + key + "\" text";
        return false;
    }
    return nameFromText(it->get<std::string>(), name, why);
}

std::string formField(const httplib::Request& req, const std::string& key) {
    if (req.is_multipart_form_data())
        return req.has_file(key) ? req.get_file_value(key).content : std::string();
    const std::string type = req.get_header_value("Content-Type");
    // 33 is the length of the media type, so a header that goes on with "; charset=utf-8" still
    // matches. A missing header reads as "" and does not.
    if (type.compare(0, 33, "application/x-www-form-urlencoded") != 0)
        return "";
    httplib::Params fields;
    httplib::detail::parse_query_text(req.body, fields);
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

bool uploadedPrograms(const httplib::Request& req, std::vector<httplib::MultipartFormData>* files,
                      std::string* why) {
    files->clear();
    why->clear();
    for (const auto& f : req.files)
        if (f.first == "file")
            files->push_back(f.second);
    if (files->empty()) {
        *why = "no program file in the upload";
        return false;
    }
    for (const auto& f : *files) {
        if (f.content.size() != static_cast<size_t>(ProgramFileSize))
            *why =
                "a program file is exactly 2590 bytes; one has " + std::to_string(f.content.size());
        else if (f.content[0] == 0)
            *why = "a program file has an empty name";
        // One bad file refuses the whole upload: the list is emptied, so no caller can write the
        // good ones among them.
        if (!why->empty()) {
            files->clear();
            return false;
        }
    }
    return true;
}
