// vestran-disk ls, get, put, rm, mv: the program commands, the same requests a controller sends.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/disk_survey.h"
#include "image/name_form.h"
#include "tool.h"

namespace {

using Row = PlacedEntry;

// Turns the controller's result into an exit code, so verbLs can return it unchanged. On failure
// session.failed supplies the code, and rows is not to be used.
int listRows(Session& session, bool all, std::vector<Row>& rows) {
    const int result = listPlaced(session.controller(), all, rows);
    return result == ControllerDone ? ExitDone : session.failed(result, "listing the programs");
}

// A negative number means there is no value to show and becomes "-"; 0 is a real value and is
// printed as "0".
std::string number(int n) {
    return n < 0 ? "-" : std::to_string(n);
}
// The JSON side of the same rule as number(): a negative value becomes an empty Json value, so a
// script reading the list never meets -1 as a block or entry number.
Json jsonNumber(int n) {
    return n < 0 ? Json() : Json(n);
}

// A program name made safe as a file name: letters, digits, '.', '-', '_'.
std::string fileNameFor(const uint8_t* name) {
    // The name field has no terminating zero when all ProgramNameLength bytes are used, so the
    // loop stops at whichever comes first. Each replaced byte gives one '_', as in "A/B 1", which
    // becomes "A_B_1.vprg". Different names can therefore give the same file name.
    std::string out;
    for (int i = 0; i < ProgramNameLength && name[i] != 0; ++i) {
        const char c = static_cast<char>(name[i]);
        // A dot is kept except in first place, so ".cfg" becomes "_cfg.vprg" and not a hidden
        // file. The ranges are spelled out so that the result does not depend on the locale.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || (c == '.' && i > 0);
        out += plain ? c : '_';
    }
    // Only a name whose first byte is zero gets here, since every other byte adds a character.
    if (out.empty())
        out = "program";
    return out + ".vprg";
}

} // namespace

int verbLs(Session& session, const Options& options) {
    std::vector<Row> rows;
    const int result = listRows(session, options.all, rows);
    if (result != ExitDone)
        return result;
    // Returns before any of the table is printed, so standard output holds the JSON and nothing
    // else. With no programs it is an empty array.
    if (options.json) {
        Json list = Json::array();
        for (const Row& r : rows) {
            Json item = Json::object();
            putField(item, "name", r.entry.name, ProgramNameLength);
            putField(item, "info", r.entry.programInfo, ProgramInfoLength);
            item["directory_block"] = jsonNumber(r.directoryBlock);
            item["entry"] = jsonNumber(r.index);
            item["data_block"] = jsonNumber(r.dataBlock);
            item["deleted"] = r.deleted;
            list.push_back(item);
        }
        printJson(list);
        return ExitDone;
    }
    // Columns as wide as their widest text on the terminal, escapes and all.
    int nameWidth = 4, infoWidth = 4;
    // Filled in the order of rows, so names[i] and infos[i] belong to rows[i] in the printing loop
    // below. The widths start at 4, the length of the headings NAME and INFO, so a column is never
    // narrower than its heading.
    std::vector<std::string> names, infos;
    for (const Row& r : rows) {
        names.push_back(shownName(r.entry.name, ProgramNameLength));
        infos.push_back(shownName(r.entry.programInfo, ProgramInfoLength));
        nameWidth = std::max(nameWidth, displayWidth(names.back()));
        infoWidth = std::max(infoWidth, displayWidth(infos.back()));
    }
    // With no rows the heading is left out, but the count below is still printed, as "0 programs".
    if (!rows.empty())
        std::printf("%s %s %5s %5s %5s\n", padded("NAME", nameWidth).c_str(),
                    padded("INFO", infoWidth).c_str(), "DIR", "ENTRY", "DATA");
    int programs = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::printf("%s %s %5s %5s %5s%s\n", padded(names[i], nameWidth).c_str(),
                    padded(infos[i], infoWidth).c_str(), number(r.directoryBlock).c_str(),
                    number(r.index).c_str(), number(r.dataBlock).c_str(),
                    r.deleted ? "  (deleted)" : "");
        // Deleted entries are printed and marked but not counted: three rows with one deleted end
        // in "2 programs".
        programs += r.deleted ? 0 : 1;
    }
    std::printf("%d program%s\n", programs, programs == 1 ? "" : "s");
    return ExitDone;
}

// Reads the whole program into memory before it touches the output file, so a failed read creates
// or replaces nothing.
int verbGet(Session& session, const Options& options) {
    uint8_t name[ProgramNameLength];
    if (!parseName(options.argTexts[0], name, "program"))
        return ExitUsage;
    const std::string shown = shownName(name, ProgramNameLength);
    uint8_t program[ProgramFileSize];
    const int result = session.controller().readProgram(name, program);
    if (result != ControllerDone)
        return session.failed(result, shown.c_str());
    // Without an output path the file is named after the name that was asked for, made fit by
    // fileNameFor. Because two names can give the same file name, options.force is handed on to
    // the writer, which decides about a file that is already there.
    const std::string file = options.output != nullptr ? options.output : fileNameFor(name);
    const int written = writeFileAtomically(file.c_str(), program, sizeof program, options.force);
    if (written != ExitDone)
        return written;
    // The name shown comes from the first ProgramNameLength bytes of what was read, where a
    // program file keeps its name, not from the argument.
    std::printf("%s -> %s\n", shownName(program, ProgramNameLength).c_str(), file.c_str());
    return ExitDone;
}

// Goes through all files twice: first each one is read, checked and patched in memory, then they
// are sent in the order given. A bad third file therefore stops the command before the first one
// is sent.
int verbPut(Session& session, const Options& options) {
    if (options.name != nullptr && options.args.size() > 1) {
        complain("--name gives one program its name; put the files one at a time");
        return ExitUsage;
    }
    // Left unset unless --name is given; the copy into the file's bytes below has the same
    // condition, so it is never read unset.
    uint8_t name[ProgramNameLength];
    uint8_t info[ProgramInfoLength] = {};
    if (options.name != nullptr && !parseName(options.nameText, name, "--name"))
        return ExitUsage;
    if (options.info != nullptr && !parseInfo(options.infoText, info))
        return ExitUsage;
    // Every file is checked before the first is written.
    std::vector<std::vector<uint8_t>> programs;
    for (const char* path : options.args) {
        std::vector<uint8_t> bytes;
        const int read = readFile(path, bytes);
        if (read != ExitDone)
            return read;
        // The exact size also guards what follows: the copies to the start and to
        // ProgramInfoOffset, and the read of bytes[0], rely on a full-length buffer.
        if (bytes.size() != ProgramFileSize) {
            complain("%s: %d bytes; a program file is exactly %d bytes (name, info, 2560 data "
                     "bytes), as get writes it",
                     path, static_cast<int>(bytes.size()), ProgramFileSize);
            return ExitUsage;
        }
        // The overrides come before the test for an empty name, so --name can give a name to a
        // file that has none.
        if (options.name != nullptr)
            std::memcpy(bytes.data(), name, ProgramNameLength);
        if (options.info != nullptr)
            std::memcpy(bytes.data() + ProgramInfoOffset, info, ProgramInfoLength);
        if (bytes[0] == 0) {
            complain("%s: the program has no name; give it one with --name", path);
            return ExitUsage;
        }
        // One entry is added for each argument, in order, which is what lets the loop below pair
        // programs[i] with options.args[i].
        programs.push_back(bytes);
    }
    std::vector<std::string> done;
    int result = ExitDone;
    // Stops at the first failure: result is no longer ExitDone, so later files are not sent. done
    // then lists just the programs that were stored.
    for (size_t i = 0; i < programs.size() && result == ExitDone; ++i) {
        const int stored = session.controller().writeProgram(programs[i].data());
        const std::string shown = shownName(programs[i].data(), ProgramNameLength);
        if (stored != ControllerDone)
            result = session.failed(stored, shown.c_str());
        else
            done.push_back(std::string(options.args[i]) + " -> " + shown);
    }
    // What was stored before a failure is kept, and said, once it is.
    const int kept = session.commit(done);
    // The failure of a write outranks the result of the commit. If the second of three files
    // fails, done holds the first, commit is given that one line, and the exit code is the one for
    // the second.
    return result != ExitDone ? result : kept;
}

// The deletion is requested first and committed only when the controller reports it done; a
// failure returns before commit, so no "deleted" line is handed over.
int verbRm(Session& session, const Options& options) {
    uint8_t name[ProgramNameLength];
    if (!parseName(options.argTexts[0], name, "program"))
        return ExitUsage;
    const std::string shown = shownName(name, ProgramNameLength);
    const int result = session.controller().deleteProgram(name);
    if (result != ControllerDone)
        return session.failed(result, shown.c_str());
    return session.commit({shown + " deleted"});
}

int verbMv(Session& session, const Options& options) {
    uint8_t oldName[ProgramNameLength], newName[ProgramNameLength];
    if (!parseName(options.argTexts[0], oldName, "old name") ||
        !parseName(options.argTexts[1], newName, "new name"))
        return ExitUsage;
    const std::string oldShown = shownName(oldName, ProgramNameLength);
    const std::string newShown = shownName(newName, ProgramNameLength);
    // Looks for the new name in the listing before anything is changed, so a refusal leaves the
    // disk as it was. With --force the listing is not read at all.
    if (!options.force) {
        std::vector<DirectoryEntry> entries;
        const int result = session.controller().readEntries(entries);
        if (result != ControllerDone)
            return session.failed(result, "listing the programs");
        if (listsName(entries, newName)) {
            complain("%s exists already: the disk would hold two programs of that name "
                     "(--force renames anyway)",
                     newShown.c_str());
            return ExitNotWritten;
        }
    }
    const int result = session.controller().renameProgram(oldName, newName);
    if (result != ControllerDone)
        return session.failed(result, oldShown.c_str());
    // A rename can count as done although its reply never came, when the listing bears it out. The
    // user is told, because the result then rests on the listing and not on the reply.
    if (session.controller().renameConfirmedByListing())
        note("the unit's reply was lost; the listing shows the new name, so the rename was done");
    return session.commit({oldShown + " -> " + newShown});
}
