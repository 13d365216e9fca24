// vestran-disk check, map, info, diff: the whole disk looked at block by block.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "client/disk_survey.h"
#include "image/name_form.h"
#include "tool.h"

namespace {

// Every block as ReadBlock answers it, with the tool's progress line on a live unit.
struct SurveyProgress {
    // Null for an offline session, and surveyStep then does nothing.
    std::unique_ptr<Progress> progress;
    long long bytes = 0;
    // Remembers that the expected total has been raised, so it is done once.
    bool anyLong = false;
};

// Called back by surveyBlocks with a block's number and length; context must be the SurveyProgress
// that survey passed in.
void surveyStep(int n, int length, void* context) {
    SurveyProgress& s = *static_cast<SurveyProgress*>(context);
    if (s.progress == nullptr)
        return;
    s.bytes += length;
    // The total starts as that of a disk of short blocks. The first long block shows that guess to
    // be too low, so the long image's size takes its place.
    if (length == LongBlockLength && !s.anyLong) {
        s.anyLong = true;
        s.progress->setTotalBytes(RawLongImageSize);
    }
    // Blocks are numbered from 0, so after block n there are n + 1 done.
    s.progress->step(n + 1, s.bytes);
}

// Turns the controller's result into an exit code: ExitDone with blocks filled, or what
// session.failed returns after naming the block that stopped the reading. Callers must not use
// blocks after a failure.
int survey(Session& session, std::vector<BlockState>& blocks, const char* what) {
    SurveyProgress s;
    if (!session.offline())
        s.progress.reset(new Progress(what, BlockCount, RawShortImageSize, &session.controller()));
    int failedBlock = 0;
    const int result = surveyBlocks(session.controller(), blocks, session.disk(), surveyStep, &s,
                                    &failedBlock);
    if (result == ControllerDone)
        return ExitDone;
    // Ends the progress display first, so that the error message is not mixed up with it.
    s.progress.reset();
    char doing[32];
    std::snprintf(doing, sizeof doing, "reading block %d", failedBlock);
    return session.failed(result, doing);
}

struct Layout {
    long size = 0;
    int longBlocks = 0;
    // True when the blocks match one of the two raw image layouts exactly; the total size alone
    // does not decide it.
    bool saveable = false;
    std::string text;
};

// Both layouts are assumed at first and each block can only rule one out. One long block in an
// otherwise short disk rules out both: 159 x 2560 + 3840 gives "mixed: 1 long blocks, 410880
// bytes" and saveable stays false.
Layout layoutOf(const std::vector<BlockState>& blocks) {
    Layout layout;
    bool shortLayout = true, longLayout = true;
    for (int n = 0; n < BlockCount; ++n) {
        // The length is a guess where a block could not be read, so the layout can still be told
        // for a disk with bad blocks.
        const int length = guessedLength(blocks, n);
        layout.size += length;
        layout.longBlocks += length == LongBlockLength ? 1 : 0;
        shortLayout = shortLayout && length == ShortBlockLength;
        // In the long layout the blocks before LongLayoutFirstLongBlock are short and the rest
        // long: 10 x 2560 + 150 x 3840 = 601600 bytes.
        longLayout = longLayout &&
                     length == (n < LongLayoutFirstLongBlock ? ShortBlockLength : LongBlockLength);
    }
    layout.saveable = shortLayout || longLayout;
    char text[128];
    if (shortLayout)
        std::snprintf(text, sizeof text, "short: 160 blocks of 2560 bytes (409600 bytes)");
    else if (longLayout)
        std::snprintf(text, sizeof text,
                      "long: 10 blocks of 2560 and 150 of 3840 bytes (601600 bytes)");
    else
        std::snprintf(text, sizeof text, "mixed: %d long blocks, %ld bytes", layout.longBlocks,
                      layout.size);
    layout.text = text;
    return layout;
}

std::string entryName(const DirectoryEntry* e) {
    return shownName(e->name, ProgramNameLength);
}

// One thing check found: what kind, where, and the line for people.
struct Problem {
    const char* kind;
    // Here and in entry, -1 means that the problem has no such place; jsonNumberOrNull turns it
    // into null.
    int block = -1;
    int entry = -1;
    const uint8_t* name = nullptr; // the entry's, when it is about a program
    std::string text;
};

// The text is copied, which lets checkReport reuse one line buffer for all its findings. The name
// is kept as a pointer, so the directory entry must outlive the list.
void addProblem(std::vector<Problem>& problems, const char* kind, int block, int entry,
                const uint8_t* name, const char* text) {
    Problem p;
    p.kind = kind;
    p.block = block;
    p.entry = entry;
    p.name = name;
    p.text = text;
    problems.push_back(p);
}

Json jsonNumberOrNull(int n) {
    return n < 0 ? Json() : Json(n);
}

// The name as the unit compares it: up to the first NUL.
std::string nameKey(const DirectoryEntry& e) {
    // A name that fills its whole field has no NUL, so strnlen keeps the read inside the field.
    // Names that differ only after the first NUL get the same key.
    const char* name = reinterpret_cast<const char*>(e.name);
    return std::string(name, strnlen(name, ProgramNameLength));
}

} // namespace

// Fills out and returns ExitDone or ExitProblems when the check ran to its end. With another exit
// code the survey failed and out is empty, which checkBeside uses to tell a report from none.
int checkReport(Session& session, bool json, std::string& out) {
    out.clear();
    std::vector<BlockState> blocks;
    const int surveyed = survey(session, blocks, "check");
    if (surveyed != ExitDone)
        return surveyed;
    std::vector<Problem> problems;
    const std::vector<bool> owned = ownedBlocks(blocks);
    char line[512];
    for (int n = 0; n < BlockCount; ++n) {
        const BlockState& b = blocks[static_cast<size_t>(n)];
        // A bad block gets one of three wordings: a program's long block whose first 2560 bytes
        // still verify, a block of known length, or, with length 0, one the unit refused to give.
        if (b.good)
            continue;
        // WriteProgram renews only the first 2560 bytes' checksum of a long block.
        if (b.length == LongBlockLength && b.bytesKnown && owned[static_cast<size_t>(n)] &&
            verifyBlock(b.bytes, ShortBlockLength))
            std::snprintf(line, sizeof line,
                          "block %d: bad checksum (3840-byte block); its program's 2560 bytes are "
                          "good: ReadBlock refuses it, ReadProgram and backup still read them",
                          n);
        else if (b.length != 0)
            std::snprintf(line, sizeof line, "block %d: bad checksum (%d-byte block)", n, b.length);
        else
            std::snprintf(line, sizeof line, "block %d: bad checksum (the unit refuses it)", n);
        addProblem(problems, "bad_checksum", n, -1, nullptr, line);
    }
    // Entries: their data blocks as ReadProgram tests them, names given twice, block 6.
    std::map<std::string, std::string> seen;
    for (int d = 0; d < ListedDirectoryBlocks; ++d) {
        const int blockNumber = FirstDirectoryBlock + d;
        if (!blocks[static_cast<size_t>(blockNumber)].bytesKnown)
            continue;
        for (int i = 0; i < EntriesPerBlock; ++i) {
            const DirectoryEntry* e = entryOf(blocks[static_cast<size_t>(blockNumber)], i);
            // A marker of 0 is a free slot; whatever its other bytes hold is not looked at.
            if (e->usedMarker == 0)
                continue;
            char where[64];
            std::snprintf(where, sizeof where, "block %d entry %d", blockNumber, i);
            const std::string name = entryName(e);
            const std::string key = nameKey(*e);
            // The first place of a name stays in the map, so a name found three times gives two
            // problems, both pointing back to the first place.
            auto earlier = seen.find(key);
            if (earlier != seen.end()) {
                std::snprintf(line, sizeof line, "program %s: the name is in %s and in %s",
                              name.c_str(), earlier->second.c_str(), where);
                addProblem(problems, "duplicate_name", blockNumber, i, e->name, line);
            } else {
                seen[key] = where;
            }
            // Comes after the duplicate test, so an entry here can be reported for both reasons.
            // The continue skips the data block test, which applies to the searched directory
            // blocks.
            if (d >= SearchedDirectoryBlocks) {
                std::snprintf(line, sizeof line,
                              "program %s (%s): listed, but block 6 is never searched: it cannot "
                              "be read, replaced, deleted or renamed by name",
                              name.c_str(), where);
                addProblem(problems, "block6_entry", blockNumber, i, e->name, line);
                continue;
            }
            // An entry does not store where its data is; the block follows from the entry's
            // position in the directory.
            const int data = programDataBlock(d, i);
            const BlockState& db = blocks[static_cast<size_t>(data)];
            bool dataBad;
            if (db.bytesKnown) {
                // Tests the first 2560 bytes alone, even in a long block. A block reported above
                // as bad in its full length can therefore pass here, because its program can still
                // be read.
                dataBad = !verifyBlock(db.bytes, ShortBlockLength);
            } else {
                uint8_t program[ProgramFileSize];
                // Without the block's bytes the controller is asked to read the program by name.
                // Only a refusal for a bad block counts against the data; other failures add no
                // problem.
                const int result = session.controller().readProgram(e->name, program);
                dataBad =
                    result == ControllerRefused && session.controller().refusal() == ErrorBadBlock;
            }
            if (dataBad) {
                std::snprintf(line, sizeof line,
                              "program %s (%s): its data block %d fails its checksum", name.c_str(),
                              where, data);
                // The block given is the data block, but the entry number counts within the
                // directory block, which the text names. The two numbers do not belong to the same
                // block.
                addProblem(problems, "bad_data_block", data, i, e->name, line);
            }
        }
    }
    // The lossless format keeps any layout; a raw image, or a unit's next raw save, does not.
    const Layout layout = layoutOf(blocks);
    // Not a problem for a session that keeps any layout. It concerns the disk as a whole, so
    // block, entry and name are left out.
    if (!layout.saveable && !session.keepsAnyLayout()) {
        std::snprintf(line, sizeof line,
                      "layout %s: neither 409600 nor 601600 bytes, so it cannot be saved as an "
                      "image",
                      layout.text.c_str());
        addProblem(problems, "layout", -1, -1, nullptr, line);
    }
    if (json) {
        Json list = Json::array();
        for (const Problem& p : problems) {
            Json item = Json{{"kind", p.kind},
                             {"block", jsonNumberOrNull(p.block)},
                             {"entry", jsonNumberOrNull(p.entry)}};
            if (p.name != nullptr) {
                putField(item, "name", p.name, ProgramNameLength);
            } else {
                // Both keys are set to null rather than dropped when the problem is not about a
                // program.
                item["name"] = nullptr;
                item["name_hex"] = nullptr;
            }
            item["text"] = p.text;
            list.push_back(item);
        }
        out = jsonDump(Json{{"target", session.name()}, {"problems", list}}, 2) + "\n";
        return problems.empty() ? ExitDone : ExitProblems;
    }
    for (const Problem& p : problems)
        out += p.text + "\n";
    // The text form needs a line to say that nothing was found; the JSON form shows it by an empty
    // list.
    if (problems.empty()) {
        out += session.name() + ": no problems found\n";
        return ExitDone;
    }
    return ExitProblems;
}

int verbCheck(Session& session, const Options& options) {
    std::string report;
    const int result = checkReport(session, options.json, report);
    // Printed before the result is considered: a report with problems is still the answer, and
    // after a failed survey it is empty. fputs leaves a percent sign in a name as it is.
    std::fputs(report.c_str(), stdout);
    return result;
}

int verbMap(Session& session, const Options&) {
    std::vector<BlockState> blocks;
    const int surveyed = survey(session, blocks, "map");
    if (surveyed != ExitDone)
        return surveyed;
    const std::vector<bool> owned = ownedBlocks(blocks);
    // Without a terminal the escape sequences would end up as stray characters in a file or pipe.
    const bool colour = stdoutIsTerminal();
    // Seven spaces match the width of the row label "%5d  " below, and "%-3d" matches the three
    // characters printed for a block, so the column numbers stand above their blocks.
    std::printf("       ");
    for (int c = 0; c < 16; ++c)
        std::printf("%-3d", c);
    std::printf("\n");
    for (int n = 0; n < BlockCount; ++n) {
        // Rows are labelled with the number of their first block, so block 37 is in row 32 under
        // column 5.
        if (n % 16 == 0)
            std::printf("%5d  ", n);
        const char kind = blockKind(blocks, owned, n);
        const char* paint = kind == 'X'   ? "\033[1;37;41m"
                            : kind == 'D' ? "\033[1;34m"
                            : kind == 'P' ? "\033[32m"
                            : kind == '.' ? "\033[2m"
                                          : "";
        const char size = guessedLength(blocks, n) == LongBlockLength ? '+' : ' ';
        // The colour is reset before the space between cells, so a background does not run into
        // the next one. Kinds with an empty paint go the plain way.
        if (colour && paint[0] != 0)
            std::printf("%s%c%c\033[0m ", paint, kind, size);
        else
            std::printf("%c%c ", kind, size);
        if (n % 16 == 15)
            std::printf("\n");
    }
    std::printf("\nD directory  P program data  . free data  o other  X bad checksum"
                "  + 3840-byte block (else 2560)\n");
    return ExitDone;
}

int verbInfo(Session& session, const Options& options) {
    std::vector<BlockState> blocks;
    const int surveyed = survey(session, blocks, "info");
    if (surveyed != ExitDone)
        return surveyed;
    // Counted apart because entries in block 6 cannot be reached by name and take none of the 100
    // places that used is subtracted from.
    int used = 0, block6 = 0;
    for (int d = 0; d < ListedDirectoryBlocks; ++d) {
        if (!blocks[static_cast<size_t>(FirstDirectoryBlock + d)].bytesKnown)
            continue;
        for (int i = 0; i < EntriesPerBlock; ++i) {
            if (entryOf(blocks[static_cast<size_t>(FirstDirectoryBlock + d)], i)->usedMarker == 0)
                continue;
            if (d < SearchedDirectoryBlocks)
                ++used;
            else
                ++block6;
        }
    }
    // The same list is gathered twice: as text with spaces between the numbers, and as an array
    // for --json.
    std::string bad; // "3 17"
    Json badJson = Json::array();
    for (int n = 0; n < BlockCount; ++n) {
        if (blocks[static_cast<size_t>(n)].good)
            continue;
        bad += (bad.empty() ? "" : " ") + std::to_string(n);
        badJson.push_back(n);
    }
    const Layout layout = layoutOf(blocks);
    // An unreadable directory block was skipped in the count above, so used would be too low; the
    // text form then says "unknown" instead of a number.
    const bool directoryRead = directoryKnown(blocks, 0) && directoryKnown(blocks, 1);
    if (options.json) {
        printJson(Json{{"target", session.name()},
                       {"format", session.formatName()},
                       {"layout", layout.text},
                       {"size", layout.size},
                       {"programs", used},
                       {"free", 100 - used},
                       {"block6_entries", block6},
                       {"bad_blocks", badJson}});
        return ExitDone;
    }
    std::printf("target:         %s\n", session.name().c_str());
    std::printf("format:         %s\n", session.formatName().c_str());
    std::printf("layout:         %s\n", layout.text.c_str());
    if (directoryRead)
        std::printf("programs:       %d used, %d free of 100\n", used, 100 - used);
    else
        std::printf("programs:       unknown (a directory block is bad)\n");
    std::printf("block 6:        %d entr%s (listed, not reachable by name)\n", block6,
                block6 == 1 ? "y" : "ies");
    std::printf("bad blocks:     %s\n", bad.empty() ? "none" : bad.c_str());
    return ExitDone;
}

int verbDiff(const Options& options) {
    // Both are made from the same options; what sets them apart is how they are opened below. a is
    // the old side and b the new: a program found only in b counts as added.
    Session a(options), b(options);
    int opened;
    if (liveTarget(options)) {
        if (options.args.size() != 1) {
            complain("diff: with --device or --unit, give one image to compare the unit with");
            return ExitUsage;
        }
        // b is opened only if a was, so opened holds the first failure and one test after the
        // branches is enough.
        opened = a.openLive(true);
        if (opened == ExitDone)
            opened = b.openImage(options.args[0], false);
    } else {
        if (options.args.size() != 2) {
            complain("diff: give two targets");
            return ExitUsage;
        }
        opened = a.openImage(options.args[0], false);
        if (opened == ExitDone)
            opened = b.openImage(options.args[1], false);
    }
    if (opened != ExitDone)
        return opened;
    // The maps and the result lists below point into these two vectors, so they must stay
    // unchanged until the output is finished.
    std::vector<DirectoryEntry> la, lb;
    int result = a.controller().readEntries(la);
    if (result != ControllerDone)
        return a.failed(result, a.name().c_str());
    result = b.controller().readEntries(lb);
    if (result != ControllerDone)
        return b.failed(result, b.name().c_str());
    // Programs are matched by the name up to its first NUL. emplace keeps the first of several
    // equal names, and the map's order sorts the output by name.
    std::map<std::string, const DirectoryEntry*> ma, mb;
    for (const DirectoryEntry& e : la)
        ma.emplace(nameKey(e), &e);
    for (const DirectoryEntry& e : lb)
        mb.emplace(nameKey(e), &e);
    struct Change {
        const DirectoryEntry* entry;
        bool info, data;
    };
    std::vector<const DirectoryEntry*> removed, added, unreadable;
    std::vector<Change> changed;
    for (const auto& [name, e] : ma) {
        if (mb.count(name) == 0) {
            removed.push_back(e);
            continue;
        }
        uint8_t pa[ProgramFileSize], pb[ProgramFileSize];
        const int ra = a.controller().readProgram(e->name, pa);
        const int rb = b.controller().readProgram(e->name, pb);
        // One failed read is enough, as there is nothing to compare with. The note names a when
        // both reads failed.
        if (ra != ControllerDone || rb != ControllerDone) {
            note("%s could not be read from %s", entryName(e).c_str(),
                 ra != ControllerDone ? a.name().c_str() : b.name().c_str());
            unreadable.push_back(e);
            continue;
        }
        // Info and data are compared separately so the output can tell which part differs. A
        // program with both ranges equal is not listed.
        const bool info =
            std::memcmp(pa + ProgramInfoOffset, pb + ProgramInfoOffset, ProgramInfoLength) != 0;
        const bool data = std::memcmp(pa + ProgramDataOffset, pb + ProgramDataOffset,
                                      ProgramFileSize - ProgramDataOffset) != 0;
        if (info || data)
            changed.push_back({e, info, data});
    }
    // The first pass went through a's names, so programs found only in b are still to be picked
    // up.
    for (const auto& [name, e] : mb)
        if (ma.count(name) == 0)
            added.push_back(e);
    // Both sessions end after the last read; the output needs just their names and the entries
    // already held.
    a.finish();
    b.finish();
    // Unreadable programs count as differences: that they are equal has not been shown, so neither
    // "no differences" nor ExitDone may follow.
    const size_t differences = removed.size() + added.size() + unreadable.size() + changed.size();
    if (options.json) {
        auto list = [](const std::vector<const DirectoryEntry*>& entries) {
            Json out = Json::array();
            for (const DirectoryEntry* e : entries) {
                Json item = Json::object();
                putField(item, "name", e->name, ProgramNameLength);
                out.push_back(item);
            }
            return out;
        };
        Json changes = Json::array();
        for (const Change& c : changed) {
            Json item = Json::object();
            putField(item, "name", c.entry->name, ProgramNameLength);
            item["info"] = c.info;
            item["data"] = c.data;
            changes.push_back(item);
        }
        printJson(Json{{"a", a.name()},
                       {"b", b.name()},
                       {"added", list(added)},
                       {"removed", list(removed)},
                       {"changed", changes},
                       {"unreadable", list(unreadable)}});
    } else {
        for (const DirectoryEntry* e : removed)
            std::printf("- %s\n", entryName(e).c_str());
        // The comma appears only when both parts differ, giving "(info)", "(data)" or "(info,
        // data)".
        for (const Change& c : changed)
            std::printf("~ %s (%s%s%s)\n", entryName(c.entry).c_str(), c.info ? "info" : "",
                        c.info && c.data ? ", " : "", c.data ? "data" : "");
        for (const DirectoryEntry* e : unreadable)
            std::printf("? %s (could not be read)\n", entryName(e).c_str());
        for (const DirectoryEntry* e : added)
            std::printf("+ %s\n", entryName(e).c_str());
        if (differences == 0)
            std::printf("no differences\n");
    }
    // The exit code is the same for text and JSON, so a script can rely on it without reading the
    // output.
    return differences == 0 ? ExitDone : ExitProblems;
}
