// A program linked as the shipped ones are (the seven operations imported), run beside our whole
// LIBZORVEX.dll and beside one of the seven operations alone: it starts, loads and saves with
// both, and a failed export is explained by the library where it can, else by the system.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/image_library.h"
#include "platform/win32/system_text.h"
#include "service/image_file.h"
#include "service/unit.h"
#include "zorvex.h"

namespace {

int failures = 0;

void check(bool ok, const char* what, const char* detail = "") {
    if (!ok) {
        std::printf("FAIL: %s %s\n", what, detail);
        ++failures;
    }
}

std::string tempFolder() {
    char base[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof base, base);
    char folder[MAX_PATH + 64];
    std::snprintf(folder, sizeof folder, "%.*soptional-operation-%lu", static_cast<int>(n), base,
                  static_cast<unsigned long>(GetCurrentProcessId()));
    CreateDirectoryA(folder, nullptr);
    return folder;
}

bool writeZeros(const std::string& path, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const std::vector<unsigned char> zeros(size);
    const bool ok = std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    const bool whole = argc == 2 && std::strcmp(argv[1], "eight") == 0;
    if (argc != 2 || (!whole && std::strcmp(argv[1], "seven") != 0)) {
        std::printf("usage: optional_operation_test eight|seven\n");
        return 2;
    }
    HMODULE dll = GetModuleHandleA("LIBZORVEX.dll");
    check(dll != nullptr, "LIBZORVEX.dll is not loaded");
    const bool has35 = dll != nullptr && GetProcAddress(dll, MAKEINTRESOURCEA(35)) != nullptr;
    check(has35 == whole,
          whole ? "the whole library lacks ordinal 35" : "the library of seven has ordinal 35");

    const std::string folder = tempFolder();
    const std::string image = folder + "\\disk.img";
    const std::string scratch = folder + "\\tmp.arburgfd";
    check(writeZeros(image, 409600), "writing the image");

    // Loads and saves as the programs do.
    Unit unit;
    check(loadImage(unit, image.c_str(), scratch.c_str()) >= 0, "loading a raw image");
    blockAt(*unit.disk, 5)->data[0] = 0x5A;
    check(saveImage(unit, image.c_str(), scratch.c_str()) == 0, "saving it", unit.saveFailure);
    FILE* f = std::fopen(image.c_str(), "rb");
    unsigned char first = 0;
    if (f != nullptr) {
        std::fseek(f, 5 * 2560, SEEK_SET);
        check(std::fread(&first, 1, 1, f) == 1, "reading the saved image");
        std::fclose(f);
    }
    check(first == 0x5A, "the saved image lacks the change");

    // An export into a folder that does not exist fails; the reason is the library's (with the
    // path) where it has describeLastError. Without it only the system's last error can say
    // anything, and our library leaves none (its own note of the reason clears it): no text
    // then, and never one from an operation the library does not have.
    const ZvContext context = createContext();
    const int id = identifyLoader(context, image.c_str(), 0);
    int status = -1;
    const ZvDisk disk = loadDisk(context, image.c_str(), id, &status);
    check(status >= 0, "loading through the library");
    const std::string nowhere = folder + "\\no-such-folder\\out.img";
    const int exported = exportDisk(context, disk, nowhere.c_str(), id);
    check(exported < 0, "an export into a missing folder succeeded");
    char reason[512];
    describeLibraryFailure(context, reason, sizeof reason);
    std::printf("reason: %s\n", reason);
    if (whole) {
        check(std::strstr(reason, "no-such-folder") != nullptr,
              "the library's reason lacks the path", reason);
    } else {
        check(reason[0] == '\0' || std::strstr(reason, "the system's last error") != nullptr,
              "not the system's reason", reason);
    }
    // A library that leaves the system's error set: its words stand in for the library's.
    if (!whole) {
        SetLastError(ERROR_DISK_FULL);
        describeLibraryFailure(context, reason, sizeof reason);
        check(std::strstr(reason, systemText(ERROR_DISK_FULL).c_str()) == reason &&
                  std::strstr(reason, "(the system's last error") != nullptr,
              "not the system's words for a full disk", reason);
    }
    releaseDisk(context, disk);
    releaseContext(context);

    DeleteFileA(image.c_str());
    DeleteFileA(scratch.c_str());
    RemoveDirectoryA(folder.c_str());
    if (failures == 0)
        std::printf("ok: %s\n", whole ? "the whole library" : "the library of seven");
    return failures == 0 ? 0 : 1;
}
