// Fuzzes the web console's JSON request bodies: the object and the program names in it.
//
// The input is a body as a change request sends it ({"name": ..., "to": ...}). When it is an
// object, each of its "name" and "to" either gives a name of 1 to 15 bytes, which shown as the
// listing shows it reads back to the same bytes, or a reason; the same text given directly
// gives the same answer.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "image/name_form.h"
#include "request_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json body;
    if (!parseJsonObject(text, &body))
        return 0;
    for (const char* key : {"name", "to"}) {
        uint8_t name[15];
        std::string why;
        const bool taken = nameFromField(body, key, name, &why);
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) {
            check(!taken && !why.empty(), "no text, no name");
            continue;
        }
        uint8_t direct[15];
        std::string directWhy;
        check(nameFromText(it->get<std::string>(), direct, &directWhy) == taken && directWhy == why,
              "the field's text decides alone");
        if (!taken) {
            check(!why.empty(), "a refusal says why");
            continue;
        }
        check(std::memcmp(name, direct, sizeof name) == 0, "the same bytes from the same text");
        check(name[0] != 0, "a name is not empty");
        const std::string shown = shownName(name, sizeof name);
        uint8_t again[15];
        std::string againWhy;
        check(nameFromText(shown, again, &againWhy), "the shown form is taken back");
        check(std::memcmp(name, again, sizeof name) == 0, "the shown form gives the same bytes");
    }
    return 0;
}
