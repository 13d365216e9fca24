// A Windows program that loads, changes and saves an image through LIBZORVEX.dll, by ordinal, and
// hears why an export failed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "service/image_file.h"
#include "service/unit.h"
#include "zorvex.h"

namespace {

// Runs three stages in one process: it probes the DLL's export table, then loads, edits and saves
// a generated image in a temporary directory of its own, then makes exports that have to fail.
// Every stage reports through check, which adds to this shared counter, and main turns the count
// into exit code 0 or 1; 2 means the directory could not be set up. The export stage loads the
// image file the save stage wrote, so it has to run before the cleanup.
int failures = 0;

// A failed check only prints and counts, so one run can show several faults; callers that cannot
// go on must return themselves.
void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what);
        ++failures;
    }
}

// 2560 * 7 is a multiple of 256, so i * 7 alone would give identical 2560-byte blocks. The middle
// term adds 13 per block: block 0 starts with 1, block 1 with 14.
std::vector<unsigned char> patterned(size_t size) {
    std::vector<unsigned char> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(i * 7 + i / 2560 * 13 + 1);
    return out;
}

bool writeFile(const char* path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; it also flushes, so
    // a late disk error shows here.
    return std::fclose(f) == 0 && ok;
}

// A file that cannot be opened gives an empty vector, which fails the comparisons with non-empty
// contents below.
std::vector<unsigned char> readFile(const char* path) {
    std::vector<unsigned char> out;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return out;
    unsigned char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + got);
    std::fclose(f);
    return out;
}

struct Export {
    int ordinal;
    const char* name;
};
const Export exportsByOrdinal[] = {
    {1, "createContext"}, {4, "releaseContext"}, {21, "identifyLoader"}, {22, "loadDisk"},
    {23, "releaseDisk"},  {24, "exportDisk"},    {34, "loaderIdByName"}, {35, "describeLastError"}};

// Through void (*)(void), the one cast between function types that is meant to be made.
template <typename Function> Function byOrdinal(HMODULE dll, int ordinal) {
    typedef void (*Plain)(void);
    // MAKEINTRESOURCEA passes the number in place of a name pointer. An absent ordinal stays null
    // through both casts, so callers have to test the result.
    return reinterpret_cast<Function>(
        reinterpret_cast<Plain>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))));
}

void checkBinding() {
    // Loaded by the import table before main, under its own name.
    HMODULE dll = GetModuleHandleA("LIBZORVEX.dll");
    check(dll != nullptr, "LIBZORVEX.dll is not loaded");
    if (dll == nullptr)
        return;
    for (const Export& e : exportsByOrdinal) {
        check(GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal)) != nullptr, e.name);
        // The name lookup has to fail: the DLL must offer these entries by number only.
        check(GetProcAddress(dll, e.name) == nullptr, "an operation is exported by name");
    }
    // These numbers lie at the edges of the gaps in the table, such as 2 and 3 between 1 and 4,
    // and just past its end at 36.
    for (int other : {2, 3, 5, 20, 25, 33, 36})
        check(GetProcAddress(dll, MAKEINTRESOURCEA(other)) == nullptr, "an extra ordinal");

    // The library answers through the ordinals alone.
    typedef ZvContext (*Create)(void);
    typedef int (*Release)(ZvContext);
    typedef int (*ByName)(ZvContext, const char*);
    Create create = byOrdinal<Create>(dll, 1);
    Release release = byOrdinal<Release>(dll, 4);
    ByName byName = byOrdinal<ByName>(dll, 34);
    // The loop above has already counted a missing ordinal, so this only avoids calling through
    // null.
    if (create == nullptr || release == nullptr || byName == nullptr)
        return;
    const ZvContext context = create();
    check(context != 0, "ordinal 1 gave no context");
    check(byName(context, "ARBURG") > 0, "ordinal 34 does not know ARBURG");
    check(byName(context, "ZVBLOCKS") > 0, "ordinal 34 does not know ZVBLOCKS");
    check(byName(context, "NONE") < 0, "ordinal 34 knows a made-up format");
    check(release(context) == 0, "ordinal 4 refused a live context");
    check(release(context) < 0, "ordinal 4 released a context twice");
}

// A failed export tells why through ordinal 35: the step, the path and the
// system's words, and the old file stays as it was.
void checkReasons(const char* image, const char* work) {
    HMODULE dll = GetModuleHandleA("LIBZORVEX.dll");
    typedef int (*Describe)(ZvContext, char*, int);
    Describe describe = dll != nullptr ? byOrdinal<Describe>(dll, 35) : nullptr;
    check(describe != nullptr, "no ordinal 35");
    if (describe == nullptr)
        return;
    const ZvContext context = createContext();
    const int arburg = loaderIdByName(context, "ARBURG");
    int status = -1;
    const ZvDisk disk = loadDisk(context, image, arburg, &status);
    check(status == ZV_OK, "the image did not load through the library");

    char missing[MAX_PATH + 32];
    std::snprintf(missing, sizeof missing, "%s\\none\\out.img", work);
    char readOnly[MAX_PATH + 32];
    std::snprintf(readOnly, sizeof readOnly, "%s\\kept.img", work);
    const std::vector<unsigned char> kept = patterned(409600);
    check(writeFile(readOnly, kept), "cannot write kept.img");
    check(SetFileAttributesA(readOnly, FILE_ATTRIBUTE_READONLY) != 0, "cannot mark kept.img");
    struct Case {
        const char* target;
        const char* mentioned;
    };
    // Two ways to fail: a directory that does not exist, and an existing file marked read-only.
    const Case cases[] = {{missing, "none"}, {readOnly, "kept.img"}};
    for (const Case& c : cases) {
        check(exportDisk(context, disk, c.target, arburg) == ZV_ERROR_IO,
              "an export that cannot be written did not fail");
        char text[640] = "";
        check(describe(context, text, sizeof text) == ZV_OK, "ordinal 35 refused a live context");
        std::printf("reason: %s\n", text);
        const char* colon = std::strstr(text, ": ");
        // Something must follow the ": " separator; a text ending right after it has a terminator
        // at colon[2] and fails.
        check(std::strstr(text, c.mentioned) != nullptr && colon != nullptr && colon[2] != 0,
              "the reason does not name the file and the system's words");
        // Reading the reason must not use it up: the second call, through the import table, has to
        // give the same text.
        char again[640] = "";
        describeLastError(context, again, sizeof again);
        check(std::strcmp(text, again) == 0, "the imported call tells another reason");
    }
    check(readFile(readOnly) == kept, "the read-only file was changed");
    check(describe(0, nullptr, 0) < 0, "ordinal 35 took a null context");
    // Windows refuses to delete a read-only file, and a file left here would keep main from
    // removing the directory.
    SetFileAttributesA(readOnly, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(readOnly);
    releaseDisk(context, disk);
    releaseContext(context);
}

} // namespace

int main() {
    checkBinding();

    char base[MAX_PATH];
    char work[MAX_PATH];
    char saved[MAX_PATH];
    if (GetTempPathA(sizeof base, base) == 0 || GetCurrentDirectoryA(sizeof saved, saved) == 0)
        return 2;
    // GetTempPathA ends its result with a backslash, so none is added; the process id keeps
    // simultaneous runs apart.
    std::snprintf(work, sizeof work, "%szorvex-client-%lu", base, GetCurrentProcessId());
    // The working directory moves because TemporaryImageName is used without a directory, so that
    // file lands here and not where the program was started.
    if (!CreateDirectoryA(work, nullptr) || !SetCurrentDirectoryA(work))
        return 2;
    char image[MAX_PATH + 16];
    std::snprintf(image, sizeof image, "%s\\image.img", work);

    // A long-layout image in, two blocks changed, saved back over itself.
    std::vector<unsigned char> bytes = patterned(601600);
    check(writeFile(image, bytes), "cannot write the image");
    Unit unit;
    check(loadImage(unit, image) >= 0, "loadImage failed");
    // The long layout is 10 blocks of 2560 bytes and then 150 of 3840, 601600 in total; blocks 9
    // and 10 sit on either side of the change.
    check(blockAt(*unit.disk, 9)->longBlock == 0 && blockAt(*unit.disk, 10)->longBlock == 255,
          "the long layout was not loaded");
    check(std::memcmp(blockAt(*unit.disk, 100)->data, bytes.data() + 25600 + 90 * 3840, 3840) == 0,
          "block 100 is not what the file holds");
    // One block from each size range, so both offset formulas are used.
    for (int n : {3, 120}) {
        BlockSlot* b = blockAt(*unit.disk, n);
        std::memset(b->data, 0x5A, 200);
        // Sealing follows the fill and precedes the copy, so the expected bytes include whatever
        // it leaves in the block.
        sealBlock(b->data, blockLength(b));
        // Block 3 starts at 7680, block 120 at 25600 + 110 * 3840 = 448000.
        const size_t at = n < 10 ? n * 2560 : 25600 + (n - 10) * 3840;
        std::memcpy(bytes.data() + at, b->data, blockLength(b));
    }
    unit.imageModified = FlagSet;
    check(saveImage(unit, image) == 0, "saveImage failed");
    check(unit.imageModified == FlagClear, "imageModified still set after a save");
    check(readFile(image) == bytes, "the saved image is not the changed disk");
    check(readFile(TemporaryImageName).size() == 601600,
          "tmp.arburgfd is not in the working directory");
    checkReasons(image, work);

    DeleteFileA(image);
    DeleteFileA(TemporaryImageName);
    // Windows will not remove a directory that is a process's current one, so the program leaves
    // it first; RemoveDirectoryA also needs it empty, hence the deletions above.
    SetCurrentDirectoryA(saved);
    RemoveDirectoryA(work);
    if (failures == 0)
        std::printf("ok: eight ordinals, no names; image loaded, changed and saved; failures "
                    "told\n");
    return failures == 0 ? 0 : 1;
}
