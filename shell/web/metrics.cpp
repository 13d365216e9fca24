// /metrics in the Prometheus text format, from each unit's STATUS.
#include "metrics.h"

#include <cstdio>
#include <ctime>
#include <sstream>

namespace {

// A label value: backslash, quote and newline escaped.
std::string labelValue(const std::string& text) {
    // An unescaped quote would end the label early and make the line unreadable to the scraper. A
    // name such as a"b comes out as a\"b.
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string number(double v) {
    char text[64];
    // Seventeen significant digits carry a double through text unchanged. A counter of 1234567
    // prints in full, where plain %g would round it to 1.23457e+06.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Seconds from a "YYYY-MM-DDTHH:MM:SSZ" time to now; negative when it is not one.
double secondsSince(const std::string& when) {
    struct tm t = {};
    if (sscanf(when.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
               &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return -1;
    // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift the result by the box's time zone.
    const time_t then = timegm(&t);
    // A save time slightly ahead of this clock counts as age 0, because a negative result tells
    // the caller that the text was unreadable.
    const double age = std::difftime(std::time(nullptr), then);
    return age < 0 ? 0 : age;
}

// One metric with its sample lines. The format wants the lines of a metric together under one
// heading, while the values arrive unit by unit, so each family collects its own text until the
// end.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    std::ostringstream samples;
};

// False for a key that is missing or holds something other than a number, such as null; *v is then
// left as it was.
bool numberAt(const nlohmann::json& status, const char* key, double* v) {
    auto it = status.find(key);
    if (it == status.end() || !it->is_number())
        return false;
    *v = it->get<double>();
    return true;
}

} // namespace

// Fills the families in one pass over the units, then prints them one after another.
std::string renderMetrics(const std::vector<UnitView>& units) {
    Family up{"vestran_up", "gauge", "1 when the unit's control socket answered its STATUS", {}};
    Family requests{"vestran_requests_total", "counter",
                    "Requests from the controller, by command and result", {}};
    Family crc{"vestran_crc_errors_total", "counter", "Request frames with a bad CRC", {}};
    Family timeouts{"vestran_timeouts_total", "counter",
                    "Request frames begun and not completed in time", {}};
    Family line{"vestran_line_up", "gauge", "1 when the serial line is open", {}};
    Family lastRequest{"vestran_last_request_age_seconds", "gauge",
                       "Seconds since the controller's last request", {}};
    Family lastSave{"vestran_last_save_age_seconds", "gauge", "Seconds since the last good save",
                    {}};
    Family saves{"vestran_saves_total", "counter", "Saves of the image, by result (ok, failed)", {}};
    Family journal{"vestran_journal_bytes", "gauge", "Size of the image's journal", {}};
    Family unsaved{"vestran_unsaved_changes", "gauge", "Changes made since the last save", {}};
    Family backups{"vestran_backups_kept", "gauge", "Backups of the image kept", {}};
    // This list sets the output order, and a family left out of it would be filled but not
    // printed. It holds pointers because a string stream cannot be copied.
    Family* families[] = {&up,   &requests, &crc,     &timeouts, &line,   &lastRequest,
                          &lastSave, &saves, &journal, &unsaved,  &backups};

    for (const UnitView& u : units) {
        const std::string unit = "unit=\"" + labelValue(u.name) + "\"";
        up.samples << up.name << '{' << unit << "} " << (u.reachable ? 1 : 0) << '\n';
        // A unit that did not answer gets vestran_up 0 and no other sample. Zeros for its counters
        // would look to Prometheus like a restart.
        if (!u.reachable)
            continue;
        const nlohmann::json& s = u.status;
        // Two levels, command and then result: {"A":{"ok":3,"bad":1}} gives two samples, one for
        // each result. Members of another type are passed over.
        auto byCommand = s.find("requests_by_command");
        if (byCommand != s.end() && byCommand->is_object()) {
            for (auto c = byCommand->begin(); c != byCommand->end(); ++c) {
                if (!c->is_object())
                    continue;
                for (auto r = c->begin(); r != c->end(); ++r)
                    if (r->is_number())
                        requests.samples << requests.name << '{' << unit << ",command=\""
                                         << labelValue(c.key()) << "\",result=\""
                                         << labelValue(r.key()) << "\"} "
                                         << number(r->get<double>()) << '\n';
            }
        }
        // Shared by plain() and the save counters below, and read only after numberAt() has
        // returned true.
        double v;
        auto plain = [&](Family& f, const char* key) {
            if (numberAt(s, key, &v))
                f.samples << f.name << '{' << unit << "} " << number(v) << '\n';
        };
        plain(crc, "crc_errors");
        plain(timeouts, "timeouts");
        plain(lastRequest, "last_request_age_s");
        plain(journal, "journal_bytes");
        plain(unsaved, "unsaved_changes");
        plain(backups, "backups_kept");
        // Only the exact text "up" counts as 1 and other text as 0; without a text value there is
        // no sample.
        auto lineIt = s.find("line");
        if (lineIt != s.end() && lineIt->is_string())
            line.samples << line.name << '{' << unit << "} " << (*lineIt == "up" ? 1 : 0) << '\n';
        // The age is worked out anew at each call, so it goes on growing even when the status
        // itself comes from a cache. Before the first readable save time the sample is absent.
        auto saveIt = s.find("last_save");
        if (saveIt != s.end() && saveIt->is_string()) {
            const double age = secondsSince(saveIt->get<std::string>());
            if (age >= 0)
                lastSave.samples << lastSave.name << '{' << unit << "} " << number(age) << '\n';
        }
        if (numberAt(s, "saves_ok", &v))
            saves.samples << saves.name << '{' << unit << ",result=\"ok\"} " << number(v) << '\n';
        if (numberAt(s, "saves_failed", &v))
            saves.samples << saves.name << '{' << unit << ",result=\"failed\"} " << number(v)
                          << '\n';
    }

    // Headings are written even for a family without samples, so an empty unit list still gives 22
    // lines.
    std::ostringstream out;
    for (Family* f : families) {
        out << "# HELP " << f->name << ' ' << f->help << '\n';
        out << "# TYPE " << f->name << ' ' << f->type << '\n';
        out << f->samples.str();
    }
    return out.str();
}
