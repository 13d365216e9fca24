// Keeping a controller's changes: saving with the reason of a failure, the questions at closing
// and before a drop, the save at the end of a Windows session, a new file for a disk its own
// format cannot hold.
#include "unsaved_changes.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "image/disk_image.h"
#include "image_in_use.h"
#include "journal_recovery.h"
#include "operator_box.h"
#include "resource.h"
#include "service/image_file.h"
#include "service/unit.h"
#include "shell.h"
#include "zorvex.h"

namespace {

constexpr size_t QuestionSize = 3 * DropPathSize + 512;
constexpr size_t ReasonSize = 512;

int loaderId(const char* name) {
    const ZvContext context = createContext();
    if (context == 0)
        return -1;
    const int id = loaderIdByName(context, name);
    releaseContext(context);
    return id;
}

// A disk whose block lengths make neither raw layout cannot be written in a raw format; only
// the lossless format holds it.
bool layoutUnwritable() {
    {
        std::lock_guard<std::mutex> hold(unit->diskLock);
        if (fitsRawLayout(*unit->disk))
            return false;
    }
    const int lossless = loaderId(LosslessFormatName);
    return lossless < 0 || unit->sourceLoaderId != lossless;
}

// Why the last save to path failed: the save's own reason, and where the library could not
// write the file itself, what the file and its folder tell of it.
void saveFailureReason(const char* path, char* out, size_t size) {
    std::snprintf(out, size, "%s", unit->saveFailure);
    if (unit->saveFailurePlace != SaveFailedAtTarget)
        return;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        std::snprintf(out, size, "a folder now has its name");
        return;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        std::snprintf(out, size, "the file is read-only");
        return;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            systemErrorText(GetLastError(), out, size);
            return;
        }
        CloseHandle(file);
    } else if (GetLastError() == ERROR_PATH_NOT_FOUND) {
        std::snprintf(out, size, "its folder is gone");
    }
}

// One save of the served disk to path, in its own format or (formatName) in another, which
// path is then served in; texts as "Write change" shows them.
bool saveTo(const char* path, const char* formatName, char* reason, size_t size) {
    showStatusName("Saving ", fileNamePart(path, nullptr), "...");
    char holder[1024];
    // A new file is served from here on: never one that another program serves.
    if (formatName != nullptr && !lockForServing(path, holder, sizeof holder)) {
        if (reason != nullptr)
            std::snprintf(reason, size, "%s", holder);
        showStatus("Saving error !");
        return false;
    }
    int32_t newLoader = -1;
    lockAsideForSave(path);
    const int saved = formatName == nullptr ? saveImage(*unit, path)
                                            : saveImageAs(*unit, path, formatName, &newLoader);
    if (formatName != nullptr && saved < 0)
        lockGivenUp();
    else if (formatName != nullptr)
        lockServed();
    lockAfterSave();
    if (saved < 0) {
        // The save keeps the changes marked, so they stay on offer.
        if (reason != nullptr)
            saveFailureReason(path, reason, size);
        showStatus("Saving error !");
        return false;
    }
    if (formatName != nullptr) {
        unit->sourceLoaderId = newLoader;
        std::snprintf(unit->loadedImagePath, sizeof unit->loadedImagePath, "%s", path);
        SetDlgItemTextA(controlDialog, IDC_DISK_LOADED, fileNamePart(path, nullptr));
    }
    journalSaved();
    return true;
}

// The folder part of path, with its trailing separator cut; empty when it has none.
void folderOf(const char* path, char* out, size_t size) {
    std::snprintf(out, size, "%s", path);
    char* name = const_cast<char*>(fileNamePart(out, nullptr));
    if (name > out)
        name[-1] = '\0';
    else
        out[0] = '\0';
    const size_t n = std::strlen(out);
    if (n > 0 && out[n - 1] == ':' && n + 1 < size) { // "C:" alone is the drive's current folder
        out[n] = '\\';
        out[n + 1] = '\0';
    }
}

// The dialog's question for a new file; false when the operator cancels it.
bool askNewFileName(char* out, size_t size) {
    char folder[DropPathSize];
    folderOf(unit->loadedImagePath, folder, sizeof folder);
    // The suggested name: the image's name with the lossless extension in place of its own.
    char name[DropPathSize];
    std::snprintf(name, sizeof name, "%s", fileNamePart(unit->loadedImagePath, nullptr));
    char* dot = std::strrchr(name, '.');
    if (dot != nullptr && dot != name)
        *dot = '\0';
    std::snprintf(out, size, "%s%s", name, LosslessExtension);

    char filter[128];
    const int n =
        std::snprintf(filter, sizeof filter, "%s (*%s)%c*%s%cAll files (*.*)%c*.*%c",
                      LosslessFormatTitle, LosslessExtension, 0, LosslessExtension, 0, 0, 0);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof filter)
        return false;

    OPENFILENAMEA dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = mainWindow;
    dialog.lpstrFilter = filter;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = out;
    dialog.nMaxFile = static_cast<DWORD>(size);
    dialog.lpstrInitialDir = folder[0] != '\0' ? folder : nullptr;
    dialog.lpstrTitle = "Keep the changes in a new file";
    dialog.lpstrDefExt = LosslessExtension + 1; // without its dot
    // NOCHANGEDIR: the current directory is the scratch folder and must stay it.
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    const QuestionUp up;
    return GetSaveFileNameA(&dialog) != 0;
}

// After "Saving error !" for a disk its format cannot hold: offers a new file of the lossless
// format, which is then the served image. True when the changes were kept there.
bool offerNewFile() {
    char question[QuestionSize];
    std::snprintf(question, sizeof question,
                  "The changes to %s cannot be written in its format: its block lengths now "
                  "fit neither raw layout.\n\nKeep the changes in a new file of the %s format?",
                  unit->loadedImagePath, LosslessFormatTitle);
    if (askOperator(question, MB_YESNO | MB_ICONWARNING) != IDYES)
        return false;
    char path[DropPathSize];
    for (;;) {
        if (!askNewFileName(path, sizeof path))
            return false;
        char reason[ReasonSize];
        if (saveTo(path, LosslessFormatName, reason, sizeof reason)) {
            showStatus("Disk changes saved...");
            return true;
        }
        char again[QuestionSize];
        std::snprintf(again, sizeof again, "%s could not be written: %s.\n\nChoose another file?",
                      path, reason);
        if (askOperator(again, MB_RETRYCANCEL | MB_ICONERROR) != IDRETRY)
            return false;
    }
}

} // namespace

bool saveLoadedImage(bool offerNew) {
    if (unit == nullptr)
        return false;
    if (saveTo(unit->loadedImagePath, nullptr, nullptr, 0)) {
        showStatus("Disk changes saved...");
        return true;
    }
    return offerNew && layoutUnwritable() && offerNewFile();
}

bool mayClose() {
    if (questionOpen())
        return false;
    if (unit == nullptr || unit->imageModified == FlagClear)
        return true;
    char question[QuestionSize];
    std::snprintf(question, sizeof question,
                  "The changes to %s are not saved.\n\nSave them before closing?",
                  unit->loadedImagePath);
    const int answer = askOperator(question, MB_YESNOCANCEL | MB_ICONWARNING);
    if (answer == IDNO)
        return true; // not wanted: the close then ends the journal, as after any close
    if (answer != IDYES)
        return false;
    // Nothing the controller sends after this save may be taken and then lost at the exit.
    const int32_t wasLoaded = takeDiskAway(*unit);
    if (saveLoadedImage(true))
        return true;
    if (wasLoaded != FlagClear)
        serveDisk(*unit);
    return false;
}

bool dropChangesFor(const char* droppedPath) {
    char reason[ReasonSize];
    if (saveTo(unit->loadedImagePath, nullptr, reason, sizeof reason))
        return true;
    char question[QuestionSize];
    std::snprintf(question, sizeof question,
                  "The changes to %s could not be written: %s.\n\nLoad %s and drop the changes?",
                  unit->loadedImagePath, reason, droppedPath);
    if (askOperator(question, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return false;
    // Dropped knowingly: even when the dropped file then fails to load, a later start must not
    // offer them back.
    unit->imageModified = FlagClear;
    journalClosed();
    return true;
}

void saveAtSessionEnd(bool ending) {
    if (unit == nullptr)
        return;
    // At the very end nothing more is taken, so nothing taken is left unsaved.
    if (ending)
        takeDiskAway(*unit);
    if (unit->imageModified == FlagClear || saveLoadedImage(false))
        return;
    // The session may not wait for an answer: the changes go beside the image, in the lossless
    // format (which holds any disk), under a name of its own that no earlier rescue has. When
    // that fails too, "Saving error !" stays.
    char path[DropPathSize];
    for (int k = 1; k < 100; ++k) {
        const int n = k == 1 ? std::snprintf(path, sizeof path, "%s.rescue%s",
                                             unit->loadedImagePath, LosslessExtension)
                             : std::snprintf(path, sizeof path, "%s.rescue-%d%s",
                                             unit->loadedImagePath, k, LosslessExtension);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof path)
            return;
        if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
            continue;
        if (saveTo(path, LosslessFormatName, nullptr, 0))
            showStatusName("Saving error ! Changes kept in ", fileNamePart(path, nullptr), "");
        return;
    }
}
