// Text that may not be UTF-8 written as JSON: what counts as UTF-8, the \xNN text, KEY_hex beside.
#include <gtest/gtest.h>

#include <string>

#include "service/json_text.h"

TEST(JsonText, Utf8AndItsTextForm) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {"",                          true,  ""},
        {"press-1.img",               true,  "press-1.img"},
        {"caf\xC3\xA9",               true,  "caf\xC3\xA9"},        // é in UTF-8
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"C:\\x41\\path",             true,  "C:\\x41\\path"},      // backslashes stay as they are
        {std::string("a\0b", 3),      true,  std::string("a\0b", 3)},
        {"caf\xE9.img",               false, "caf\\xE9.img"},       // é in Latin-1
        {"\x80",                      false, "\\x80"},              // a lone continuation byte
        {"\xC3",                      false, "\\xC3"},              // cut short at the end
        {"\xC3(",                     false, "\\xC3("},
        {"\xC0\xAF",                  false, "\\xC0\\xAF"},         // overlong '/'
        {"\xE0\x80\xAF",              false, "\\xE0\\x80\\xAF"},    // overlong, three bytes
        {"\xED\xA0\x80",              false, "\\xED\\xA0\\x80"},    // a surrogate
        {"\xF4\x90\x80\x80",          false, "\\xF4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xF5\x80\x80\x80",          false, "\\xF5\\x80\\x80\\x80"},
        {"\xFF\xC3\xA9",              false, "\\xFF\xC3\xA9"},      // a stray byte, then é
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(validUtf8(c.bytes), c.valid) << c.text;
        EXPECT_EQ(utf8TextForm(c.bytes), c.text);
    }
}

TEST(JsonText, DumpedStringsAreUtf8WithTheirBytesBeside) {
    Json status = Json::object();
    status["name"] = "press1";
    status["image"] = "/srv/caf\xE9.img";
    status["line"] = "up";
    status["alerts"] = Json::array({Json{{"event", "save-failed"}, {"text", "saving \xE9: full"}}});
    status["list"] = Json::array({"ok", "\xFF"});
    EXPECT_EQ(jsonDump(status),
              "{\"name\":\"press1\",\"image\":\"/srv/caf\\\\xE9.img\","
              "\"image_hex\":\"2F7372762F636166E92E696D67\",\"line\":\"up\","
              "\"alerts\":[{\"event\":\"save-failed\",\"text\":\"saving \\\\xE9: full\","
              "\"text_hex\":\"736176696E6720E93A2066756C6C\"}],"
              "\"list\":[\"ok\",\"\\\\xFF\"]}");
    // Read back by the same library, strictly.
    const Json back = jsonParse(jsonDump(status));
    ASSERT_TRUE(back.is_object());
    EXPECT_EQ(back["image"], "/srv/caf\\xE9.img");
    EXPECT_EQ(jsonDump(Json("\xC3")), "\"\\\\xC3\"");
    // The sorted kind the web console keeps gets the same.
    nlohmann::json sorted = {{"problem", "no \xE9"}};
    EXPECT_EQ(jsonDump(sorted), "{\"problem\":\"no \\\\xE9\",\"problem_hex\":\"6E6F20E9\"}");
    EXPECT_TRUE(jsonParse("{\"a\": \"\xE9\"}").is_discarded());
    EXPECT_TRUE(jsonParse("{").is_discarded());
}
