// Keeping a controller's changes: saving with the reason of a failure, the questions at closing
// and before a drop, the save at the end of a Windows session, a new file for a disk its own
// format cannot hold.
#include "unsaved_changes.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "disk_keeping.h"
#include "keeping/disk_keeper.h"
#include "operator_box.h"
#include "platform/file_system.h"
#include "resource.h"
#include "service/image_file.h"
#include "service/unit.h"
#include "shell.h"

namespace {

constexpr size_t QuestionSize = 3 * DropPathSize + 512;

// The dialog's question for a new file; false when the operator cancels it.
bool askNewFileName(char* out, size_t size) {
    const std::string folder = folderOfPath(unit->loadedImagePath);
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
    dialog.lpstrInitialDir = folder.c_str();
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
        showStatusName("Saving ", fileNamePart(path, nullptr), "...");
        DiskKeeper* keeper = servedKeeper();
        if (keeper->saveAs(path, LosslessFormatName)) {
            SetDlgItemTextA(controlDialog, IDC_DISK_LOADED, fileNamePart(path, nullptr));
            showStatus("Disk changes saved...");
            return true;
        }
        showStatus("Saving error !");
        char again[QuestionSize];
        std::snprintf(again, sizeof again, "%s could not be written: %s.\n\nChoose another file?",
                      path, keeper->reason());
        if (askOperator(again, MB_RETRYCANCEL | MB_ICONERROR) != IDRETRY)
            return false;
    }
}

// After "Saving error !": why, in a box (the status line keeps the program's own text).
void tellNotSaved() {
    char text[QuestionSize + 1024];
    const char* reason = saveFailureReason();
    std::snprintf(text, sizeof text,
                  "The changes to %s are not saved: %s.\n\nThey stay in memory and are served; "
                  "Write change tries again.",
                  fileNamePart(unit->loadedImagePath, nullptr),
                  reason[0] != '\0' ? reason : "the reason is not known");
    askOperator(text, MB_OK | MB_ICONWARNING);
}

} // namespace

bool saveLoadedImage(bool asking) {
    if (unit == nullptr || servedKeeper() == nullptr)
        return false;
    if (saveServedDisk(false))
        return true;
    if (!asking)
        return false;
    // Its question says why.
    if (servedKeeper()->needsLosslessFormat())
        return offerNewFile();
    tellNotSaved();
    return false;
}

bool mayClose() {
    if (questionOpen())
        return false;
    if (unit == nullptr || unit->imageModified == FlagClear || servedKeeper() == nullptr)
        return true;
    char question[QuestionSize];
    std::snprintf(question, sizeof question,
                  "The changes to %s are not saved.\n\nSave them before closing?",
                  unit->loadedImagePath);
    const int answer = askOperator(question, MB_YESNOCANCEL | MB_ICONWARNING);
    if (answer == IDNO) {
        // Not wanted: no later start offers them back.
        servedKeeper()->discard();
        return true;
    }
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
    if (saveServedDisk(true))
        return true;
    char question[QuestionSize];
    std::snprintf(question, sizeof question,
                  "The changes to %s could not be written: %s.\n\nLoad %s and drop the changes?",
                  unit->loadedImagePath, saveFailureReason(), droppedPath);
    if (askOperator(question, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return false;
    // Dropped knowingly: even when the dropped file then fails to load, a later start must not
    // offer them back.
    servedKeeper()->discard();
    return true;
}

void saveAtSessionEnd(bool ending) {
    if (unit == nullptr || servedKeeper() == nullptr)
        return;
    // At the very end nothing more is taken, so nothing taken is left unsaved.
    if (ending)
        takeDiskAway(*unit);
    if (unit->imageModified == FlagClear || saveLoadedImage(false))
        return;
    // The session may not wait for an answer: the changes go beside the image, in the lossless
    // format (which holds any disk), under a name that no earlier rescue has. When that fails
    // too, "Saving error !" stays.
    const std::string folder = folderOfPath(unit->loadedImagePath);
    const std::string name =
        std::string(fileNamePart(unit->loadedImagePath, nullptr)) + ".rescue" + LosslessExtension;
    const std::string rescued = servedKeeper()->rescue(&folder, 1, name);
    if (!rescued.empty())
        showStatusName("Saving error ! Changes kept in ", fileNamePart(rescued.c_str(), nullptr),
                       "");
}
