// vestran-web's HTTP side: the door (sessions, roles, CSRF, Origin), pages, API and /metrics.
#include "web_server.h"

#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts.h"
#include "assets.h"
#include "client/disk_survey.h"
#include "guarded_server.h"
#include "html.h"
#include "image/name_form.h"
#include "login_limiter.h"
#include "metrics.h"
#include "request_body.h"
#include "service/unit_name.h"
#include "service/image_file.h"
#include "service/json_text.h"
#include "service/unit.h"
#include "sessions.h"
#include "unit_hub.h"

using nlohmann::json;

namespace {

constexpr const char* CookieName = "vestran_session";

// The server that is listening, or null before and after. It is atomic because stopWebServer() may
// be called while runWebServer() is blocked in another thread.
std::atomic<httplib::Server*> running{nullptr};

// UTC, as the Z at the end says. gmtime_r fills a struct of this call's own, so handlers running
// at once do not share a buffer. The text takes 20 characters and its terminator.
std::string nowText() {
    char text[32];
    const time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    return text;
}

// One line per change on stderr (the journal under systemd): who, what, where, how it ended.
void logChange(const std::string& user, const std::string& unit, const std::string& what,
               const std::string& outcome) {
    std::fprintf(stderr, "%s %s on %s: %s: %s\n", nowText().c_str(), user.c_str(), unit.c_str(),
                 what.c_str(), outcome.c_str());
}

std::string shownField(const uint8_t* bytes, int length) {
    return shownName(bytes, length);
}

// The bytes in the one hex form of every _hex key (upper case), as vestran-disk writes them.
std::string hexOf(const uint8_t* bytes, int length) {
    return hexBytes(bytes, static_cast<size_t>(length));
}

// A refusal is worded from the error byte the Controller holds, so c must still be alive: callers
// use this inside the withController() callback. Other failures keep the text in problem, with a
// stock sentence when that is empty.
std::string controllerText(int result, const std::string& problem, const Controller* c) {
    if (result == ControllerRefused && c != nullptr)
        return "the unit refused: " + refusalText(c->refusal());
    return problem.empty() ? "the unit did not answer" : problem;
}

// One request of the unit's on a Controller of its own, attributed to user: its result, the
// unit's error byte when it refused, and the failure in words.
int oneRequest(UnitHub& hub, const std::string& unit, const std::string& user,
               const std::function<int(Controller&)>& request, uint8_t* refusal,
               std::string* problem) {
    // The error byte and the words are taken inside the callback, while the Controller exists.
    // When no connection is made the callback does not run and *refusal keeps what the caller put
    // there, so callers set it to 0 first.
    return hub.withController(
        unit, user,
        [&](Controller& c) {
            const int d = request(c);
            *refusal = c.refusal();
            if (d != ControllerDone)
                *problem = controllerText(d, c.problem(), &c);
            return d;
        },
        problem);
}

// Decides who may come in, and keeps the accounts, sessions and login limits that all handler
// threads share. It holds the settings by reference, so they must outlive it. tls is set once
// before the server listens and steers the cookie, the expected Origin and one of the security
// headers.
class Door {
  public:
    Door(const WebSettings& s) : settings_(s) {}
    const WebSettings& settings_;
    Accounts accounts;
    SessionStore sessions;
    LoginLimiter limiter;
    bool tls = false;

    // Compares only at the start of a pair, so a cookie whose name merely ends in the same word
    // does not match. With "a=1; vestran_session=abc" the compare at 0 fails, the semicolon is
    // found at 3, the space is skipped, and the compare at 5 matches and gives "abc". The first
    // match wins.
    std::string cookieOf(const httplib::Request& req) const {
        const std::string header = req.get_header_value("Cookie");
        const std::string key = std::string(CookieName) + "=";
        size_t at = 0;
        while (at < header.size()) {
            while (at < header.size() && (header[at] == ' ' || header[at] == ';'))
                ++at;
            // When separators run to the end of the header, at equals its size here: compare()
            // accepts that position and simply finds no match.
            if (header.compare(at, key.size(), key) == 0) {
                const size_t end = header.find(';', at);
                return header.substr(at + key.size(),
                                     end == std::string::npos ? std::string::npos
                                                              : end - at - key.size());
            }
            const size_t next = header.find(';', at);
            if (next == std::string::npos)
                break;
            at = next + 1;
        }
        return "";
    }

    // HttpOnly hides the token from scripts and SameSite=Strict keeps the browser from sending it
    // with requests started by other sites. Without an expiry the browser drops it when it closes,
    // while the server counts its own idle limit.
    std::string setCookie(const std::string& token) const {
        std::string c = std::string(CookieName) + "=" + token +
                        "; Path=/; HttpOnly; SameSite=Strict";
        // Only under TLS: over plain HTTP a browser would not send a Secure cookie back, and
        // nobody could stay logged in.
        if (tls)
            c += "; Secure";
        return c;
    }

    // The session of this request, if it has one: every visitor logs in, on the loopback too,
    // since any local user of the box reaches the loopback.
    bool session(const httplib::Request& req, WebSession* out) {
        // find() also renews the session's idle time, so each request that gets this far keeps the
        // login alive.
        return sessions.find(cookieOf(req), out);
    }

    // The Host header names this console: one of --server-name, the address it listens on or
    // the connection came to, or localhost on the loopback. A page whose name a rebinding DNS
    // points at the console sends its own name. 0 when it does, else the status to answer.
    int hostStatus(const httplib::Request& req) const {
        if (!req.has_header("Host"))
            return 400;
        std::string host = req.get_header_value("Host");
        std::string name;
        size_t rest = 0;
        // An IPv6 address has colons of its own, so the port is looked for only after the bracket.
        // For "[::1]:8080" the bracket is at 4, the name becomes "[::1]" with both brackets, and
        // rest is 5, the colon before the port.
        if (!host.empty() && host[0] == '[') {
            rest = host.find(']');
            if (rest == std::string::npos)
                return 400;
            name = host.substr(0, ++rest);
        } else {
            rest = host.find(':');
            if (rest == std::string::npos)
                rest = host.size();
            name = host.substr(0, rest);
        }
        // Only a colon and digits may follow the name: "console:" and "console:80x" are both
        // answered 400. Without this test the text behind the name would go unnoticed.
        if (rest < host.size()) {
            if (host[rest] != ':' || rest + 1 == host.size() ||
                host.find_first_not_of("0123456789", rest + 1) != std::string::npos)
                return 400;
        }
        if (name.empty())
            return 400;
        // Host names do not depend on case, and a final dot only marks a name as complete:
        // "Console.LAN." becomes "console.lan". The entries of serverNames are compared as they
        // stand, so they have to be in that form already.
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.size() > 1 && name.back() == '.')
            name.pop_back();
        // An address from the settings or the socket has no brackets, but an IPv6 one in a Host
        // header does: "::1" is turned into "[::1]" to compare with name.
        auto literal = [](const std::string& address) {
            return address.find(':') != std::string::npos ? "[" + address + "]" : address;
        };
        // A dual-stack listener sees an IPv4 client's connection come to ::ffff:a.b.c.d.
        const std::string local = req.local_addr.compare(0, 7, "::ffff:") == 0 &&
                                          req.local_addr.find('.') != std::string::npos
                                      ? req.local_addr.substr(7)
                                      : req.local_addr;
        // The local address is tried both with and without the mapped prefix, so an IPv4 client of
        // a dual-stack listener may write either form.
        if (name == literal(settings_.host) || name == literal(local) ||
            name == literal(req.local_addr))
            return 0;
        // The loopback names count only for a connection that arrived on the loopback. All three
        // are accepted there whichever was used to connect, so localhost works over IPv4 and IPv6
        // alike.
        if (loopbackHost(local) &&
            (name == "localhost" || name == "127.0.0.1" || name == "[::1]"))
            return 0;
        for (const std::string& n : settings_.serverNames)
            if (name == n)
                return 0;
        // 421 says the request is well formed but meant for another server. The pre-routing
        // handler relies on the difference from 400 to choose its message.
        return 421;
    }

    // The request comes from a page of this server: Origin (when sent) is ours, and a browser
    // does not call it cross-site.
    bool sameOrigin(const httplib::Request& req) const {
        // "none" is a visit the user started, such as a typed address. "same-site" is refused
        // along with "cross-site", since another host under the same domain is not this console.
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none")
            return false;
        // Clients other than browsers often send no Origin, so its absence alone does not refuse.
        // For changes enterChange() still asks for the CSRF token.
        if (!req.has_header("Origin"))
            return true;
        const std::string expected =
            std::string(tls ? "https://" : "http://") + req.get_header_value("Host");
        return req.get_header_value("Origin") == expected;
    }
};

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(jsonDump(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& text) {
    sendJson(res, status, json{{"error", text}});
}

void securityHeaders(httplib::Response& res, bool tls) {
    // Under TLS a browser that has been here once never tries plain HTTP again (a year).
    if (tls)
        res.set_header("Strict-Transport-Security", "max-age=31536000");
    // Scripts and styles load only from this server's own files: an inline script or a style
    // attribute added to a page would be ignored. That is why the pages hand their data to app.js
    // in a meta tag and data- attributes.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                   "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    // Says the same as frame-ancestors above, for browsers that do not know that directive.
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "same-origin");
    // The pages carry the CSRF token and the state of units, so no cache may keep a copy. The
    // handler that calls this applies it to the assets as well.
    res.set_header("Cache-Control", "no-store");
}

// Leaves main, body and html open: each page built on it must end with PageEnd. A null s gives the
// page of a visitor who is not logged in, with no token and no logout form.
std::string pageStart(const std::string& title, const std::string& page, const std::string& unit,
                      const WebSession* s) {
    std::ostringstream o;
    o << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      << "<title>" << escapeHtml(title) << " - vestran-web</title>"
      << "<link rel=\"stylesheet\" href=\"/assets/app.css\">";
    // The token is placed twice: here for the script to send in a header, and below in a hidden
    // field for the logout form, which posts without the script.
    if (s != nullptr)
        o << "<meta name=\"csrf-token\" content=\"" << escapeHtml(s->csrf) << "\">";
    o << "<script src=\"/assets/app.js\" defer></script></head>\n"
      << "<body data-page=\"" << escapeHtml(page) << "\" data-unit=\"" << escapeHtml(unit)
      << "\"><header><a href=\"/\">Virtual VESTRAN units</a>";
    if (s != nullptr) {
        o << "<span class=\"who\">" << escapeHtml(s->user) << " (" << roleName(s->role) << ")";
        o << " <form method=\"post\" action=\"/logout\"><input type=\"hidden\" name=\"csrf\" "
                 "value=\""
              << escapeHtml(s->csrf) << "\"><button>Log out</button></form>";
        o << "</span>";
    }
    o << "</header>\n<main><div id=\"message\" role=\"status\"></div>";
    return o.str();
}

const char* const PageEnd = "</main></body></html>\n";

// Whole units, rounded down, each kept until it reaches two of the next: 119 gives "119 s ago",
// 120 gives "2 min ago", 7199 gives "119 min ago" and 7200 gives "2 h ago". A missing or null age
// gives "-".
std::string ageText(const json& v) {
    if (!v.is_number())
        return "-";
    const long s = v.get<long>();
    if (s < 120)
        return std::to_string(s) + " s ago";
    if (s < 7200)
        return std::to_string(s / 60) + " min ago";
    return std::to_string(s / 3600) + " h ago";
}

// A missing key and a null both read "-", so a unit that leaves a field out still fills its cell.
// A string is returned bare, since dump() would add JSON quotes. Nothing is escaped here; the
// pages do that.
std::string textOf(const json& status, const char* key) {
    auto it = status.find(key);
    if (it == status.end() || it->is_null())
        return "-";
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

// The last request and its age, or "never".
std::string lastRequestText(const json& status) {
    // This also covers a status that is not an object: textOf() then gives "-" and the function
    // returns before value(), which would throw on such a status.
    const std::string request = textOf(status, "last_request");
    if (request == "-")
        return "never";
    return request + " " + ageText(status.value("last_request_age_s", json()));
}

std::string alertsText(const json& status) {
    std::string out;
    auto it = status.find("alerts");
    // No alerts and no list of alerts both give the empty text, which the unit page turns into
    // "none".
    if (it == status.end() || !it->is_array())
        return out;
    for (const json& a : *it) {
        if (!a.is_object())
            continue;
        if (!out.empty())
            out += "; ";
        out += textOf(a, "event") + ": " + textOf(a, "text");
    }
    return out;
}

// name and reachable are set after the STATUS is copied, so they win over keys of the same name in
// it. An unreachable unit starts from an empty object and carries only these and the problem.
json unitJson(const UnitView& u) {
    json j = u.reachable ? u.status : json::object();
    j["name"] = u.name;
    j["reachable"] = u.reachable;
    if (!u.reachable)
        j["problem"] = u.problem;
    return j;
}

json programJson(const PlacedEntry& r) {
    // A negative number means the place is not known and becomes null. 0 stays a number, since
    // block 0 exists: -1 gives null, 0 gives 0.
    auto number = [](int n) { return n < 0 ? json() : json(n); };
    return json{{"name", shownField(r.entry.name, ProgramNameLength)},
                {"name_hex", hexOf(r.entry.name, ProgramNameLength)},
                {"info", shownField(r.entry.programInfo, ProgramInfoLength)},
                {"info_hex", hexOf(r.entry.programInfo, ProgramInfoLength)},
                {"directory_block", number(r.directoryBlock)},
                {"entry", number(r.index)},
                {"data_block", number(r.dataBlock)}};
}

// A program a copy or an upload would replace: the unit's own and the one brought in.
struct Replaced {
    // A copy of the listing's entry, not a pointer to it: the listing is a local of the callback
    // and is gone by the time the 409 is written.
    DirectoryEntry existing;
    std::string name; // the incoming program's
    std::string info; // the incoming program's
    std::string infoHex;
    std::string from; // the unit or the file it comes from
};

// Whether the request lets a write replace a program of the same name: only "replace": true
// (a JSON true, or the form field replace=true). false, with a 400 sent, for anything else
// than true or false.
bool replaceWanted(const json* value, bool* replace, httplib::Response& res) {
    *replace = false;
    // Leaving the wish out means no. The upload route uses this too: it passes a null when the
    // form has no such field.
    if (value == nullptr || value->is_null())
        return true;
    if (value->is_boolean()) {
        *replace = value->get<bool>();
        return true;
    }
    // A form can send only text, so the two words are accepted as strings. 1, "yes" or "True"
    // match none of the cases and end in the 400 below.
    if (value->is_string() && (*value == "true" || *value == "false")) {
        *replace = *value == "true";
        return true;
    }
    sendError(res, 400, "\"replace\" is true or false");
    return false;
}

// The programs of the listing that the incoming ones (name and info at the start of each
// program file) would replace, by the unit's own name rule.
std::vector<Replaced> replacedBy(const std::vector<DirectoryEntry>& entries,
                                 const std::vector<const uint8_t*>& programs,
                                 const std::vector<std::string>& from) {
    std::vector<Replaced> out;
    // from[i] belongs to programs[i], so both lists must be equally long. Each pointer must reach
    // over the name and the info behind it, which are read here without a length check.
    for (size_t i = 0; i < programs.size(); ++i)
        for (const DirectoryEntry& e : entries)
            if (sameName(e.name, programs[i])) {
                const uint8_t* info = programs[i] + ProgramNameLength;
                out.push_back({e, shownField(programs[i], ProgramNameLength),
                               shownField(info, ProgramInfoLength), hexOf(info, ProgramInfoLength),
                               from[i]});
                // One match is enough: an incoming program is reported once, even if the listing
                // held its name twice.
                break;
            }
    return out;
}

// The 409 that asks before replacing: both programs' facts, for the page's question.
void sendReplaceRefused(httplib::Response& res, const std::string& unit,
                        const std::vector<Replaced>& replaced, const std::string& how, json extra) {
    // Both forms of the answer grow in one loop: names for the sentence in error, conflicts for a
    // page that wants the facts. Callers must not have written any program yet, since the sentence
    // says so.
    std::string names;
    json conflicts = json::array();
    for (const Replaced& r : replaced) {
        names += (names.empty() ? "" : ", ") + r.name + " (info " +
                 shownField(r.existing.programInfo, ProgramInfoLength) + ")";
        conflicts.push_back(
            json{{"name", r.name},
                 {"existing", json{{"name", shownField(r.existing.name, ProgramNameLength)},
                                   {"info", shownField(r.existing.programInfo, ProgramInfoLength)},
                                   {"info_hex", hexOf(r.existing.programInfo, ProgramInfoLength)}}},
                 {"incoming", json{{"info", r.info}, {"info_hex", r.infoHex}, {"from", r.from}}}});
    }
    // extra is the caller's start of the answer and has to be an object. These three keys are
    // added to it and replace any of the same name.
    extra["error"] = unit + " already holds " + names + "; nothing written. " + how;
    extra["unit"] = unit;
    extra["conflicts"] = conflicts;
    sendJson(res, 409, extra);
}

// blocks and owned stay empty unless lookAtDisk() was asked for the map. The code that draws the
// map indexes them by block number, so it must run only after such a look has succeeded.
struct DiskLook {
    std::vector<PlacedEntry> programs;
    std::vector<BlockState> blocks;
    std::vector<bool> owned;
};

// The unit's programs and block map through its own requests.
int lookAtDisk(UnitHub& hub, const std::string& unit, const std::string& user, DiskLook& look,
               bool withMap, std::string* problem) {
    const Controller* seen = nullptr;
    const int result = hub.withController(
        unit, user,
        [&](Controller& c) {
            seen = nullptr;
            int r = listPlaced(c, false, look.programs);
            // The survey follows on the same connection, and only when the listing worked: a unit
            // that cannot list its programs is not asked for its blocks as well.
            if (r == ControllerDone && withMap) {
                int failed = 0;
                r = surveyBlocks(c, look.blocks, nullptr, nullptr, nullptr, &failed);
                look.owned = ownedBlocks(look.blocks);
            }
            if (r == ControllerRefused)
                *problem = "the unit refused: " + refusalText(c.refusal());
            // The result tells whether look may be used. After a failure it can be partly filled,
            // so both callers go by the result before they read it.
            return r;
        },
        problem);
    (void)seen;
    return result;
}

// Needs a look made with the map. The 16 columns are those of the unit page: block 35 stands in
// row 2, column 3. long is true when the block is taken to have the larger of the two lengths.
json mapJson(const DiskLook& look) {
    json blocks = json::array();
    for (int n = 0; n < BlockCount; ++n)
        blocks.push_back(json{{"block", n},
                              {"kind", std::string(1, blockKind(look.blocks, look.owned, n))},
                              {"long", guessedLength(look.blocks, n) == LongBlockLength}});
    return json{{"columns", 16},
                {"blocks", blocks},
                {"legend",
                 {{"D", "directory"},
                  {"P", "program data"},
                  {".", "free data"},
                  {"o", "other"},
                  {"X", "bad checksum"}}}};
}

// text as one segment of a URL path: everything but letters, digits and "-_.@" %-encoded.
std::string urlPart(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        // The cast keeps a byte above 0x7F from being widened as a negative number, which would
        // print as FFFFFF and more. Each byte is encoded on its own: a slash becomes %2F, and a
        // two-byte UTF-8 letter becomes two such groups.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (unitNameCharacter(ch)) {
            out += ch;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A name safe to offer as a download's file name, else fallback.
std::string downloadName(const std::string& name, const std::string& fallback) {
    // The name ends up between quotes in a header and then as a file on the user's disk. A quote,
    // slash or control byte therefore gives the fallback, as do a leading dot, an empty name and
    // one of more than 128 characters.
    if (name.empty() || name.size() > 128 || name[0] == '.')
        return fallback;
    for (const char c : name) {
        if (!unitNameCharacter(c))
            return fallback;
    }
    return name;
}

// file is put into the header as it is, so it must have gone through downloadName(), as both
// callers see to.
void sendBytes(httplib::Response& res, const std::vector<uint8_t>& bytes, const std::string& file) {
    res.status = 200;
    res.set_header("Content-Disposition", "attachment; filename=\"" + file + "\"");
    res.set_content(std::string(bytes.begin(), bytes.end()), "application/octet-stream");
}

// An uploaded image loaded through the image library into a disk; false with why. The bytes go
// to a file of this process's own private folder, under a fixed name.
bool loadUploadedImage(const std::string& bytes, Unit& unit, std::string* why) {
    // mkdtemp() writes the chosen letters over the X's, so this has to be an array of its own and
    // not a literal. The folder is open to this user only.
    char folder[] = "/tmp/vestran-web-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        *why = std::string("making a temporary folder: ") + std::strerror(errno);
        return false;
    }
    const std::string path = std::string(folder) + "/upload";
    const std::string scratch = std::string(folder) + "/scratch";
    bool ok = false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // A short write, on a full disk for one, counts as a failure: part of an image must not
        // reach the loader.
        ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
    }
    if (!ok) {
        *why = "keeping the upload: " + std::string(std::strerror(errno));
    } else {
        // loadImage() takes paths, not bytes, which is why the upload goes through a file at all.
        // scratch names a second place in the same folder for it to work with.
        LoadFailure failure;
        if (loadImage(unit, path.c_str(), scratch.c_str(), &failure) < 0) {
            ok = false;
            // The file's name is this process's own; the user knows it as the upload.
            *why = failure.text;
            const size_t at = why->find(path);
            if (at != std::string::npos)
                why->replace(at, path.size(), "the uploaded file");
        }
    }
    // Reached on each path once the folder exists. The files go first because rmdir() removes only
    // an empty folder. Not all of them need exist: unlink() on a missing one fails without harm.
    unlink(path.c_str());
    unlink(scratch.c_str());
    unlink((scratch + ConvertedSuffix).c_str());
    rmdir(folder);
    return ok;
}

// The state behind the routes. The handlers made by install() keep a pointer to this object, so it
// must outlive the server they are registered with; runWebServer() declares it first for that
// reason.
class WebApp {
  public:
    explicit WebApp(const WebSettings& s) : door(s), settings(s) {}
    Door door;
    const WebSettings& settings;
    UnitHub hub;

    // A page or API request's session; false with the answer (login page or 401) made.
    bool enter(const httplib::Request& req, httplib::Response& res, WebSession* s, bool api) {
        if (door.session(req, s))
            return true;
        // A script gets a status and JSON it can read, while a browser opening a page is sent to
        // the form. The 303 makes it fetch /login with GET.
        if (api) {
            sendError(res, 401, "log in first");
        } else {
            res.status = 303;
            res.set_header("Location", "/login");
        }
        return false;
    }

    // A change: a session, our Origin, the session's CSRF token, an operator.
    bool enterChange(const httplib::Request& req, httplib::Response& res, WebSession* s) {
        // The session has to come first, since the CSRF token to compare with is stored in it.
        // Each step sends its own answer, so a caller that gets false just returns.
        if (!enter(req, res, s, true))
            return false;
        if (!door.sameOrigin(req)) {
            sendError(res, 403, "the request comes from another site");
            return false;
        }
        // The header, or a field of the form; never the query string, which logs keep.
        std::string token = req.get_header_value("X-CSRF-Token");
        if (token.empty())
            token = formField(req, "csrf");
        // An empty token is refused as well, since sameSecret() does not match empty texts. A
        // request with neither the header nor the field ends here.
        if (!sameSecret(token, s->csrf)) {
            sendError(res, 403, "the request lacks this session's CSRF token");
            return false;
        }
        // The pages merely leave the buttons out for a viewer; this test is what stops a viewer's
        // request sent by other means.
        if (s->role != Role::Operator) {
            sendError(res, 403, "only an operator changes disks");
            return false;
        }
        return true;
    }

    void install(httplib::Server& server);

    // "Authorization: Basic ..." of any account, for scrapers. A header once found good is
    // remembered (by its hash) for a few minutes, so scrapes do not each cost a password hash.
    bool basicAuth(const httplib::Request& req) {
        const std::string header = req.get_header_value("Authorization");
        if (header.compare(0, 6, "Basic ") != 0)
            return false;
        // The header holds a password in readable form, so the memory of good ones is keyed by a
        // hash of it and not by the header itself.
        unsigned char digest[crypto_generichash_BYTES];
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(header.data()), header.size(),
                           nullptr, 0);
        const std::string key(reinterpret_cast<const char*>(digest), sizeof digest);
        const auto now = std::chrono::steady_clock::now();
        {
            // The lock covers only the lookup. Held further, it would make all scrapers wait while
            // one password is being checked.
            std::lock_guard<std::mutex> lock(basicMutex_);
            auto it = basicGood_.find(key);
            // A hit goes past both the limiter and the accounts. An entry older than five minutes
            // falls through to the full check, which then renews it.
            if (it != basicGood_.end() && now - it->second < std::chrono::minutes(5))
                return true;
        }
        const std::string coded = header.substr(6);
        // Base64 turns four characters into at most three bytes, so a buffer as long as the coded
        // text is enough. It is cut to the real length after decoding.
        std::string decoded(coded.size(), '\0');
        size_t decodedLength = 0;
        // With no end pointer given, libsodium fails unless the whole text was decoded, so stray
        // characters behind the credentials refuse the header.
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(&decoded[0]), decoded.size(),
                              coded.c_str(), coded.size(), nullptr, &decodedLength, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0)
            return false;
        decoded.resize(decodedLength);
        // The first colon ends the user name, so a password may hold colons: "u:a:b" is user "u"
        // with password "a:b".
        const size_t colon = decoded.find(':');
        if (colon == std::string::npos)
            return false;
        const std::string user = decoded.substr(0, colon);
        // Asked before the accounts, so an address or user that is held back costs no password
        // hash.
        if (!door.limiter.allowed(req.remote_addr, user))
            return false;
        Account account;
        // A malformed name fails without reaching the accounts, but it still counts as a failed
        // login.
        if (!validUserName(user) || !door.accounts.check(user, decoded.substr(colon + 1), &account)) {
            door.limiter.failed(req.remote_addr, user);
            return false;
        }
        door.limiter.succeeded(req.remote_addr, user);
        std::lock_guard<std::mutex> lock(basicMutex_);
        // A plain bound instead of expiry by age: once there are 65 entries the next good header
        // empties the map. The price is one full check more for each scraper still in use.
        if (basicGood_.size() > 64)
            basicGood_.clear();
        basicGood_[key] = now;
        return true;
    }
    std::mutex basicMutex_;
    // Hash of the header to the time of its last full check. A hit does not move that time, so
    // even a header in constant use is checked again after five minutes.
    std::map<std::string, std::chrono::steady_clock::time_point> basicGood_;

    void unitsPage(const httplib::Request&, httplib::Response&);
    void unitPage(const httplib::Request&, httplib::Response&);
    void loginPage(httplib::Response& res, const std::string& error, int status);
};

// Serves the first visit as well as each refusal, so the caller picks the status: 200 with no
// error, or 401, 403 or 429 with its text. The visitor has no session yet, so the form carries no
// CSRF token.
void WebApp::loginPage(httplib::Response& res, const std::string& error, int status) {
    std::ostringstream o;
    o << pageStart("Log in", "login", "", nullptr)
      << "<section class=\"login\"><h1>Log in</h1>";
    if (!error.empty())
        o << "<p class=\"alert\">" << escapeHtml(error) << "</p>";
    o << "<form method=\"post\" action=\"/login\"><label for=\"user\">User</label>"
      << "<input id=\"user\" name=\"user\" autocomplete=\"username\" required>"
      << "<label for=\"password\">Password</label><input id=\"password\" name=\"password\" "
         "type=\"password\" autocomplete=\"current-password\" required>"
      << "<p><input type=\"submit\" value=\"Log in\"></p></form></section>" << PageEnd;
    res.status = status;
    res.set_content(o.str(), "text/html; charset=utf-8");
}

void WebApp::unitsPage(const httplib::Request& req, httplib::Response& res) {
    WebSession s;
    if (!enter(req, res, &s, false))
        return;
    const std::vector<UnitView> units = hub.units();
    std::ostringstream o;
    o << pageStart("Units", "units", "", &s) << "<h1>Units on this box</h1><section class=\"scroll\">"
      << "<table class=\"cards\"><thead><tr><th>Unit</th><th>Device</th><th>Line</th><th class=\"hide-narrow\">"
         "Image</th><th>Last request</th><th class=\"hide-narrow\">Last save</th><th>Unsaved</th>"
         "<th>Alerts</th></tr></thead><tbody id=\"units\">";
    for (const UnitView& u : units) {
        o << "<tr><td><a href=\"/units/" << escapeHtml(u.name) << "\">" << escapeHtml(u.name)
          << "</a></td>";
        // The one cell spans the seven columns left beside the name. None of the others could be
        // filled, since an unreachable unit has no STATUS.
        if (!u.reachable) {
            o << "<td colspan=\"7\" class=\"down\">not answering: " << escapeHtml(u.problem)
              << "</td></tr>";
            continue;
        }
        const json& st = u.status;
        // Only the exact word "up" gets the good style; anything else, a missing field's "-"
        // included, is styled as down.
        const std::string line = textOf(st, "line");
        o << "<td data-label=\"Device\">" << escapeHtml(textOf(st, "device"))
          << "</td><td data-label=\"Line\" class=\"" << (line == "up" ? "up" : "down") << "\">"
          << escapeHtml(line) << "</td><td data-label=\"Image\" class=\"hide-narrow path\">"
          << escapeHtml(textOf(st, "image")) << "</td><td data-label=\"Last request\">"
          << escapeHtml(lastRequestText(st)) << "</td><td data-label=\"Last save\" "
          << "class=\"hide-narrow\">" << escapeHtml(textOf(st, "last_save"))
          << "</td><td data-label=\"Unsaved\">" << escapeHtml(textOf(st, "unsaved_changes"))
          << "</td><td class=\"alert\">"
          << escapeHtml(alertsText(st)) << "</td></tr>";
    }
    o << "</tbody></table>";
    if (units.empty())
        o << "<p class=\"muted\">No unit's control socket was found.</p>";
    o << "</section>" << PageEnd;
    // No status is set here: httplib answers 200 when a handler leaves it alone.
    res.set_content(o.str(), "text/html; charset=utf-8");
}

void WebApp::unitPage(const httplib::Request& req, httplib::Response& res) {
    WebSession s;
    if (!enter(req, res, &s, false))
        return;
    // The text from the URL is used only to look the unit up. From there on the page uses u.name,
    // the name the hub found.
    const std::string name = req.matches[1];
    UnitView u;
    if (!hub.unit(name, &u)) {
        res.status = 404;
        res.set_content(pageStart("No such unit", "none", "", &s) + "<h1>No such unit</h1>" +
                            PageEnd,
                        "text/html; charset=utf-8");
        return;
    }
    // Decides only which controls are drawn. The routes behind them ask for the role again in
    // enterChange().
    const bool operatorRole = s.role == Role::Operator;
    std::ostringstream o;
    o << pageStart(u.name, "unit", u.name, &s) << "<h1>Unit " << escapeHtml(u.name) << "</h1>";
    // Stops here because the rest needs either the STATUS or a disk request, and neither can be
    // had from a unit that does not answer.
    if (!u.reachable) {
        o << "<section><p class=\"down\">Not answering: " << escapeHtml(u.problem)
          << "</p></section>" << PageEnd;
        res.set_content(o.str(), "text/html; charset=utf-8");
        return;
    }
    const json& st = u.status;
    const std::string line = textOf(st, "line");
    o << "<section class=\"facts\">"
      << "<div><span>Device</span><b data-field=\"device\">" << escapeHtml(textOf(st, "device"))
      << "</b></div><div><span>Line</span><b data-field=\"line\" class=\""
      << (line == "up" ? "up" : "down") << "\">" << escapeHtml(line) << "</b></div>"
      << "<div class=\"wide\"><span>Image</span><b data-field=\"image\">"
      << escapeHtml(textOf(st, "image")) << "</b></div><div><span>Last request</span><b "
      << "data-field=\"last_request\">" << escapeHtml(lastRequestText(st)) << "</b></div>"
      << "<div><span>Last save</span><b data-field=\"last_save\">"
      << escapeHtml(textOf(st, "last_save")) << "</b></div><div><span>Unsaved changes</span><b "
      << "data-field=\"unsaved_changes\">" << escapeHtml(textOf(st, "unsaved_changes"))
      << "</b></div><div><span>Alerts</span>";
    const std::string alerts = alertsText(st);
    o << "<b class=\"" << (alerts.empty() ? "muted" : "alert") << "\" data-field=\"alerts\">"
      << escapeHtml(alerts.empty() ? std::string("none") : alerts) << "</b></div></section>";

    DiskLook look;
    std::string problem;
    // A failed look does not fail the page: the programs give way to the problem's text and the
    // block map is left out, while the facts, the trace and the backups are still shown.
    const int looked = lookAtDisk(hub, u.name, s.user, look, true, &problem);
    o << "<h2>Programs</h2><section>";
    if (looked != ControllerDone) {
        o << "<p class=\"alert\">" << escapeHtml(problem) << "</p>";
    } else {
        std::vector<UnitView> others;
        // The targets for a copy: each other unit that answers. When there is none, the choice is
        // left out rather than drawn empty.
        for (const UnitView& v : hub.units())
            if (v.name != u.name && v.reachable)
                others.push_back(v);
        if (operatorRole && !others.empty()) {
            o << "<form class=\"row\"><label for=\"copy-to\">Copy to unit</label>"
                 "<select id=\"copy-to\">";
            for (const UnitView& v : others)
                o << "<option value=\"" << escapeHtml(v.name) << "\">" << escapeHtml(v.name)
                  << "</option>";
            o << "</select></form>";
        }
        o << "<div class=\"scroll\"><table id=\"programs\" class=\"cards\"><thead><tr><th>Name</th><th>Info</th>"
             "<th>Dir block</th><th>Entry</th><th>Data block</th>";
        if (operatorRole)
            o << "<th></th>";
        o << "</tr></thead><tbody>";
        for (const PlacedEntry& r : look.programs) {
            const std::string shown = shownField(r.entry.name, ProgramNameLength);
            // As in the JSON, a negative number is an unknown place, shown here as a dash.
            auto number = [](int n) { return n < 0 ? std::string("-") : std::to_string(n); };
            o << "<tr><td class=\"name\">" << escapeHtml(shown) << "</td><td class=\"name\">"
              << escapeHtml(shownField(r.entry.programInfo, ProgramInfoLength))
              << "</td><td data-label=\"Dir block\">" << number(r.directoryBlock)
              << "</td><td data-label=\"Entry\">" << number(r.index)
              << "</td><td data-label=\"Data block\">" << number(r.dataBlock) << "</td>";
            if (operatorRole) {
                o << "<td class=\"actions\">";
                // data-name carries the shown form of the name, control bytes as \xNN. That is the
                // form nameFromText() reads, so a name taken from the button comes back to the
                // same bytes.
                for (const char* action : {"rename", "copy", "delete"})
                    o << "<button data-action=\"" << action << "\" data-name=\""
                      << escapeHtml(shown) << "\""
                      << (std::strcmp(action, "delete") == 0 ? " class=\"danger\"" : "") << ">"
                      << action << "</button> ";
                o << "</td>";
            }
            o << "</tr>";
        }
        o << "</tbody></table></div><p class=\"muted\">" << look.programs.size()
          << " program(s)</p>";
    }
    // Outside the branch above, so the form is there even when the programs could not be listed.
    if (operatorRole)
        o << "<form id=\"upload\" class=\"row\"><label for=\"files\">Upload program file(s)</label>"
             "<input id=\"files\" type=\"file\" name=\"file\" multiple required>"
             "<input type=\"submit\" value=\"Upload\"></form>";
    o << "</section>";

    if (looked == ControllerDone) {
        // The empty span is the corner over the row numbers. With it a row has 17 cells, one label
        // and 16 blocks, and the header lines up with the rows.
        o << "<h2>Block map</h2><section><div class=\"map\" id=\"map\"><span></span>";
        for (int c = 0; c < 16; ++c)
            o << "<span class=\"h\">" << c << "</span>";
        for (int n = 0; n < BlockCount; ++n) {
            // A label at the start of each row gives the number of its first block: 0, 16, 32 and
            // so on.
            if (n % 16 == 0)
                o << "<span class=\"h\">" << n << "</span>";
            const char kind = blockKind(look.blocks, look.owned, n);
            const bool isLong = guessedLength(look.blocks, n) == LongBlockLength;
            // A dot in a class name would have to be escaped in the style sheet, so a free block
            // gets k-f. The other kinds use their own letter.
            o << "<span class=\"b k-" << (kind == '.' ? 'f' : kind) << (isLong ? " long" : "")
              << "\" title=\"block " << n << (isLong ? ", 3840 bytes" : ", 2560 bytes") << "\">"
              << escapeHtml(std::string(1, kind)) << "</span>";
        }
        o << "</div><p class=\"legend\">D directory, P program data, . free data, o other, X bad "
             "checksum; underlined: a 3840-byte block (else 2560)</p></section>";
    }

    o << "<h2>Last requests</h2><section><pre class=\"trace\" id=\"trace\"></pre></section>";

    o << "<h2>Backups</h2><section><p><a id=\"image-download\" href=\"/api/v1/units/"
      << escapeHtml(u.name) << "/image\">Download the disk image (" << escapeHtml(u.name)
      << ".zvb)</a></p><div class=\"scroll\"><table id=\"backups\"><thead><tr><th>Backup</th>"
         "<th>Size</th><th>Time</th></tr></thead><tbody>";
    // The array is missing when the unit gave no backups; the table then keeps its heading and has
    // no rows.
    if (u.backups.is_array())
        for (const json& b : u.backups) {
            if (!b.is_object())
                continue;
            // The name is encoded twice for the link, first for the URL and then for the HTML, but
            // only once as the link's text: "a b" links to a%20b and still reads "a b".
            const std::string bn = textOf(b, "name");
            o << "<tr><td><a href=\"/api/v1/units/" << escapeHtml(u.name) << "/backups/"
              << escapeHtml(urlPart(bn)) << "\">" << escapeHtml(bn)
              << "</a></td><td>" << escapeHtml(textOf(b, "size")) << "</td><td>"
              << escapeHtml(textOf(b, "time")) << "</td></tr>";
        }
    o << "</tbody></table></div></section>";
    if (operatorRole)
        o << "<h2>Restore an image</h2><section><form id=\"restore\" class=\"row\">"
             "<label for=\"image\">Image file</label><input id=\"image\" type=\"file\" "
             "name=\"image\" required><input type=\"submit\" class=\"danger\" value=\"Restore to "
          << escapeHtml(u.name) << "\"></form></section>";
    o << PageEnd;
    res.set_content(o.str(), "text/html; charset=utf-8");
}

// Registers the hooks that run around each request and then the routes. A pattern has to match the
// whole path and a group stops at a slash, so the route of a single unit does not swallow the
// longer paths below it. The handlers run later, on the server's threads.
void WebApp::install(httplib::Server& server) {
    // httplib itself refuses a longer body with 413 before a handler sees it; the error handler at
    // the end supplies the text.
    server.set_payload_max_length(settings.maxUpload);
    server.set_post_routing_handler(
        [this](const httplib::Request&, httplib::Response& res) { securityHeaders(res, door.tls); });
    // The Host check comes before all routes, so it holds for the login page, the assets and
    // /metrics too. Unhandled lets the routing go on, while Handled ends the request with the
    // answer made here.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const int status = door.hostStatus(req);
        if (status == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        sendError(res, status,
                  status == 421 ? "this console is not known as " + req.get_header_value("Host") +
                                      " (vestran-web --server-name NAME adds a name)"
                                : std::string("the request's Host header is missing or malformed"));
        return httplib::Server::HandlerResponse::Handled;
    });

    // Open without a session, because the login page needs both files. A 404 is left without a
    // body here, and the error handler fills it in.
    server.Get("/assets/(app\\.css|app\\.js)", [](const httplib::Request& req, httplib::Response& res) {
        const Asset* a = findAsset(req.path.c_str());
        if (a == nullptr) {
            res.status = 404;
            return;
        }
        res.set_content(a->body, a->type);
    });

    // Browsers ask for it on every page; there is none.
    server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    server.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        // Someone already logged in is sent on to the units instead of being shown the form again.
        if (door.session(req, &s)) {
            res.status = 303;
            res.set_header("Location", "/");
            return;
        }
        loginPage(res, "", 200);
    });
    server.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
        // There is no session yet and so no CSRF token to ask for; the Origin check alone keeps
        // another site's page from posting this form.
        if (!door.sameOrigin(req)) {
            loginPage(res, "The login form must come from this server.", 403);
            return;
        }
        const std::string user = formField(req, "user");
        const std::string password = formField(req, "password");
        // Comes before the password check, so an attempt that is held back costs no hash and says
        // nothing about whether the password was right.
        if (!door.limiter.allowed(req.remote_addr, user)) {
            // Refusals are free and a flood of them would fill the log: every 64th is told.
            static std::atomic<unsigned long> refusals{0};
            // The old count is tested, so refusals 1, 65, 129 and so on are told. The name is
            // printed only when it is a valid one, since it comes from the request and could
            // otherwise put line breaks into the log.
            if (refusals++ % 64 == 0)
                std::fprintf(stderr, "%s login refused for %s from %s: too many logins (%lu so far)\n",
                             nowText().c_str(), validUserName(user) ? user.c_str() : "(bad name)",
                             req.remote_addr.c_str(), refusals.load());
            res.set_header("Retry-After", "60");
            loginPage(res, "Too many logins: wait a minute.", 429);
            return;
        }
        Account account;
        // An unknown user and a wrong password get the same answer, so the form does not tell
        // which names exist.
        if (!validUserName(user) || !door.accounts.check(user, password, &account)) {
            door.limiter.failed(req.remote_addr, user);
            loginPage(res, "Wrong user or password.", 401);
            return;
        }
        door.limiter.succeeded(req.remote_addr, user);
        std::fprintf(stderr, "%s %s logged in from %s\n", nowText().c_str(), user.c_str(),
                     req.remote_addr.c_str());
        // The session takes the name and role from the account that was checked, not from the
        // form. The role is stored in the session and stays as it was at login until the session
        // ends.
        res.set_header("Set-Cookie", door.setCookie(door.sessions.open(account.name, account.role)));
        // After a 303 the browser fetches the page with GET, so reloading it does not send the
        // password a second time.
        res.status = 303;
        res.set_header("Location", "/");
    });
    server.Post("/logout", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enter(req, res, &s, true))
            return;
        // Repeats two of the tests of enterChange() instead of calling it, because that would also
        // ask for an operator and a viewer must be able to log out.
        if (!door.sameOrigin(req) || !sameSecret(formField(req, "csrf"), s.csrf)) {
            sendError(res, 403, "the request lacks this session's CSRF token");
            return;
        }
        // The session ends on the server first, so a copy of the cookie kept elsewhere is worth
        // nothing afterwards. The browser's own is replaced through setCookie(), which gives it
        // the same name and path, and expires at once.
        door.sessions.close(door.cookieOf(req));
        res.set_header("Set-Cookie", door.setCookie("gone") + "; Max-Age=0");
        res.status = 303;
        res.set_header("Location", "/login");
    });

    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) { unitsPage(req, res); });
    server.Get("/units/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
        unitPage(req, res);
    });

    server.Get("/api/v1/session", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enter(req, res, &s, true))
            return;
        // Hands out the CSRF token, so a client without the pages can make changes: it logs in,
        // reads the token here and sends it in X-CSRF-Token.
        sendJson(res, 200, json{{"user", s.user}, {"role", roleName(s.role)}, {"csrf", s.csrf}});
    });
    server.Get("/api/v1/units", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enter(req, res, &s, true))
            return;
        json all = json::array();
        for (const UnitView& u : hub.units())
            all.push_back(unitJson(u));
        sendJson(res, 200, all);
    });
    server.Get("/api/v1/units/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enter(req, res, &s, true))
            return;
        UnitView u;
        if (!hub.unit(req.matches[1], &u))
            return sendError(res, 404, "no such unit");
        sendJson(res, 200, unitJson(u));
    });
    // Builds the handler for both disk routes. withMap is copied into the inner function, since
    // the outer one has long returned when a request comes. It decides both what the unit is asked
    // for and which JSON is sent.
    auto diskRoute = [this](bool withMap) {
        return [this, withMap](const httplib::Request& req, httplib::Response& res) {
            WebSession s;
            if (!enter(req, res, &s, true))
                return;
            UnitView u;
            if (!hub.unit(req.matches[1], &u))
                return sendError(res, 404, "no such unit");
            DiskLook look;
            std::string problem;
            const int r = lookAtDisk(hub, u.name, s.user, look, withMap, &problem);
            // 502 says that the unit behind the console failed. 404 is kept for a unit name that
            // is not known.
            if (r != ControllerDone)
                return sendError(res, 502, problem);
            if (withMap)
                return sendJson(res, 200, mapJson(look));
            json list = json::array();
            for (const PlacedEntry& p : look.programs)
                list.push_back(programJson(p));
            sendJson(res, 200, list);
        };
    };
    server.Get("/api/v1/units/([^/]+)/programs", diskRoute(false));
    server.Get("/api/v1/units/([^/]+)/map", diskRoute(true));
    server.Get("/api/v1/units/([^/]+)/trace", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enter(req, res, &s, true))
            return;
        UnitView u;
        if (!hub.unit(req.matches[1], &u))
            return sendError(res, 404, "no such unit");
        // Without the parameter, or with text that is not a number, after is 0, which asks for all
        // the lines still kept. The client sends next back as after to get only what is new.
        unsigned long long after = 0, next = 0;
        if (req.has_param("after"))
            after = std::strtoull(req.get_param_value("after").c_str(), nullptr, 10);
        const std::vector<std::string> lines = hub.trace(u.name, after, &next);
        sendJson(res, 200, json{{"next", next}, {"lines", lines}});
    });
    server.Get("/api/v1/units/([^/]+)/backups", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enter(req, res, &s, true))
            return;
        UnitView u;
        if (!hub.unit(req.matches[1], &u))
            return sendError(res, 404, "no such unit");
        // A unit without backups and one that did not answer both give an empty array, so a client
        // can loop over the result without a test.
        sendJson(res, 200, u.backups.is_array() ? u.backups : json::array());
    });
    server.Get("/api/v1/units/([^/]+)/backups/([^/]+)",
               [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enter(req, res, &s, true))
            return;
        // The unit's name goes straight to withClient() with no lookup first; an unknown one comes
        // back as a failure whose text says so.
        const std::string name = req.matches[1], backup = req.matches[2];
        std::vector<uint8_t> bytes;
        std::string problem;
        // The whole backup is in memory before anything is sent, so a failure halfway can still be
        // answered with an error instead of a cut file.
        const int r = hub.withClient(
            name, [&](ControlClient& c) { return c.fetch(backup, bytes); }, &problem);
        // The status is read from the words of the failure: "not-found" anywhere, or "no unit" at
        // the very start, gives 404 and the rest 502. Changing those words where they are made
        // changes the status here.
        if (r != ControlOk)
            return sendError(res, problem.find("not-found") != std::string::npos ||
                                          problem.rfind("no unit", 0) == 0
                                      ? 404
                                      : 502,
                             problem);
        sendBytes(res, bytes, downloadName(backup, "backup.bin"));
    });
    server.Get("/api/v1/units/([^/]+)/image", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enter(req, res, &s, true))
            return;
        const std::string name = req.matches[1];
        std::vector<uint8_t> bytes;
        std::string problem;
        const int r = hub.withClient(
            name, [&](ControlClient& c) { return c.snapshot(bytes); }, &problem);
        if (r != ControlOk)
            return sendError(res, problem.rfind("no unit", 0) == 0 ? 404 : 502, problem);
        // The ending is added before the check, so the 128 characters include it. When the name
        // does not pass, the download is called unit.zvb.
        sendBytes(res, bytes, downloadName(name + ".zvb", "unit.zvb"));
    });

    // Changes. Each goes through the unit's own request handlers over FRAMES.
    server.Post("/api/v1/units/([^/]+)/programs", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enterChange(req, res, &s))
            return;
        UnitView u;
        if (!hub.unit(req.matches[1], &u))
            return sendError(res, 404, "no such unit");
        std::vector<httplib::MultipartFormData> files;
        std::string why;
        if (!uploadedPrograms(req, &files, &why))
            return sendError(res, 400, why);
        // These pointers lead into the contents held by files, which must stay unchanged until the
        // last write is done.
        std::vector<const uint8_t*> programs;
        std::vector<std::string> fileNames;
        for (const auto& f : files) {
            const uint8_t* program = reinterpret_cast<const uint8_t*>(f.content.data());
            // Each file is compared with those before it. Otherwise the second of two equal names
            // would silently replace the first, and the answer would list both as written.
            for (const uint8_t* earlier : programs)
                if (sameName(earlier, program))
                    return sendError(res, 400,
                                     "two of the files hold the program " +
                                         shownField(program, ProgramNameLength));
            programs.push_back(program);
            fileNames.push_back(f.filename);
        }
        // Like every other field, taken from the body alone, never the query string.
        const std::string replaceField = formField(req, "replace");
        // The form's text becomes a JSON string and a missing field a null, so one function judges
        // the wish for this route and for the copy.
        const json wish = replaceField.empty() ? json() : json(replaceField);
        bool replace = false;
        if (!replaceWanted(&wish, &replace, res))
            return;
        json written = json::array();
        std::string problem;
        int failedAt = -1;
        uint8_t refusal = 0;
        std::vector<Replaced> replaced;
        // Listing and writing share one connection under the unit's web lock, so no other request
        // of this console can add a program between the look and the writes.
        const int r = hub.withController(
            u.name, s.user,
            [&](Controller& c) {
                // Two presses may run one mould with their own tuning: none is replaced unasked.
                if (!replace) {
                    std::vector<DirectoryEntry> entries;
                    const int listed = c.readEntries(entries);
                    if (listed != ControllerDone) {
                        refusal = c.refusal();
                        problem = "listing the unit: " + controllerText(listed, c.problem(), &c);
                        return listed;
                    }
                    // A conflict ends the callback with ControllerDone, since no request failed.
                    // The filled list is what tells the code below that nothing was written.
                    replaced = replacedBy(entries, programs, fileNames);
                    if (!replaced.empty())
                        return static_cast<int>(ControllerDone);
                }
                // The files are written in order and the first failure ends the run; those already
                // written stay. If the second of three is refused, written holds the first one's
                // name and failed_file is 1.
                for (size_t i = 0; i < files.size(); ++i) {
                    const uint8_t* program =
                        reinterpret_cast<const uint8_t*>(files[i].content.data());
                    const std::string shown = shownField(program, ProgramNameLength);
                    const int w = c.writeProgram(program);
                    // One line for each program, failures included, so the log also tells how far
                    // a broken upload got.
                    logChange(s.user, u.name, "Write Program " + shown,
                              w == ControllerDone ? "done" : controllerText(w, c.problem(), &c));
                    if (w != ControllerDone) {
                        failedAt = static_cast<int>(i);
                        refusal = c.refusal();
                        return w;
                    }
                    written.push_back(shown);
                }
                return static_cast<int>(ControllerDone);
            },
            &problem);
        // failed_file stays -1 when the listing failed, since no file had been tried. A refusal is
        // worded from the saved error byte, because the Controller is gone by now.
        if (r != ControllerDone)
            return sendJson(res, r == ControllerRefused ? 409 : 502,
                            json{{"error", r == ControllerRefused
                                               ? "the unit refused: " + refusalText(refusal)
                                               : problem},
                                 {"written", written},
                                 {"failed_file", failedAt}});
        // Looked at only after the failures, and before the success answer, which would otherwise
        // report an empty list as written.
        if (!replaced.empty())
            return sendReplaceRefused(res, u.name, replaced,
                                      "Send replace=true with the files to replace them.",
                                      json{{"written", written}});
        sendJson(res, 200, json{{"written", written}});
    });

    // This and nameField send the 400 themselves and return false, so a handler that gets false
    // returns without touching the answer again.
    auto jsonBody = [](const httplib::Request& req, json* body, httplib::Response& res) {
        if (!parseJsonObject(req.body, body)) {
            sendError(res, 400, "the body is not a JSON object");
            return false;
        }
        return true;
    };
    auto nameField = [](const json& body, const char* key, uint8_t* name, httplib::Response& res) {
        std::string why;
        if (!nameFromField(body, key, name, &why)) {
            sendError(res, 400, why);
            return false;
        }
        return true;
    };
    // A refusal because the program is not there gives 404 and each other refusal 409, since the
    // unit did answer. A failure of the connection gives 502. The error byte counts only with
    // ControllerRefused.
    auto refusedStatus = [](int r, uint8_t refusal) {
        if (r == ControllerRefused)
            return refusal == ErrorNotFound ? 404 : 409;
        return 502;
    };

    // Captured by value because the helpers above are locals of install(), which has returned by
    // the time a request arrives. The same holds for the rename and copy routes.
    server.Post("/api/v1/units/([^/]+)/programs/delete",
                [=](const httplib::Request& req, httplib::Response& res) {
                    WebSession s;
                    if (!enterChange(req, res, &s))
                        return;
                    UnitView u;
                    json body;
                    uint8_t name[ProgramNameLength];
                    if (!hub.unit(req.matches[1], &u))
                        return sendError(res, 404, "no such unit");
                    if (!jsonBody(req, &body, res) || !nameField(body, "name", name, res))
                        return;
                    // Made from the bytes that go to the unit, not from the text in the request,
                    // so the log and the answer name what was really asked for.
                    const std::string shown = shownField(name, ProgramNameLength);
                    std::string problem;
                    uint8_t refusal = 0;
                    const int r = oneRequest(
                        hub, u.name, s.user, [&](Controller& c) { return c.deleteProgram(name); },
                        &refusal, &problem);
                    // Logged before the result is judged, so a failed attempt leaves a line too.
                    logChange(s.user, u.name, "Delete Program " + shown,
                              r == ControllerDone ? "done" : problem);
                    if (r != ControllerDone)
                        return sendError(res, refusedStatus(r, refusal), problem);
                    sendJson(res, 200, json{{"deleted", shown}});
                });
    server.Post("/api/v1/units/([^/]+)/programs/rename", [=](const httplib::Request& req,
                                                             httplib::Response& res) {
        WebSession s;
        if (!enterChange(req, res, &s))
            return;
        UnitView u;
        json body;
        uint8_t from[ProgramNameLength], to[ProgramNameLength];
        if (!hub.unit(req.matches[1], &u))
            return sendError(res, 404, "no such unit");
        // The tests stop at the first one that fails, so only one 400 is written into the answer.
        // The unit gets no request until both names are good.
        if (!jsonBody(req, &body, res) || !nameField(body, "name", from, res) ||
            !nameField(body, "to", to, res))
            return;
        const std::string what = "Rename Program " + shownField(from, ProgramNameLength) + " to " +
                                 shownField(to, ProgramNameLength);
        std::string problem;
        uint8_t refusal = 0;
        const int r = oneRequest(
            hub, u.name, s.user, [&](Controller& c) { return c.renameProgram(from, to); }, &refusal,
            &problem);
        logChange(s.user, u.name, what, r == ControllerDone ? "done" : problem);
        if (r != ControllerDone)
            return sendError(res, refusedStatus(r, refusal), problem);
        sendJson(res, 200, json{{"renamed", shownField(to, ProgramNameLength)}});
    });
    server.Post("/api/v1/units/([^/]+)/programs/copy", [=](const httplib::Request& req,
                                                           httplib::Response& res) {
        WebSession s;
        if (!enterChange(req, res, &s))
            return;
        UnitView u, target;
        json body;
        uint8_t name[ProgramNameLength];
        if (!hub.unit(req.matches[1], &u))
            return sendError(res, 404, "no such unit");
        if (!jsonBody(req, &body, res) || !nameField(body, "name", name, res))
            return;
        // contains() has to come first: on this body, operator[] would add a missing key as null.
        // An unknown target and a missing one get the same 404.
        if (!body.contains("to_unit") || !body["to_unit"].is_string() ||
            !hub.unit(body["to_unit"].get<std::string>(), &target))
            return sendError(res, 404, "no such unit to copy to");
        bool replace = false;
        if (!replaceWanted(body.contains("replace") ? &body["replace"] : nullptr, &replace, res))
            return;
        const std::string shown = shownField(name, ProgramNameLength);
        // The program is held here between two separate connections. The source's lock is given
        // back before the target's is taken, so two copies in opposite directions cannot wait for
        // each other.
        uint8_t program[ProgramFileSize];
        std::string problem;
        uint8_t refusal = 0;
        int r = oneRequest(
            hub, u.name, s.user, [&](Controller& c) { return c.readProgram(name, program); },
            &refusal, &problem);
        if (r != ControllerDone)
            return sendError(res, refusedStatus(r, refusal), problem);
        // The other press's program of that name is its own (its tuning, say): replaced only
        // when the request says so.
        std::vector<Replaced> replaced;
        // Turns false when the target's listing failed. The result alone could not tell that from
        // a failed write, and only a write that was tried belongs in the log of changes.
        bool listed = true;
        // The look and the write are one callback on one connection, so this console lets no other
        // request in between them. With replace set the listing is skipped.
        r = oneRequest(
            hub, target.name, s.user,
            [&](Controller& c) {
                if (!replace) {
                    std::vector<DirectoryEntry> entries;
                    const int l = c.readEntries(entries);
                    if (l != ControllerDone) {
                        listed = false;
                        return l;
                    }
                    replaced = replacedBy(entries, {program}, {u.name});
                    if (!replaced.empty())
                        return static_cast<int>(ControllerDone);
                }
                return c.writeProgram(program);
            },
            &refusal, &problem);
        // Comes before the other tests, because the callback ended with ControllerDone here
        // without writing; further down it would be logged and answered as a finished copy.
        if (!replaced.empty())
            return sendReplaceRefused(res, target.name, replaced,
                                      "Send \"replace\": true to replace it with " + u.name + "'s.",
                                      json::object());
        if (!listed)
            return sendError(res, refusedStatus(r, refusal),
                             "listing " + target.name + ": " + problem);
        logChange(s.user, target.name, "Write Program " + shown + " (copied from " + u.name + ")",
                  r == ControllerDone ? "done" : problem);
        if (r != ControllerDone)
            return sendError(res, refusedStatus(r, refusal), problem);
        sendJson(res, 200, json{{"copied", shown}, {"to_unit", target.name}});
    });
    server.Post("/api/v1/units/([^/]+)/restore", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        if (!enterChange(req, res, &s))
            return;
        UnitView u;
        if (!hub.unit(req.matches[1], &u))
            return sendError(res, 404, "no such unit");
        if (!req.has_file("image"))
            return sendError(res, 400, "no image in the upload");
        // The form must repeat the unit's name exactly. A restore overwrites the whole disk, and
        // this ties the request to the unit the user meant.
        const std::string confirm = formField(req, "confirm");
        if (confirm != u.name)
            return sendError(res, 400, "the confirmation does not name the unit " + u.name);
        // The image is loaded completely before the unit is asked for anything, so a file that
        // cannot be read leaves the unit's disk as it was.
        std::unique_ptr<Unit> image(new Unit);
        std::string why;
        // When there is no disk the loader is never called and why stays empty, which is how the
        // answer tells lack of memory from a bad file.
        if (image->disk == nullptr || !loadUploadedImage(req.get_file_value("image").content, *image, &why))
            return sendError(res, 400, why.empty() ? "no memory for the image" : why);
        std::string problem;
        int blocks = 0;
        const int r = hub.withController(
            u.name, s.user,
            [&](Controller& c) {
                // All blocks are written in order of number, each at the length it has in the
                // image, and the first failure stops the run. Failing at block 40 leaves blocks 0
                // to 39 already replaced, and blocks reports 40.
                for (int n = 0; n < BlockCount; ++n) {
                    const BlockSlot* block = blockAt(*image->disk, n);
                    const int w = c.writeBlock(n, block->data, blockLength(block));
                    if (w != ControllerDone) {
                        problem = "block " + std::to_string(n) + ": " +
                                  controllerText(w, c.problem(), &c);
                        return w;
                    }
                    ++blocks;
                }
                return static_cast<int>(ControllerDone);
            },
            &problem);
        // The number of blocks goes into the log even on failure, since it tells how much of the
        // disk had been overwritten.
        logChange(s.user, u.name, "Restore image (" + std::to_string(blocks) + " blocks written)",
                  r == ControllerDone ? "done" : problem);
        if (r != ControllerDone)
            return sendJson(res, 502, json{{"error", problem}, {"blocks", blocks}});
        sendJson(res, 200, json{{"blocks", blocks}});
    });

    server.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
        WebSession s;
        // Three ways in, the cheapest first: open by setting, a logged-in browser's session, then
        // basic authentication. The later ones are not tried once an earlier one holds.
        if (!settings.metricsOpen && !door.session(req, &s)) {
            // Scrapers log in with basic authentication (any account); the check is cached.
            if (!basicAuth(req)) {
                res.status = 401;
                // A client learns from this header that it may send a name and password; browsers
                // ask the user for them when they see it.
                res.set_header("WWW-Authenticate", "Basic realm=\"vestran-web\"");
                res.set_content("log in first\n", "text/plain");
                return;
            }
        }
        res.set_content(renderMetrics(hub.units()), "text/plain; version=0.0.4; charset=utf-8");
    });

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // httplib calls this for error statuses, those set by the routes included. The test for an
        // empty body keeps the messages they have already written.
        if (res.body.empty()) {
            const char* text = res.status == 413 ? "the upload is too large" : "no such page";
            res.set_content(jsonDump(json{{"error", text}}), "application/json");
        }
    });
}

} // namespace

bool loopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

// Does nothing when no server is listening. Otherwise it makes listen_after_bind() return, and
// runWebServer() then ends with 0.
void stopWebServer() {
    httplib::Server* server = running.load();
    if (server != nullptr)
        server->stop();
}

// Blocks until stopWebServer() is called. It returns 0 after an ordinary stop, 1 when libsodium
// does not start, 2 for a problem with the users file or the TLS files, and 5 when the port cannot
// be taken.
int runWebServer(const WebSettings& settings) {
    // Must come before anything that draws tokens or hashes. Only a negative result is a failure:
    // 1 means that the library was already started.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "vestran-web: libsodium could not be started\n");
        return 1;
    }
    WebApp app(settings);
    // Naming a certificate is what turns TLS on. The flag is set before the first request because
    // the cookies, the Origin check and the headers all read it without a lock.
    app.door.tls = !settings.tlsCert.empty();
    // Accounts always: the loopback is open to every local user of the box.
    struct stat st;
    // Tested apart from load() so that a first start gets the command that makes the file, and not
    // just the text of a failed open.
    if (stat(settings.usersPath.c_str(), &st) != 0) {
        std::fprintf(stderr,
                     "vestran-web: every visitor logs in, and there is no users file %s: make one "
                     "with vestran-web --add-user NAME --role operator\n",
                     settings.usersPath.c_str());
        return 2;
    }
    std::string error;
    if (app.door.accounts.load(settings.usersPath, &error) != 0) {
        std::fprintf(stderr, "vestran-web: %s\n", error.c_str());
        return 2;
    }
    // A file with no accounts loads without error, but nobody could log in, so the start is
    // refused with a hint.
    if (app.door.accounts.empty()) {
        std::fprintf(stderr,
                     "vestran-web: %s holds no account: add one with vestran-web --add-user NAME "
                     "--role operator\n",
                     settings.usersPath.c_str());
        return 2;
    }
    // The limiter learns the names once, so this has to follow the load.
    app.door.limiter.setAccounts(app.door.accounts.names());
    SSL_CTX* tls = nullptr;
    if (app.door.tls) {
        tls = makeTlsContext(settings.tlsCert, settings.tlsKey, &error);
        if (tls == nullptr) {
            std::fprintf(stderr, "vestran-web: %s\n", error.c_str());
            return 2;
        }
    }
    // tls is null here when no certificate was named, and the server then speaks plain HTTP.
    std::unique_ptr<GuardedServer> server(new GuardedServer(tls));
    app.install(*server);
    // Binding is separate from listening so that a taken port is reported at once, and the line
    // that says the console is listening appears only when it holds the port.
    if (!server->bind_to_port(settings.host.c_str(), settings.port)) {
        std::fprintf(stderr, "vestran-web: listening on %s:%d: %s\n", settings.host.c_str(),
                     settings.port, std::strerror(errno));
        return 5;
    }
    server->widenBacklog();
    // An IPv6 address needs brackets in a URL, or its colons would run into the one before the
    // port: "::1" is shown as "[::1]".
    const std::string shownHost = settings.host.find(':') != std::string::npos
                                      ? "[" + settings.host + "]"
                                      : settings.host;
    std::fprintf(stderr, "vestran-web: listening on %s://%s:%d/ (%s)\n", app.door.tls ? "https" : "http",
                 shownHost.c_str(), settings.port,
                 settings.metricsOpen ? "accounts; /metrics open" : "accounts");
    std::fflush(stderr);
    // Set just before the call that blocks and cleared right after it, while the server still
    // exists: the pointer must not outlast the object, which is destroyed on return.
    running = server.get();
    server->listen_after_bind();
    running = nullptr;
    return 0;
}
