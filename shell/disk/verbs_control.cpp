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
// How long a connected unit may take to answer. verbUnits sets it on a fresh client for each unit,
// while verbStatus leaves its session's client as it finds it.
constexpr int ListingAnswerMs = 5000;

// A member as people read it: a string's text, a number or word as JSON writes it, ifNull for
// null or none.
std::string shown(const Json& object, const char* key, const char* ifNull = "none") {
    // A missing key and a JSON null give the same result, so a caller cannot tell them apart. It
    // chooses the word for both through ifNull.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return ifNull;
    // Strings go out without the quotes a JSON dump would add; a number 12 becomes "12" and a
    // boolean becomes "true" or "false".
    return it->is_string() ? it->get<std::string>() : jsonDump(*it);
}

// Gives an empty string for anything but a number, which statusLines takes as a sign to leave the
// age out. Division drops the remainder and the limits keep at least two of a unit: 119 is "119 s
// ago", 120 is "2 min ago", 7199 is "119 min ago", 7200 is "2 h ago" and 172800 is "2 days ago".
std::string ageText(const Json& seconds) {
    if (!seconds.is_number())
        return "";
    const long s = seconds.get<long>();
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

// Not the opposite of isFalse: for a missing key, a null or a value that is not a boolean both
// return false, so neither remark is made about something the service did not say.
bool isTrue(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Demands an explicit false. A status without last_save_ok therefore does not print that the last
// save failed.
bool isFalse(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// The status lines of one service, each with the prefix (indentation) given.
std::string statusLines(const Json& status, const char* indent) {
    std::string out;
    // Adds the indentation and the newline in one place, so verbUnits can indent the lines under a
    // heading and verbStatus can pass an empty indent.
    auto line = [&](const std::string& text) { out += indent + text + "\n"; };
    std::string request = "last request: " + shown(status, "last_request");
    // value() needs an object, which parsedStatus has made sure of before either caller gets here.
    // The null default makes ageText return an empty string when the age is absent.
    const std::string age = ageText(status.value("last_request_age_s", Json()));
    if (!age.empty())
        request += ", " + age;
    line(request);
    std::string save = "last save: " + shown(status, "last_save", "none since the start");
    if (isFalse(status, "last_save_ok"))
        save += " (the last save FAILED)";
    line(save);
    line("unsaved changes: " + shown(status, "unsaved_changes", "?") +
         (isTrue(status, "read_only") ? ", read-only" : "") +
         (isTrue(status, "journal") ? ", journal on" : ""));
    // The two counters share a line that depends on "requests" alone; when only crc_errors is
    // absent, a question mark stands in its place.
    if (status.contains("requests"))
        line("requests: " + shown(status, "requests") +
             ", CRC errors: " + shown(status, "crc_errors", "?"));
    // An absent list becomes an empty array, and a value that is not an array is treated like an
    // empty one, so the loop below runs over a real list.
    const Json alerts = status.value("alerts", Json::array());
    if (!alerts.is_array() || alerts.empty())
        line("alerts: none");
    else
        for (const Json& alert : alerts)
            line("alert: " + shown(alert, "time", "") + " " + shown(alert, "event", "") + ": " +
                 shown(alert, "text", ""));
    return out;
}

std::string headLine(const std::string& name, const Json& status) {
    return name + ": line " + shown(status, "line", "?") + ", device " + shown(status, "device") +
           ", image " + shown(status, "image");
}

// A service's STATUS answer as JSON; false (with why) when it is none.
bool parsedStatus(const std::string& text, Json& status, std::string& why) {
    // The caller's status is overwritten even when the result is false, so it may be used only
    // after true. verbUnits keeps to this by printing the reason instead.
    status = jsonParse(text);
    if (status.is_object())
        return true;
    why = "its status is not a JSON object";
    return false;
}

} // namespace

// Asks the units one after another, each with its own client. A unit that fails becomes a line or
// item with its reason and the loop goes on; the exit code is ExitDone however many failed to
// answer.
int verbUnits(const Options& options) {
    std::vector<std::string> notes;
    const std::vector<UnitSocket> units = findUnits(&notes);
    for (const std::string& text : notes)
        note("warning: %s", text.c_str());
    Json listing = Json::array();
    for (const UnitSocket& unit : units) {
        ControlClient client;
        client.setAnswerMs(ListingAnswerMs);
        std::string text;
        Json status;
        std::string reason;
        // The status is asked for only if the connection succeeded, so client.problem() below
        // tells of whichever of the two steps failed.
        bool answered = client.connect(unit.path.c_str(), ListingConnectMs) == ControlOk &&
                        client.status(text) == ControlOk;
        if (answered) {
            std::string bye;
            // The answer to QUIT and its result are ignored: the status text is already here, and
            // a failed goodbye must not turn the unit into one that does not answer.
            client.request("QUIT", bye);
            // Can turn answered back to false. A unit whose answer is not a JSON object is listed
            // as not answering, with the reason parsedStatus gave.
            answered = parsedStatus(text, status, reason);
        } else {
            reason = client.problem();
        }
        if (options.json) {
            // With "answering" true the item also has "status", otherwise "reason"; a reader
            // should test "answering" before taking either.
            Json item = Json{{"name", unit.name}, {"socket", unit.path}, {"answering", answered}};
            if (answered)
                item["status"] = status;
            else
                item["reason"] = reason;
            listing.push_back(item);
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
        // Printed even when there are no units, so a JSON reader gets an empty array rather than
        // no output. The note about the searched folders belongs to the text form.
        printJson(listing);
    } else if (units.empty()) {
        std::string looked;
        for (const SearchedFolder& folder : searchedFolders())
            looked += (looked.empty() ? "" : ", ") + folder.path;
        note("no units found (looked in %s)", looked.c_str());
    }
    return ExitDone;
}

int verbStatus(Session& session, const Options& options) {
    std::string text;
    if (session.control().status(text) != ControlOk) {
        complain("%s: %s", session.name().c_str(), session.control().problem());
        return ExitDevice;
    }
    Json status;
    std::string why;
    if (!parsedStatus(text, status, why)) {
        complain("%s: %s", session.name().c_str(), why.c_str());
        return ExitDevice;
    }
    if (options.json) {
        printJson(status);
        return ExitDone;
    }
    // The name the service gives for itself comes first; the session's name is used only if the
    // status has none.
    const std::string name = shown(status, "name", session.name().c_str());
    std::printf("%s\n%s", headLine(name, status).c_str(), statusLines(status, "").c_str());
    return ExitDone;
}

int verbTrace(Session& session, const Options&) {
    // Must come before followTrace, as the second callback relies on interrupted() to end the
    // trace. That lets an interrupt leave through the normal return below.
    catchInterrupts();
    const int result = session.control().followTrace(
        [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            // Output to a pipe or file is buffered in blocks, so without the flush a trace line
            // would wait there until the buffer filled.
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

int verbCp(Session& destination, const Options& options) {
    // Each comparison counts as 0 or 1. A sum of 0 means no source and 2 or 3 means conflicting
    // ones, and both are refused before a session is opened.
    const int sources = (options.fromImage != nullptr) + (options.fromDevice != nullptr) +
                        (options.fromUnit != nullptr);
    if (sources != 1) {
        complain("cp: give the source as one of --from IMAGE, --from-device PATH, --from-unit NAME");
        return ExitUsage;
    }
    std::vector<std::vector<uint8_t>> names;
    for (const std::string& text : options.argTexts) {
        // Every name is turned into its fixed-length form before the source is opened, so a
        // mistyped last name ends cp with nothing read or written.
        std::vector<uint8_t> name(ProgramNameLength);
        if (!parseName(text, name.data(), "cp"))
            return ExitUsage;
        names.push_back(name);
    }
    // The source gets options of its own: its target, nothing that changes it.
    Options from = options;
    // Replaces the destination's target, which came with the copy of the options. With --from all
    // of the target fields end up null and openImage is given the path instead.
    from.device = options.fromDevice;
    from.unit = options.fromUnit;
    from.socket = nullptr;
    from.force = false;
    Session source(from);
    const int opened = options.fromImage != nullptr ? source.openImage(options.fromImage, false)
                                                    : source.openLive(true);
    if (opened != ExitDone)
        return opened;
    // Every program is read before the first is written.
    std::vector<std::vector<uint8_t>> programs;
    // If one program cannot be read, cp returns here while the destination is still unchanged.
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
    // The questions all come before the first write, so answering no to the third program leaves
    // the first two unwritten as well. --force skips the question for names already there.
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
    // Stops at the first failure; done then holds the programs completed before it.
    for (size_t i = 0; i < programs.size() && result == ExitDone; ++i) {
        // A program's bytes begin with its name, so the same pointer serves here as the name to
        // show and further down as the name to read back.
        const std::string shownText = shownName(programs[i].data(), ProgramNameLength);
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
            // Compares the whole program, name included. A difference gives ExitProblems, unlike a
            // failed read, whose exit code comes from the session.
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
    // Runs after a failure too, so that programs already copied are still committed. If the second
    // of three fails, done has one line, commit gets that line, and the second's error is
    // returned; commit's own result counts only when the loop had none.
    const int kept = destination.commit(done);
    return result != ExitDone ? result : kept;
}

namespace {

// storeBackup hands its callback a bare void*, so this carries the options across. It lives on
// backupFromSocket's stack, which outlasts that call.
struct CheckContext {
    const Options* options;
};

// check --json of the backup just made, for the file beside it.
void checkBeside(const std::string& backup, std::vector<BackupCompanion>& out, void* context) {
    const Options& options = *static_cast<CheckContext*>(context)->options;
    // Works on a copy with the live target and the trace cleared, so that the session is about the
    // backup file and not the service it came from.
    Options quiet = options;
    quiet.device = quiet.unit = quiet.socket = nullptr;
    quiet.trace = nullptr;
    Session image(quiet);
    std::string report;
    if (image.openImage(backup.c_str(), false) != ExitDone)
        return;
    // ExitProblems still comes with a full report, which is worth keeping. Other failures leave
    // the report empty, so no companion is added for them.
    const int result = checkReport(image, true, report);
    image.finish();
    if (result != ExitDone && result != ExitProblems)
        return;
    if (result == ExitProblems)
        note("warning: %s: check found problems (listed beside it)", backup.c_str());
    // The suffix must stay the same as the one backupFromSocket puts in naming.companions.
    out.push_back({".check.json", std::vector<uint8_t>(report.begin(), report.end())});
}

// Gives the fallback when the option is absent and -1 after a complaint, which is outside the
// accepted range and so cannot be mistaken for a count.
int keepCount(const char* text, int fallback, const char* what) {
    if (text == nullptr)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // An empty text needs its own test because strtol leaves end at its terminator. "7d" fails on
    // the rest at end, and a number too large for long comes back as the largest long and fails
    // the upper limit, so the cast below always fits.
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
    // Exactly one of an image and --into must be given: with both, true differs from false, and
    // with neither, false differs from true. The --keep options need a folder to prune, so they
    // are refused without --into.
    if (into != options.args.empty() ||
        (!into && (options.keepLast || options.keepHourly || options.keepDaily))) {
        complain("usage: vestran-disk backup --unit NAME IMAGE  |  backup --unit NAME --into DIR "
                 "[--keep-last N] [--keep-hourly N] [--keep-daily N]");
        return ExitUsage;
    }
    BackupKeeping keeping;
    // The fallbacks are BackupKeeping's own defaults. The three counts are read before any is
    // tested, so several bad values are complained about in one run.
    keeping.last = keepCount(options.keepLast, keeping.last, "--keep-last");
    keeping.hourly = keepCount(options.keepHourly, keeping.hourly, "--keep-hourly");
    keeping.daily = keepCount(options.keepDaily, keeping.daily, "--keep-daily");
    if (keeping.last < 0 || keeping.hourly < 0 || keeping.daily < 0)
        return ExitUsage;
    if (!into) {
        // Done before the snapshot is fetched, so a target that is refused costs no transfer.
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
    // Needed on both paths. Without --into the decoded disk is what gets written; with it the
    // bytes are stored as they arrived, and the decoding serves as the test that they are a disk.
    if (decodeBlocksImage(*disk, bytes.data(), static_cast<long>(bytes.size())) != 0) {
        complain("backup of %s: the snapshot's %llu bytes are not a disk in the lossless format",
                 session.name().c_str(), static_cast<unsigned long long>(bytes.size()));
        return ExitDevice;
    }
    if (!into) {
        std::string written;
        size_t size = 0;
        const int saved =
            writeBackupImage(*disk, options.args[0], options.force, written, &size);
        if (saved != ExitDone)
            return saved;
        std::printf("%s: %llu bytes from %s, as it is served (unsaved changes included)\n",
                    written.c_str(), static_cast<unsigned long long>(size), session.name().c_str());
        return ExitDone;
    }
    // The folder is named by the service's own name: the stem of its backups there.
    const std::string unit = session.control().unitName();
    // The name comes over the socket and is about to become part of a file name, so it is tested
    // before it reaches the naming.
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
    // Leftovers and warnings are told before the result is looked at, so they also appear when the
    // backup failed.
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
    std::printf("%s: %llu bytes from %s, as it is served (unsaved changes included)\n",
                report.made.c_str(), static_cast<unsigned long long>(bytes.size()),
                session.name().c_str());
    // A backup that was made but with warnings does not exit as ExitDone, so a scheduled job can
    // notice them although the file exists.
    return report.warnings.empty() ? ExitDone : ExitNotWritten;
}
