// vestran-disk's verbs on running services: units, status, trace, cp between targets, and the
// backup a service's control socket gives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "client/unit_finder.h"
#include "image/name_form.h"
#include "keeping/backups.h"
#include "service/image_file.h"
#include "tool.h"

namespace {

// A unit that does not answer within this is listed as not answering.
constexpr int ListingConnectMs = 2000;
constexpr int ListingAnswerMs = 5000;

// The end of a JSON value starting at i: a string, an object or array (nested), or a bare word.
size_t valueEnd(const std::string& text, size_t i) {
    // At or past the end the value is empty. Callers slice from i to the returned index, so that
    // index is never before i nor past the text.
    if (i >= text.size())
        return i;
    if (text[i] == '"') {
        for (size_t j = i + 1; j < text.size(); ++j) {
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the string.
            if (text[j] == '\\')
                ++j;
            else if (text[j] == '"')
                return j + 1;
        }
        // An unterminated string runs to the end of the text; the nested case below does the same
        // when its brackets never close.
        return text.size();
    }
    if (text[i] == '{' || text[i] == '[') {
        // One counter serves both braces and square brackets, without checking that the kinds
        // match. For {"a":[1,2]} it goes 1, 2, 1, 0 and the value ends after the last brace.
        int depth = 0;
        for (size_t j = i; j < text.size(); ++j) {
            const char c = text[j];
            if (c == '"') {
                // Strings are skipped whole, so a bracket inside one does not change the depth.
                // The -1 makes up for the loop's own ++j.
                j = valueEnd(text, j) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return j + 1;
            }
        }
        return text.size();
    }
    // A bare word (number, true, false, null) ends at a delimiter or white space. If i already
    // stands on a delimiter, the result is i: an empty value.
    size_t j = i;
    while (j < text.size() && text[j] != ',' && text[j] != '}' && text[j] != ']' &&
           text[j] != ' ' && text[j] != '\n' && text[j] != '\r' && text[j] != '\t')
        ++j;
    return j;
}

// Returns text.size() when nothing but space is left, so callers test the bound before they look
// at the character.
size_t skipSpace(const std::string& text, size_t i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t'))
        ++i;
    return i;
}

// The members of a JSON array, each as its raw text.
std::vector<std::string> jsonElements(const std::string& array) {
    // Anything that is not an array, including the empty text of a missing member, gives an empty
    // list.
    std::vector<std::string> out;
    size_t i = skipSpace(array, 0);
    if (i >= array.size() || array[i] != '[')
        return out;
    i = skipSpace(array, i + 1);
    while (i < array.size() && array[i] != ']') {
        const size_t end = valueEnd(array, i);
        out.push_back(array.substr(i, end - i));
        // Going on needs a comma, and the comma is consumed; anything else ends the loop. So even
        // an empty element cannot hold it in place. "[1, {"a":2}]" gives the two texts 1 and
        // {"a":2}.
        i = skipSpace(array, end);
        if (i < array.size() && array[i] == ',')
            i = skipSpace(array, i + 1);
        else
            break;
    }
    return out;
}

// Encodes one code unit as one, two or three bytes. The caller passes four hex digits, at most
// 0xFFFF, so three bytes are enough. 0xE9 takes the middle branch: 0xC0 | 3 and 0x80 | 0x29, the
// bytes C3 A9.
void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Makes a raw value from jsonMember readable: a missing member and a JSON null both become ifNull,
// a quoted string is decoded, and a number or true/false passes as it is. A present but empty
// string stays empty.
std::string shown(const std::string& value, const char* ifNull = "none") {
    if (value.empty() || value == "null")
        return ifNull;
    return jsonString(value);
}

// Each unit is used from two of it upward, so the division never shows 0 or 1: 119 is "119 s ago",
// 120 is "2 min ago", 7200 is "2 h ago" and 172800 is "2 days ago". An unknown age gives an empty
// text, which statusLines leaves out.
std::string ageText(const std::string& seconds) {
    if (seconds.empty() || seconds == "null")
        return "";
    const long s = std::atol(seconds.c_str());
    char text[64];
    if (s < 120)
        std::snprintf(text, sizeof text, "%ld s ago", s);
    else if (s < 7200)
        std::snprintf(text, sizeof text, "%ld min ago", s / 60);
    else if (s < 172800)
        std::snprintf(text, sizeof text, "%ld h ago", s / 3600);
    else
        std::snprintf(text, sizeof text, "%ld days ago", s / 86400);
    return text;
}

// The status lines of one service, each with the prefix (indentation) given.
std::string statusLines(const std::string& json, const char* indent) {
    std::string out;
    // Writes into out by reference, so the order of the calls below is the order of the lines.
    auto line = [&](const std::string& text) { out += indent + text + "\n"; };
    const std::string lastRequest = jsonMember(json, "last_request");
    std::string request = "last request: " + shown(lastRequest);
    const std::string age = ageText(jsonMember(json, "last_request_age_s"));
    if (!age.empty())
        request += ", " + age;
    line(request);
    std::string save = "last save: " + shown(jsonMember(json, "last_save"), "none since the start");
    // Compares the raw JSON text: only a literal false adds the remark, so a service that does not
    // give this member is not shown as failing.
    if (jsonMember(json, "last_save_ok") == "false")
        save += " (the last save FAILED)";
    line(save);
    const std::string unsaved = jsonMember(json, "unsaved_changes");
    line("unsaved changes: " + (unsaved.empty() ? std::string("?") : unsaved) +
         (jsonMember(json, "read_only") == "true" ? ", read-only" : "") +
         (jsonMember(json, "journal") == "true" ? ", journal on" : ""));
    const std::string requests = jsonMember(json, "requests");
    const std::string crc = jsonMember(json, "crc_errors");
    // The whole line is dropped when the service gives no request count; a missing CRC count alone
    // shows as a question mark.
    if (!requests.empty())
        line("requests: " + requests + ", CRC errors: " + (crc.empty() ? "?" : crc));
    const std::vector<std::string> alerts = jsonElements(jsonMember(json, "alerts"));
    // A missing alerts member reads the same as an empty array, since jsonElements returns an
    // empty list for both.
    if (alerts.empty())
        line("alerts: none");
    for (const std::string& alert : alerts)
        line("alert: " + shown(jsonMember(alert, "time"), "") + " " +
             shown(jsonMember(alert, "event"), "") + ": " + shown(jsonMember(alert, "text"), ""));
    return out;
}

// The title above statusLines, for verbUnits and verbStatus. Missing values show as "?" for the
// line and "none" for device and image.
std::string headLine(const std::string& name, const std::string& json) {
    const std::string line = jsonMember(json, "line");
    return name + ": line " + shown(line, "?") + ", device " + shown(jsonMember(json, "device")) +
           ", image " + shown(jsonMember(json, "image"));
}

} // namespace

// Walks the object's own members and returns the raw text of the first one named key, so strings
// keep their quotes and a JSON null differs from the string "null". Nested values are stepped over
// by valueEnd, so a key inside them is not found. A missing key, a text that is not an object and
// a broken member before the key give an empty text.
std::string jsonMember(const std::string& object, const char* key) {
    size_t i = skipSpace(object, 0);
    if (i >= object.size() || object[i] != '{')
        return "";
    i = skipSpace(object, i + 1);
    while (i < object.size() && object[i] == '"') {
        const size_t keyEnd = valueEnd(object, i);
        // The name is decoded before it is compared, so a key written with escapes still matches.
        const std::string name = jsonString(object.substr(i, keyEnd - i));
        i = skipSpace(object, keyEnd);
        if (i >= object.size() || object[i] != ':')
            return "";
        i = skipSpace(object, i + 1);
        const size_t end = valueEnd(object, i);
        if (name == key)
            return object.substr(i, end - i);
        i = skipSpace(object, end);
        if (i < object.size() && object[i] == ',')
            i = skipSpace(object, i + 1);
        else
            break;
    }
    return "";
}

// Removes the quotes and resolves the escapes of a raw string value. Text not in double quotes
// comes back unchanged, so numbers and bare words can be passed too.
std::string jsonString(const std::string& value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return value;
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        const char c = value[i];
        // A backslash right before the closing quote has nothing to escape and is kept as an
        // ordinary character.
        if (c != '\\' || i + 2 >= value.size()) {
            out += c;
            continue;
        }
        const char e = value[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
            // i stands on the u, with the four digits at i + 1 to i + 4; all of them must lie
            // inside the value. After the jump i is on the last digit and the loop's ++i moves
            // past it. With fewer characters left, the u is dropped and the rest is copied.
            if (i + 4 < value.size()) {
                appendUtf8(out, static_cast<unsigned>(
                                    std::strtoul(value.substr(i + 1, 4).c_str(), nullptr, 16)));
                i += 4;
            }
            break;
        // Covers the quote, the backslash and the slash, which stand for themselves after a
        // backslash.
        default: out += e; break;
        }
    }
    return out;
}

// Asks the units found one after another, with a fresh client and time limits for each, so a
// silent unit delays the listing but does not end it. The result is ExitDone whether or not they
// answer.
int verbUnits(const Options& options) {
    std::vector<std::string> notes;
    const std::vector<UnitSocket> units = findUnits(&notes);
    for (const std::string& text : notes)
        note("warning: %s", text.c_str());
    std::string json = "[";
    for (size_t i = 0; i < units.size(); ++i) {
        const UnitSocket& unit = units[i];
        ControlClient client;
        client.setAnswerMs(ListingAnswerMs);
        std::string status;
        // The status is asked for only if the connection succeeded; either failure leaves its
        // reason in problem().
        const bool answered = client.connect(unit.path.c_str(), ListingConnectMs) == ControlOk &&
                              client.status(status) == ControlOk;
        const std::string reason = answered ? "" : client.problem();
        if (answered) {
            std::string bye;
            client.request("QUIT", bye);
        }
        if (options.json) {
            json += std::string(i == 0 ? "" : ",") + "\n  {\"name\": " + jsonText(unit.name) +
                    ", \"socket\": " + jsonText(unit.path) +
                    ", \"answering\": " + (answered ? "true" : "false");
            // The status is already JSON and goes in as it came, while the reason is plain text
            // and has to be quoted by jsonText.
            json += answered ? ", \"status\": " + status + "}" : ", \"reason\": " + jsonText(reason) + "}";
            continue;
        }
        if (!answered) {
            std::printf("%s: not answering (%s): %s\n", unit.name.c_str(), unit.path.c_str(),
                        reason.c_str());
            continue;
        }
        std::printf("%s\n%s", headLine(unit.name, status).c_str(),
                    statusLines(status, "    ").c_str());
    }
    if (options.json) {
        // With no units this prints [] on one line; otherwise the closing bracket gets a line of
        // its own.
        std::printf("%s%s]\n", json.c_str(), units.empty() ? "" : "\n");
    } else if (units.empty()) {
        std::string looked;
        for (const RuntimeFolder& folder : runtimeFolders())
            looked += (looked.empty() ? "" : ", ") + folder.path;
        note("no units found (looked in %s)", looked.c_str());
    }
    return ExitDone;
}

int verbStatus(Session& session, const Options& options) {
    std::string status;
    if (session.control().status(status) != ControlOk) {
        complain("%s: %s", session.name().c_str(), session.control().problem());
        return ExitDevice;
    }
    if (options.json) {
        std::printf("%s\n", status.c_str());
        return ExitDone;
    }
    // The service's own name comes first; the session's is the fallback when the status gives
    // none.
    const std::string name = shown(jsonMember(status, "name"), session.name().c_str());
    std::printf("%s\n%s", headLine(name, status).c_str(), statusLines(status, "").c_str());
    return ExitDone;
}

int verbTrace(Session& session, const Options&) {
    // Set up before the trace starts, so that an interrupt is seen by the second callback, which
    // tells followTrace whether to go on.
    catchInterrupts();
    const int result = session.control().followTrace(
        [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            // Flushed line by line, so that a trace sent into a pipe or a file appears as it
            // happens.
            std::fflush(stdout);
            return true;
        },
        [] { return !interrupted(); });
    if (result != ControlOk) {
        complain("%s: %s", session.name().c_str(), session.control().problem());
        return ExitDevice;
    }
    return ExitDone;
}

// Works in stages: parse the names, read the programs from the source, ask about replacements,
// then write and verify. A failure or a refusal before the last stage leaves the destination
// unwritten.
int verbCp(Session& destination, const Options& options) {
    // Each comparison counts as 0 or 1, so none given and two given both fail the test for exactly
    // one.
    const int sources = (options.fromImage != nullptr) + (options.fromDevice != nullptr) +
                        (options.fromUnit != nullptr);
    if (sources != 1) {
        complain("cp: give the source as one of --from IMAGE, --from-device PATH, --from-unit NAME");
        return ExitUsage;
    }
    std::vector<std::vector<uint8_t>> names;
    for (const std::string& text : options.argTexts) {
        std::vector<uint8_t> name(ProgramNameLength);
        if (!parseName(text, name.data(), "cp"))
            return ExitUsage;
        names.push_back(name);
    }
    // The source gets options of its own: its target, nothing that changes it.
    Options from = options;
    from.device = options.fromDevice;
    from.unit = options.fromUnit;
    // The copied options may hold the destination's socket; it is cleared so that the source is
    // found by --from-device or --from-unit alone.
    from.socket = nullptr;
    from.force = false;
    Session source(from);
    const int opened = options.fromImage != nullptr ? source.openImage(options.fromImage, false)
                                                    : source.openLive(true);
    if (opened != ExitDone)
        return opened;
    // Every program is read before the first is written.
    std::vector<std::vector<uint8_t>> programs;
    for (const auto& name : names) {
        std::vector<uint8_t> program(ProgramFileSize);
        const int read = source.controller().readProgram(name.data(), program.data());
        if (read != ControllerDone)
            return source.failed(read, shownName(name.data(), ProgramNameLength).c_str());
        programs.push_back(program);
    }
    source.finish();

    std::vector<DirectoryEntry> entries;
    const int listed = destination.controller().readEntries(entries);
    if (listed != ControllerDone)
        return destination.failed(listed, "listing the destination");
    // The questions are asked for the whole list before anything is written, so a no to the last
    // one still changes nothing.
    for (const auto& name : names) {
        if (!listsName(entries, name.data()) || options.force)
            continue;
        char question[512];
        std::snprintf(question, sizeof question, "%s already holds a program %s; replace it?",
                      destination.name().c_str(), shownName(name.data(), ProgramNameLength).c_str());
        if (!confirm(options, question))
            return ExitNotConfirmed;
    }
    std::vector<std::string> done;
    int result = ExitDone;
    for (size_t i = 0; i < programs.size() && result == ExitDone; ++i) {
        const std::string shownText = shownName(programs[i].data(), ProgramNameLength);
        // A program's bytes begin with its name, so the same pointer serves as the program here
        // and as the name for reading it back below.
        const int stored = destination.controller().writeProgram(programs[i].data());
        if (stored != ControllerDone) {
            result = destination.failed(stored, shownText.c_str());
            break;
        }
        if (!options.noVerify) {
            uint8_t back[ProgramFileSize];
            const int read = destination.controller().readProgram(programs[i].data(), back);
            if (read != ControllerDone) {
                result = destination.failed(read, (shownText + ": reading it back").c_str());
                break;
            }
            // The whole program is compared, name included. One that differs stops the copying and
            // is left out of the done list.
            if (std::memcmp(back, programs[i].data(), ProgramFileSize) != 0) {
                complain("%s: reads back different from %s", shownText.c_str(),
                         source.name().c_str());
                result = ExitProblems;
                break;
            }
        }
        done.push_back(shownText + ": " + source.name() + " -> " + destination.name() +
                       (options.noVerify ? "" : " (verified)"));
    }
    // Runs after a failure too, so that programs stored before it are still committed and
    // reported. The first error then takes precedence over commit's result.
    const int kept = destination.commit(done);
    return result != ExitDone ? result : kept;
}

namespace {

// Carries the options through storeBackup's untyped context pointer. It holds a plain pointer, so
// the options must live until storeBackup returns.
struct CheckContext {
    const Options* options;
};

// check --json of the backup just made, for the file beside it.
void checkBeside(const std::string& backup, std::vector<BackupCompanion>& out, void* context) {
    const Options& options = *static_cast<CheckContext*>(context)->options;
    Options quiet = options;
    // The live targets are cleared because this session opens the backup file just written, not
    // the service it came from.
    quiet.device = quiet.unit = quiet.socket = nullptr;
    quiet.trace = nullptr;
    Session image(quiet);
    std::string report;
    // If the backup cannot be opened, or the check cannot be completed, no companion is added and
    // the function just returns.
    if (image.openImage(backup.c_str(), false) != ExitDone)
        return;
    const int result = checkReport(image, true, report);
    image.finish();
    if (result != ExitDone && result != ExitProblems)
        return;
    if (result == ExitProblems)
        note("warning: %s: check found problems (listed beside it)", backup.c_str());
    // A report that lists problems is kept as well. The suffix is the same one backupFromSocket
    // puts into naming.companions.
    out.push_back({".check.json", std::vector<uint8_t>(report.begin(), report.end())});
}

// Returns the fallback when the option was not given, and -1 after a complaint; as negative
// numbers are refused, -1 cannot be a real count. "7" gives 7, while "", "7x" and "100001" are
// refused.
int keepCount(const char* text, int fallback, const char* what) {
    if (text == nullptr)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (text[0] == 0 || *end != 0 || value < 0 || value > 100000) {
        complain("%s \"%s\": give a number from 0 to 100000", what, text);
        return -1;
    }
    return static_cast<int>(value);
}

} // namespace

int backupFromSocket(Session& session, const Options& options) {
    if (!session.throughSocket()) {
        complain("backup --into needs a running service: --unit NAME or --socket PATH");
        return ExitUsage;
    }
    const bool into = options.into != nullptr;
    // Exactly one target is accepted: --into without an image argument, or an image argument
    // without --into. The keep options go with --into alone.
    if (into != options.args.empty() ||
        (!into && (options.keepLast || options.keepHourly || options.keepDaily))) {
        complain("usage: vestran-disk backup --unit NAME IMAGE  |  backup --unit NAME --into DIR "
                 "[--keep-last N] [--keep-hourly N] [--keep-daily N]");
        return ExitUsage;
    }
    BackupKeeping keeping;
    // The three options are read before the results are tested, so each bad one gets its own
    // complaint. The struct's own defaults serve as fallbacks.
    keeping.last = keepCount(options.keepLast, keeping.last, "--keep-last");
    keeping.hourly = keepCount(options.keepHourly, keeping.hourly, "--keep-hourly");
    keeping.daily = keepCount(options.keepDaily, keeping.daily, "--keep-daily");
    if (keeping.last < 0 || keeping.hourly < 0 || keeping.daily < 0)
        return ExitUsage;
    // Tested before the snapshot is fetched, so that a target that will be refused costs no
    // transfer.
    if (!into) {
        const int checked = checkBackupTarget(options.args[0], options.force);
        if (checked != ExitDone)
            return checked;
    }
    std::vector<uint8_t> bytes;
    std::unique_ptr<DiskImage> disk(new DiskImage());
    if (session.control().snapshot(bytes) != ControlOk) {
        complain("backup of %s: %s", session.name().c_str(), session.control().problem());
        return ExitDevice;
    }
    // Decoded in both modes, so that bytes that are not a disk are never stored. The image target
    // is written from the decoded disk, the folder gets the bytes as they came.
    if (decodeBlocksImage(*disk, bytes.data(), static_cast<long>(bytes.size())) != 0) {
        complain("backup of %s: the snapshot's %zu bytes are not a disk in the lossless format",
                 session.name().c_str(), bytes.size());
        return ExitDevice;
    }
    if (!into) {
        std::string written;
        size_t size = 0;
        const int saved =
            writeBackupImage(*disk, options.args[0], options.force, written, &size);
        if (saved != ExitDone)
            return saved;
        std::printf("%s: %zu bytes from %s, as it is served (unsaved changes included)\n",
                    written.c_str(), size, session.name().c_str());
        return ExitDone;
    }
    // The folder is named by the service's own name: the stem of its backups there.
    const std::string unit = session.control().unitName();
    // The name comes from the service and becomes part of a file name, so it is checked before
    // storeBackup uses it.
    if (!validUnitName(unit)) {
        complain("backup of %s: the service calls itself \"%s\", not a name to use in a file name",
                 session.name().c_str(), unit.c_str());
        return ExitDevice;
    }
    BackupNaming naming;
    naming.folder = options.into;
    naming.stem = unit;
    naming.extension = LosslessExtension;
    naming.companions = {".check.json"};
    CheckContext context{&options};
    BackupReport report;
    const int made = storeBackup(naming, bytes, keeping, static_cast<int64_t>(std::time(nullptr)),
                                 report, checkBeside, &context);
    // Leftovers and warnings are reported before the result is tested, so they show for a failed
    // backup too; pruned files are listed only after success.
    for (const std::string& path : report.leftovers)
        note("removed %s, left half-made by a stopped backup", path.c_str());
    for (const std::string& text : report.warnings)
        note("warning: %s", text.c_str());
    if (made != 0) {
        complain("backup of %s into %s failed: %s", session.name().c_str(), options.into,
                 report.error.c_str());
        return ExitNotWritten;
    }
    for (const std::string& path : report.removed)
        note("pruned %s", path.c_str());
    std::printf("%s: %zu bytes from %s, as it is served (unsaved changes included)\n",
                report.made.c_str(), bytes.size(), session.name().c_str());
    // A backup that was made with warnings still prints its line, but exits with ExitNotWritten,
    // so a script can notice them.
    return report.warnings.empty() ? ExitDone : ExitNotWritten;
}
