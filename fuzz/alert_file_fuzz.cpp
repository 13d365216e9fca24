// Fuzzes the alert queue's file reader: anything it takes must be a whole alert that writes
// back as itself, and what it hands a hook is one line of printable text.
//
// A file taken must hold each of the six keys once at the start of a line (counted here
// again), and writing the alert read gives a file that reads back to the same alert and host.
// Each value as the hooks get it holds no control byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "keeping/alert_file.h"

namespace {

const char* const Keys[] = {"VESTRAN_UNIT=", "VESTRAN_EVENT=", "VESTRAN_TEXT=",
                            "VESTRAN_TIME=", "VESTRAN_HOST=",  "VESTRAN_SUPPRESSED="};

int linesStartingWith(const std::string& text, const std::string& key) {
    int found = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        if (text.compare(at, key.size(), key) == 0)
            ++found;
        if (text.find('\n', at) == std::string::npos)
            break;
    }
    return found;
}

bool oneLine(const std::string& value) {
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Alert alert;
    std::string host;
    char error[160] = "";
    if (parseAlertFile(text, alert, host, error, sizeof error) != 0) {
        check(error[0] != 0, "refused without a reason");
        return 0;
    }
    for (const char* key : Keys)
        check(linesStartingWith(text, key) == 1, "taken without each key exactly once");
    check(!alert.unit.empty() && alert.hooksRun, "taken with an empty unit, or not for hooks");
    const std::string again = alertFileText(alert, host);
    Alert back;
    std::string backHost;
    check(parseAlertFile(again, back, backHost, error, sizeof error) == 0,
          "the alert read does not write back as a file that reads");
    check(back.unit == alert.unit && back.event == alert.event && back.text == alert.text &&
              back.utcSeconds == alert.utcSeconds && back.suppressed == alert.suppressed &&
              backHost == host,
          "the alert written back reads as another");
    for (const std::string& value : {alert.unit, alert.text, host})
        check(oneLine(alertHookValue(value)), "a hook's value with a control byte in it");
    return 0;
}
