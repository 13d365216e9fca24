// What the web console takes from a request's body: JSON objects and the program names in them,
// form fields (never from the query string), and the program files of an upload.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// A program name typed in the name form, as 15 NUL-padded bytes; false with why.
bool nameFromText(const std::string& text, uint8_t* name, std::string* why);

// The body as a JSON object; false when it is not one.
bool parseJsonObject(const std::string& body, nlohmann::json* out);
// The program name in text field key of a JSON object; false with why.
bool nameFromField(const nlohmann::json& body, const char* key, uint8_t* name, std::string* why);

// Field key of a form in the body (application/x-www-form-urlencoded or multipart/form-data),
// or "" when there is none. The query string is never read: a token or password there ends up
// in logs and browser history.
std::string formField(const httplib::Request& req, const std::string& key);

// The "file" parts of an upload, each a whole program file (2590 bytes, a name); false with why
// and none.
bool uploadedPrograms(const httplib::Request& req, std::vector<httplib::MultipartFormData>* files,
                      std::string* why);
