// The durable file writer and the file-system facts on real files: whole or nothing, every failed
// call reported, links followed, and a FIFO that never blocks a read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "zorvex/test_files.h"

using namespace zorvextest;

namespace {

// The lengths differ, 5000 against 70000, so the two can't compare equal and a test can tell from
// the bytes alone whether the old or the new content stands at the target.
const std::vector<uint8_t> OldBytes = patterned(5000, 1);
const std::vector<uint8_t> NewBytes = patterned(70000, 2);

// What a file holds, or nothing at all.
struct Content {
    // Kept apart from the bytes so that an empty file and a missing one compare unequal. When it
    // is false the bytes must be empty, as in Missing, since the comparison looks at both members.
    bool exists;
    std::vector<uint8_t> bytes;
    bool operator==(const Content& other) const {
        return exists == other.exists && bytes == other.bytes;
    }
};
const Content Missing{false, {}};

// The error_code form of exists doesn't throw; a path that can't be examined counts as Missing,
// just like one that isn't there.
Content contentOf(const std::string& path) {
    std::error_code error;
    if (!fs::exists(path, error))
        return Missing;
    return Content{true, readBytes(path)};
}

// Removes the file first, so that asking for Missing also clears what an earlier round left. The
// ASSERT leaves only this helper: a failed write marks the test as failed, but the caller goes on.
void setContent(const std::string& path, const Content& content) {
    std::error_code error;
    fs::remove(path, error);
    if (content.exists) {
        ASSERT_TRUE(writeBytes(path, content.bytes));
    }
}

std::vector<uint8_t> joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The size of the caller's array is lost in the char pointer, so FileErrorSize is passed on as a
// constant: a caller must hand in a buffer of at least that many bytes.
int write(const std::string& path, const std::vector<uint8_t>& bytes, DurableMode mode,
          char* error) {
    DurableWrite how;
    how.mode = mode;
    return durableWrite(path.c_str(), bytes.data(), bytes.size(), how, error, FileErrorSize);
}

const char* modeName(DurableMode mode) {
    return mode == DurableReplace ? "replace" : "create";
}

} // namespace

// Runs both modes with the name free and with it taken. Only a create over an existing file is
// turned down: it answers DurableExists and the old bytes stay.
TEST(DurableWrite, ReplacesCreatesAndNeverReplacesInCreateMode) {
    struct Case {
        DurableMode mode;
        bool existing;
        int result;
        bool newBytes;
    };
    const Case cases[] = {
        {DurableReplace, false, DurableDone, true},
        {DurableReplace, true, DurableDone, true},
        {DurableCreate, false, DurableDone, true},
        {DurableCreate, true, DurableExists, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(modeName(c.mode)) + (c.existing ? " over a file" : " anew"));
        TempDir dir("durable-modes");
        ASSERT_TRUE(dir.ok());
        const std::string target = dir.file("disk.img");
        if (c.existing) {
            ASSERT_TRUE(writeBytes(target, OldBytes));
        }
        char error[FileErrorSize] = "";
        EXPECT_EQ(write(target, NewBytes, c.mode, error), c.result) << error;
        EXPECT_TRUE(readBytes(target) == (c.newBytes ? NewBytes : OldBytes));
        // The folder must list the target and nothing else, which also shows that the refused
        // create left no temporary file behind.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"disk.img"});
        if (c.result == DurableExists) {
            EXPECT_NE(std::strstr(error, "disk.img"), nullptr) << error;
        }
    }
}

namespace {
// The context for DurableWrite::beforeName. It records what the write shows it, and by its two
// settings plays another program taking the name or a refusal.
struct Hook {
    std::string target;
    std::string sawPath;
    Content sawContent;
    bool makeTarget = false; // another program takes the name meanwhile
    // What call returns: 0 lets the write go on, anything else stops it.
    int refuse = 0;
    // Static, so that it fits a plain function pointer; the object comes back through context. On
    // a refusal it puts its own reason into error, which the test later looks for in the buffer it
    // gave to durableWrite.
    static int call(void* context, const char* temporaryPath, char* error, size_t errorSize) {
        Hook* self = static_cast<Hook*>(context);
        self->sawPath = temporaryPath;
        // The content has to be read during the call, because the temporary name is gone once the
        // write has ended.
        self->sawContent = contentOf(temporaryPath);
        if (self->makeTarget)
            writeBytes(self->target, OldBytes);
        if (self->refuse != 0)
            std::snprintf(error, errorSize, "locking %s: held by another", temporaryPath);
        return self->refuse;
    }
};
} // namespace

TEST(DurableWrite, ItsTemporaryFilesAreToldByNameWithTheWritersProcess) {
    struct Case {
        const char* name;
        // The process number expected from the name, or 0 where the name isn't that of a temporary
        // file. In ".disk.img.tmp-x.tmp-77-3" the last ".tmp-" counts, which gives 77; a missing
        // leading dot, an empty target name or a stray character in either number gives 0.
        long writer;
    };
    // clang-format off
    const Case cases[] = {
        {".disk.img.tmp-4242-0", 4242},  {".a.tmp-1-17", 1},
        {".disk.img.tmp-x.tmp-77-3", 77}, {"disk.img.tmp-4242-0", 0},
        {".tmp-4242-0", 0},               {".disk.img.tmp-4242", 0},
        {".disk.img.tmp-4242-", 0},       {".disk.img.tmp--0", 0},
        {".disk.img.tmp-42a-0", 0},       {".disk.img.tmp-42-0x", 0},
        {".disk.img", 0},                 {"", 0},
        {".", 0},                         {"..", 0},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(durableTemporaryWriter(c.name), c.writer) << c.name;

    // The name a write really uses, seen by its hook.
    TempDir dir("durable-names");
    ASSERT_TRUE(dir.ok());
    std::string seen;
    DurableWrite how;
    // A lambda without captures, as only such a one converts to a function pointer; the string it
    // fills travels through context instead. Returning 0 lets the write finish.
    how.beforeName = [](void* context, const char* temporaryPath, char*, size_t) {
        *static_cast<std::string*>(context) = fs::path(temporaryPath).filename().string();
        return 0;
    };
    how.context = &seen;
    char error[FileErrorSize] = "";
    ASSERT_EQ(durableWrite(dir.file("disk.img").c_str(), NewBytes.data(), NewBytes.size(), how,
                           error, sizeof error),
              DurableDone)
        << error;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(seen.rfind(".disk.img.tmp-", 0), 0u) << seen;
    // Ties the parser to the names the writer really makes. The table alone would still pass if
    // the writer began to name its files in another way.
    EXPECT_GT(durableTemporaryWriter(seen.c_str()), 0) << seen;
}

// The hook runs when the temporary file is complete but the target's name is not yet given. In the
// last case the name is free when the write starts and is taken by the hook, so a check made only
// at the start would miss it.
TEST(DurableWrite, TheHookSeesTheWholeFileBesideTheTargetAndCanStopTheWrite) {
    struct Case {
        const char* what;
        DurableMode mode;
        bool makeTarget;
        int refuse;
        int result;
    };
    const Case cases[] = {
        {"a replace goes on", DurableReplace, false, 0, DurableDone},
        {"a refusing hook stops it", DurableReplace, false, 1, DurableFailed},
        {"a create loses to a file made meanwhile", DurableCreate, true, 0, DurableExists},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("durable-hook");
        ASSERT_TRUE(dir.ok());
        Hook hook;
        hook.target = dir.file("disk.img");
        hook.makeTarget = c.makeTarget;
        hook.refuse = c.refuse;
        // The create case starts without a file, so that only the one its hook makes can lead to
        // DurableExists.
        if (c.mode == DurableReplace) {
            ASSERT_TRUE(writeBytes(hook.target, OldBytes));
        }
        DurableWrite how;
        how.mode = c.mode;
        how.beforeName = Hook::call;
        how.context = &hook;
        char error[FileErrorSize] = "";
        EXPECT_EQ(durableWrite(hook.target.c_str(), NewBytes.data(), NewBytes.size(), how, error,
                               sizeof error),
                  c.result)
            << error;
        // Holds for the refused and the losing write too: the new bytes were all in place before
        // the hook was asked.
        EXPECT_TRUE(hook.sawContent == (Content{true, NewBytes}));
        // The temporary file must lie in the target's own folder, since a rename can't move a file
        // from one file system to another.
        EXPECT_EQ(fs::path(hook.sawPath).parent_path(), dir.path());
        // In the create case the old bytes are those the hook wrote, so this shows that the other
        // program's file survived.
        EXPECT_TRUE(readBytes(hook.target) == (c.result == DurableDone ? NewBytes : OldBytes));
        EXPECT_EQ(dir.names(), std::vector<std::string>{"disk.img"});
        if (c.refuse != 0) {
            EXPECT_NE(std::strstr(error, "held by another"), nullptr) << error;
        }
    }
}

// Each file-system call of a good write fails in turn, as a full or failing
// disk would fail it: the failure is reported, the target is old or new and
// whole, and no temporary file stays.
TEST(DurableWrite, EveryFailedCallIsReportedAndLeavesTheOldFileOrTheNewWhole) {
    struct Case {
        DurableMode mode;
        bool existing;
    };
    const Case cases[] = {{DurableReplace, true}, {DurableReplace, false}, {DurableCreate, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(modeName(c.mode)) + (c.existing ? " over a file" : " anew"));
        TempDir dir("durable-faults");
        ASSERT_TRUE(dir.ok());
        const std::string target = dir.file("disk.img");
        const Content before = c.existing ? Content{true, OldBytes} : Missing;
        const Content after{true, NewBytes};
        char error[FileErrorSize];

        setContent(target, before);
        // The counter is a running total, so the calls of one write are the difference between two
        // readings. This good run sets how many faults the loop below has to try.
        const int start = durableCallsMade();
        ASSERT_EQ(write(target, NewBytes, c.mode, error), DurableDone) << error;
        const int calls = durableCallsMade() - start;
        ASSERT_GE(calls, 5) << "a write that makes so few calls cannot be durable";

        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " fails");
            // Each round starts from the same state, because an earlier one may have left the new
            // file in place. The fault is armed only after this, so that it falls within the
            // write.
            setContent(target, before);
            error[0] = 0;
            durableFailAt(n);
            const int result = write(target, NewBytes, c.mode, error);
            // Disarmed before anything is checked. Nothing between arming and this line may leave
            // the test early, or the fault would stay armed for whatever runs next.
            durableFailAt(0);
            // Every call of a good run matters: none fails unnoticed.
            EXPECT_NE(result, DurableDone);
            EXPECT_NE(error[0], 0);
            // DurableUnsynced means the new file already has its name but a later call failed, so
            // the target must hold all the new bytes. With every other failure the target must be
            // as it was, missing included.
            if (result == DurableUnsynced)
                EXPECT_TRUE(contentOf(target) == after);
            else
                EXPECT_TRUE(contentOf(target) == before) << "result " << result << ": " << error;
            // With no file at the start, the folder must be empty after a failure, unless the
            // result is DurableUnsynced and the new file stands there. Any other entry would be a
            // temporary file left behind.
            EXPECT_EQ(dir.names(), before.exists || result == DurableUnsynced
                                       ? std::vector<std::string>{"disk.img"}
                                       : std::vector<std::string>{});
        }
        // Past the last call nothing fails.
        setContent(target, before);
        // One beyond the count taken above: if this write failed, it would make more calls than
        // the loop has tried.
        durableFailAt(calls + 1);
        EXPECT_EQ(write(target, NewBytes, c.mode, error), DurableDone) << error;
        // That fault was never reached and is still pending; left armed, it could strike in the
        // next case.
        durableFailAt(0);
    }
}

// Works like the fault test for whole writes: a good run counts the calls, then each one fails in
// turn. Here the run is made of an open, a write and a close.
TEST(AppendFile, AppendsKeepTheirSizeAndEveryFailedCallIsReported) {
    const std::vector<uint8_t> record = patterned(300, 3);
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "to a file" : "to a new file");
        TempDir dir("durable-append");
        ASSERT_TRUE(dir.ok());
        const std::string path = dir.file("disk.journal");
        const Content before = existing ? Content{true, OldBytes} : Missing;
        // For a new file the earlier bytes are empty, so this is the record alone; for an existing
        // one it is 5000 + 300 bytes.
        const std::vector<uint8_t> grown = joined(before.bytes, record);
        char error[FileErrorSize];

        setContent(path, before);
        const int start = durableCallsMade();
        AppendFile* file = appendFileOpen(path.c_str(), error, sizeof error);
        ASSERT_NE(file, nullptr) << error;
        // The size on opening counts what the file already holds: 5000 for the existing file, 0
        // for the new one.
        EXPECT_EQ(appendFileSize(file), static_cast<int64_t>(before.bytes.size()));
        ASSERT_EQ(appendFileWrite(file, record.data(), record.size(), error, sizeof error), 0);
        EXPECT_EQ(appendFileSize(file), static_cast<int64_t>(grown.size()));
        appendFileClose(file);
        // The reading is taken after the close, so a counted call made by the close would be tried
        // too. Since the loop wants the open or the write to fail for every n, the close can't
        // make a counted call without failing this test.
        const int calls = durableCallsMade() - start;
        EXPECT_TRUE(readBytes(path) == grown);

        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " fails");
            setContent(path, before);
            error[0] = 0;
            durableFailAt(n);
            file = appendFileOpen(path.c_str(), error, sizeof error);
            // Starts as a failure, so that an open that fails satisfies the same check as a write
            // that fails.
            int written = -1;
            if (file != nullptr) {
                written = appendFileWrite(file, record.data(), record.size(), error, sizeof error);
                appendFileClose(file);
            }
            durableFailAt(0);
            EXPECT_NE(written, 0);
            EXPECT_NE(error[0], 0);
            const Content now = contentOf(path);
            // A failed open must not even leave an empty new file: before is Missing there, which
            // differs from an existing file without bytes. Once the open has succeeded an empty
            // file is allowed, but part of a record is not.
            if (file == nullptr)
                EXPECT_TRUE(now == before) << error;
            else // opened, the file exists: as it was, or with the whole record
                EXPECT_TRUE(now == (Content{true, before.bytes}) || now == (Content{true, grown}))
                    << error;
        }
    }
}

TEST(DurableRenameAndRemove, ReplaceTheTargetRemoveAMissingFileAndNameTheFailure) {
    TempDir dir("durable-rename");
    ASSERT_TRUE(dir.ok());
    const std::string from = dir.file("a.img");
    const std::string to = dir.file("b.img");
    ASSERT_TRUE(writeBytes(from, NewBytes));
    ASSERT_TRUE(writeBytes(to, OldBytes));
    char error[FileErrorSize] = "";
    // The target exists with other bytes, so this rename has to replace it.
    EXPECT_EQ(durableRename(from.c_str(), to.c_str(), error, sizeof error), 0) << error;
    EXPECT_TRUE(readBytes(to) == NewBytes);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"b.img"});

    // The first rename took a.img away, so the same call must now fail, and its message must name
    // the action and both paths.
    EXPECT_EQ(durableRename(from.c_str(), to.c_str(), error, sizeof error), -1);
    EXPECT_NE(std::strstr(error, "renaming"), nullptr) << error;
    EXPECT_NE(std::strstr(error, "a.img"), nullptr) << error;
    EXPECT_NE(std::strstr(error, "b.img"), nullptr) << error;

    EXPECT_EQ(durableRemove(to.c_str(), error, sizeof error), 0) << error;
    // The file is already gone by now: removing a missing file counts as success, so a caller may
    // repeat a removal.
    EXPECT_EQ(durableRemove(to.c_str(), error, sizeof error), 0) << error;
    EXPECT_TRUE(dir.names().empty());
}

TEST(FileFacts, TellKindSizeIdentityAndWhetherWritable) {
    TempDir dir("file-facts");
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("disk.img");
    const std::string second = dir.file("second-name.img");
    ASSERT_TRUE(writeBytes(file, OldBytes));
    // A second name for the same file, not a copy: the link count becomes 2, and both names must
    // report the same volume and file id.
    fs::create_hard_link(file, second);
    ASSERT_TRUE(writeBytes(dir.file("other.img"), OldBytes));
    char error[FileErrorSize] = "";

    FileFacts facts, again, other;
    ASSERT_EQ(fileFacts(file.c_str(), facts, error, sizeof error), 0) << error;
    EXPECT_EQ(facts.kind, FileRegular);
    EXPECT_EQ(facts.size, static_cast<int64_t>(OldBytes.size()));
    EXPECT_EQ(facts.links, 2u);
    EXPECT_TRUE(facts.writable);
    ASSERT_EQ(fileFacts(second.c_str(), again, error, sizeof error), 0) << error;
    EXPECT_EQ(again.volume, facts.volume);
    EXPECT_EQ(again.fileId, facts.fileId);
    ASSERT_EQ(fileFacts(dir.file("other.img").c_str(), other, error, sizeof error), 0) << error;
    // This file holds the same bytes as the first, yet must have another id: identity doesn't rest
    // on content.
    EXPECT_NE(other.fileId, facts.fileId);

    // Takes the write permission from owner, group and others, so that no write bit is left to
    // make the file count as writable.
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ASSERT_EQ(fileFacts(file.c_str(), facts, error, sizeof error), 0) << error;
    EXPECT_FALSE(facts.writable);
    // Puts the owner's write permission back, since a read-only file can resist deletion on
    // Windows and this folder is a temporary one.
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);

    ASSERT_EQ(fileFacts(dir.path().string().c_str(), facts, error, sizeof error), 0) << error;
    EXPECT_EQ(facts.kind, FileDirectory);
    // A missing path is an answer and not a failure: the call returns 0 and the kind says
    // FileMissing. A caller must look at the kind before using the other facts.
    ASSERT_EQ(fileFacts(dir.file("none").c_str(), facts, error, sizeof error), 0) << error;
    EXPECT_EQ(facts.kind, FileMissing);
}

TEST(ResolvedPath, GivesOneAbsoluteNameForEverySpellingAndTheReasonWhenMissing) {
    TempDir dir("resolved-path");
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir.path() / "sub");
    const std::string file = dir.file("disk.img");
    ASSERT_TRUE(writeBytes(file, OldBytes));
    char error[FileErrorSize] = "";
    const std::string resolved = resolvedPath(file.c_str(), error, sizeof error);
    ASSERT_FALSE(resolved.empty()) << error;
    EXPECT_TRUE(fs::path(resolved).is_absolute()) << resolved;
    // Compares the files and not the texts: the temporary folder may itself be reached through a
    // link, and then the resolved name is spelled differently from the one given.
    EXPECT_TRUE(fs::equivalent(resolved, file));
    // The folder "sub" has to exist for this, because POSIX systems walk through it before they go
    // up again with "..".
    const std::string roundabout = (dir.path() / "sub" / ".." / "." / "disk.img").string();
    EXPECT_EQ(resolvedPath(roundabout.c_str(), error, sizeof error), resolved) << error;
    {
        // A relative name counts from the working directory, so "../disk.img" seen from "sub" is
        // the same file. The braces keep the change to this one check.
        WorkingDirectory cwd(dir.path() / "sub");
        EXPECT_EQ(resolvedPath("../disk.img", error, sizeof error), resolved) << error;
    }
#ifndef _WIN32
    // A relative link target counts from the folder that holds the link, so this one leads from
    // "sub" up to disk.img, whatever the working directory is.
    ASSERT_EQ(::symlink("../disk.img", (dir.path() / "sub" / "link.img").c_str()), 0);
    EXPECT_EQ(resolvedPath((dir.path() / "sub" / "link.img").c_str(), error, sizeof error),
              resolved)
        << error;
#endif
    error[0] = 0;
    // An empty string is the sign of failure, so a caller must test for it before using the result
    // as a path; the reason is in error.
    EXPECT_EQ(resolvedPath(dir.file("none.img").c_str(), error, sizeof error), "");
    EXPECT_NE(std::strstr(error, "none.img"), nullptr) << error;
}

TEST(ReadFile, ReadsARegularFileWholeAndHoldsItToTheLimit) {
    TempDir dir("read-file");
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("disk.img");
    ASSERT_TRUE(writeBytes(file, NewBytes));
    char error[FileErrorSize] = "";
    std::vector<uint8_t> bytes;
    // The limit is inclusive: a file of 70000 bytes passes with a limit of 70000, and the call
    // below with 69999 is refused as too large.
    ASSERT_EQ(readWholeFile(file.c_str(), NewBytes.size(), bytes, error, sizeof error), 0) << error;
    EXPECT_TRUE(bytes == NewBytes);
    EXPECT_EQ(readWholeFile(file.c_str(), NewBytes.size() - 1, bytes, error, sizeof error), -1);
    EXPECT_NE(std::strstr(error, "too large"), nullptr) << error;

    ReadFile* stream = readFileOpen(file.c_str(), error, sizeof error);
    ASSERT_NE(stream, nullptr) << error;
    std::vector<uint8_t> pieces;
    uint8_t piece[4096];
    long got;
    // Each call gives at most 4096 bytes, so 70000 bytes need at least 18 calls and the last piece
    // can't fill the buffer. Only the first got bytes of the piece are valid.
    while ((got = readFileRead(stream, piece, sizeof piece, error, sizeof error)) > 0)
        pieces.insert(pieces.end(), piece, piece + got);
    // The loop ends on 0 at the end of the file and on a negative value after an error; this tells
    // the two apart.
    EXPECT_EQ(got, 0) << error;
    readFileClose(stream);
    EXPECT_TRUE(pieces == NewBytes);

    struct Refused {
        std::string path;
        // A part of the message that must appear, not the whole of it.
        const char* reason;
    };
    std::vector<Refused> refused = {
        {dir.path().string(), "not a regular file"},
        {dir.file("none.img"), "none.img"},
    };
#ifndef _WIN32
    // Reading this device would succeed and give no bytes, so without a look at the kind it would
    // pass for an empty file.
    refused.push_back({"/dev/null", "not a regular file (a character device)"});
#endif
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.path);
        error[0] = 0;
        EXPECT_EQ(readFileOpen(r.path.c_str(), error, sizeof error), nullptr);
        // Checked before readWholeFile runs, since that call is given the same buffer.
        EXPECT_NE(std::strstr(error, r.reason), nullptr) << error;
        EXPECT_EQ(readWholeFile(r.path.c_str(), 1000, bytes, error, sizeof error), -1);
    }
}

#ifndef _WIN32
// Opening a FIFO that has no writer blocks for good; the refusal must come first.
TEST(ReadFile, RefusesAFifoAtOnce) {
    TempDir dir("read-fifo");
    ASSERT_TRUE(dir.ok());
    const std::string fifo = dir.file("disk.img");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    char error[FileErrorSize] = "";
    // The open runs on a thread of its own so that the test can stop waiting for it. Without
    // launch::async the call might be deferred, and wait_for would then never report it as ready.
    auto opened = std::async(std::launch::async,
                             [&] { return readFileOpen(fifo.c_str(), error, sizeof error); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Lets the blocked open go on, so that the test ends to say so.
        const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        // The get waits until the open has returned, so the writing end must stay open until after
        // it. If the open were left blocked, the test could not end: a future from std::async
        // waits for its thread when destroyed.
        readFileClose(opened.get());
        ::close(writer);
        FAIL() << "opening the FIFO blocked";
    }
    EXPECT_EQ(opened.get(), nullptr);
    EXPECT_NE(std::strstr(error, "not a regular file (a FIFO)"), nullptr) << error;
    EXPECT_NE(std::strstr(error, fifo.c_str()), nullptr) << error;
}

TEST(DurableWrite, ReplacesTheFileASymbolicLinkNamesAndKeepsItsOwnerGroupAndMode) {
    TempDir dir("durable-link");
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir.path() / "real");
    const std::string real = (dir.path() / "real" / "disk.img").string();
    const std::string link = dir.file("disk.img");
    ASSERT_TRUE(writeBytes(real, OldBytes));
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // Giving a file to another owner takes root's rights, so owner and group are set and checked
    // only then; the mode is checked for any user.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(real.c_str(), 1234, 2345), 0);
    }
    ASSERT_EQ(::symlink("real/disk.img", link.c_str()), 0);

    char error[FileErrorSize] = "";
    ASSERT_EQ(write(link, NewBytes, DurableReplace, error), DurableDone) << error;
    struct stat info;
    // lstat looks at the link itself, where stat would follow it. Renaming the new file onto the
    // link's own name would have turned the link into a regular file.
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_TRUE(readBytes(real) == NewBytes);
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // The mask drops the bits for the file type. Under the common umask 022 a new file would get
    // 0644, so 0640 shows that the mode was taken over from the old file.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 2345u);
    }
    // Nothing but the link and the folder may remain here, so no temporary file was left beside
    // the link.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"disk.img", "real"}));

    // A link to nothing yet: the replace makes the file it names.
    ASSERT_EQ(::symlink("real/new.img", dir.file("pending.img").c_str()), 0);
    ASSERT_EQ(write(dir.file("pending.img"), NewBytes, DurableReplace, error), DurableDone)
        << error;
    EXPECT_TRUE(readBytes((dir.path() / "real" / "new.img").string()) == NewBytes);
    // Creating never writes through a link, dangling or not.
    ASSERT_EQ(::symlink("real/later.img", dir.file("later.img").c_str()), 0);
    // The name is taken by the link even though the file it points to doesn't exist, so a create
    // must answer DurableExists.
    EXPECT_EQ(write(dir.file("later.img"), NewBytes, DurableCreate, error), DurableExists);
    EXPECT_FALSE(fs::exists(dir.path() / "real" / "later.img"));
}

TEST(DurableWrite, ANewFileHasTheUsualModeLessTheUmask) {
    TempDir dir("durable-mode");
    ASSERT_TRUE(dir.ok());
    for (mode_t mask : {022, 077}) {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process, so it is put back straight after the write. The
        // check in between is an EXPECT because an ASSERT would return before that and leave the
        // mask changed for later tests.
        const mode_t saved = ::umask(mask);
        char error[FileErrorSize] = "";
        const std::string path = dir.file(mask == 022 ? "a.img" : "b.img");
        EXPECT_EQ(write(path, NewBytes, DurableCreate, error), DurableDone) << error;
        ::umask(saved);
        struct stat info;
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // Mask 022 takes nothing from 0644, as those bits are already clear; mask 077 takes the
        // read bits of group and others and leaves 0600.
        EXPECT_EQ(info.st_mode & 07777, 0644u & ~mask);
    }
}
#endif

TEST(Folders, ListAndMakeFoldersAndTellTheReason) {
    TempDir dir("folders");
    ASSERT_TRUE(dir.ok());
    char error[FileErrorSize] = "";
    const std::string made = dir.file("backups");
    EXPECT_EQ(makeFolder(made.c_str(), error, sizeof error), 0) << error;
    // The second call finds the folder already there, which counts as success, so callers needn't
    // check first.
    EXPECT_EQ(makeFolder(made.c_str(), error, sizeof error), 0) << error;
    EXPECT_TRUE(fs::is_directory(made));
    ASSERT_TRUE(writeBytes(dir.file("b.img"), OldBytes));
    ASSERT_TRUE(writeBytes(dir.file("a.img"), OldBytes));
    // A name held by a regular file is a failure, unlike one held by a folder.
    EXPECT_EQ(makeFolder(dir.file("a.img").c_str(), error, sizeof error), -1);
    EXPECT_NE(std::strstr(error, "a.img"), nullptr) << error;
    // Only the last folder of a path is made: with its parent "none" missing, the call fails.
    EXPECT_EQ(makeFolder((dir.path() / "none" / "x").string().c_str(), error, sizeof error), -1);

    std::vector<std::string> names;
    ASSERT_EQ(listFolder(dir.path().string().c_str(), names, error, sizeof error), 0) << error;
    // The files were made with b before a, so the list must come sorted by name. It includes
    // folders but not "." or "..", and "b.img" precedes "backups" because a dot sorts before a
    // letter.
    EXPECT_EQ(names, (std::vector<std::string>{"a.img", "b.img", "backups"}));
    EXPECT_EQ(listFolder(dir.file("none").c_str(), names, error, sizeof error), -1);
    EXPECT_NE(std::strstr(error, "none"), nullptr) << error;
}

TEST(Paths, SplitAndJoinAsThisPlatformDoes) {
    struct Case {
        const char* path;
        // A bare name gives ".", so the result can always be used as a folder. A root keeps its
        // separator, while elsewhere the separators before the file name are dropped, both of them
        // in "a//disk.img".
        const char* folder;
    };
    // clang-format off
    const Case cases[] = {
        {"disk.img", "."},
        {"/disk.img", "/"},
        {"a/disk.img", "a"},
        {"/srv/vestran/disk.img", "/srv/vestran"},
        {"a//disk.img", "a"},
#ifdef _WIN32
        {"C:\\disk.img", "C:\\"},
        {"C:\\images\\disk.img", "C:\\images"},
        {"C:\\images/disk.img", "C:\\images"},
        {"\\\\server\\share\\disk.img", "\\\\server\\share"},
#endif
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(folderOfPath(c.path), c.folder) << c.path;
#ifdef _WIN32
    // A backslash is added only where the folder doesn't end in a separator, and a forward slash
    // counts as one: "C:/images/" stays as it is.
    EXPECT_EQ(joinPath("C:\\images", "disk.img"), "C:\\images\\disk.img");
    EXPECT_EQ(joinPath("C:\\", "disk.img"), "C:\\disk.img");
    EXPECT_EQ(joinPath("C:/images/", "disk.img"), "C:/images/disk.img");
    EXPECT_EQ(joinPath(".", "disk.img"), ".\\disk.img");
#else
    EXPECT_EQ(joinPath("/srv/vestran", "disk.img"), "/srv/vestran/disk.img");
    // The root already ends in a slash, so no second one is added.
    EXPECT_EQ(joinPath("/", "disk.img"), "/disk.img");
    // Splitting and joining don't give back the same text for a bare name: "disk.img" has the
    // folder ".", and joining them makes "./disk.img", which names the same file.
    EXPECT_EQ(joinPath(".", "disk.img"), "./disk.img");
#endif
}
