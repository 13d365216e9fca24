// The served disk in the dialog program: two keepers of the keeping layer (the disk served and
// the image about to be), their texts in the status line and in message boxes.
#include "disk_keeping.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "keeping/disk_keeper.h"
#include "operator_box.h"
#include "platform/file_system.h"
#include "resource.h"
#include "service/image_file.h"
#include "service/unit.h"
#include "shell.h"
#include "unsaved_changes.h"

namespace {

constexpr size_t ToldSize = 4096;
constexpr size_t BoxTextSize = ToldSize + 3 * DropPathSize;

// The keeper's words. Status texts go to the status line as they come; the
// other texts are gathered, for the message box that follows a load (the
// status line keeps the program's own texts). Notes and warnings can come
// from the command worker too (the journal), hence the lock.
class DialogKeeperShell : public KeeperShell {
  public:
    void showStatus(const char* text) override {
        if (quiet_ != nullptr && std::strcmp(text, quiet_) == 0)
            return;
        std::snprintf(lastStatus_, sizeof lastStatus_, "%s", text);
        ::showStatus(text);
    }
    void note(const char* text) override { gather(text, false); }
    // "Saving NAME...": a status text of the program's own.
    void progress(const char* text) override { showStatus(text); }
    void warn(const char* text) override { gather(text, true); }
    bool ask(const char* question, bool) override {
        return askOperator(question, MB_YESNO | MB_ICONQUESTION) == IDYES;
    }
    bool asks() const override { return true; }
    void loaded(const char* path) override {
        SetDlgItemTextA(controlDialog, IDC_DISK_LOADED, fileNamePart(path, nullptr));
    }

    // From here on, what is told is gathered afresh.
    void begin() {
        std::lock_guard<std::mutex> hold(lock_);
        told_[0] = '\0';
        warned_ = false;
        lastStatus_[0] = '\0';
    }
    // Every text told since begin, one a line; whether one was a warning.
    bool told(char* out, size_t size) {
        std::lock_guard<std::mutex> hold(lock_);
        std::snprintf(out, size, "%s", told_);
        return warned_;
    }
    bool lastStatusWas(const char* text) const { return std::strcmp(lastStatus_, text) == 0; }
    // A status text not shown while the shell is quiet about it.
    void quiet(const char* text) { quiet_ = text; }

  private:
    void gather(const char* text, bool warning) {
        std::lock_guard<std::mutex> hold(lock_);
        const size_t used = std::strlen(told_);
        std::snprintf(told_ + used, sizeof told_ - used, "%s%s", used > 0 ? "\n" : "", text);
        warned_ = warned_ || warning;
    }

    std::mutex lock_;
    char told_[ToldSize] = {};
    bool warned_ = false;
    char lastStatus_[64] = {}; // GUI thread: the keeper shows status texts only there
    const char* quiet_ = nullptr;
};

DialogKeeperShell dialogShell;
DiskKeeper* keepers[2] = {nullptr, nullptr};
int served = 0; // keepers[served] keeps the disk served (or last tried)

KeepSettings keepSettings() {
    KeepSettings settings;
    settings.holder = "VESTRAN_EMU.exe";
    settings.inUseHint = ""; // the box says what to do
    // An image its folder will not take back is still served; its save says why it fails.
    settings.checkSavable = false;
    settings.makeBackups = false;
    // The current directory is the program's own scratch folder.
    settings.scratch = TemporaryImageName;
    return settings;
}

// The box after a load that failed, or was refused while the disk before stays served.
void tellNotLoaded(const char* path, const char* stillServed, bool inUse) {
    char told[ToldSize];
    dialogShell.told(told, sizeof told);
    if (!dialogShell.lastStatusWas("Loading error !"))
        showStatus("Loading error !");
    char after[DropPathSize + 256];
    if (stillServed != nullptr)
        std::snprintf(after, sizeof after, "%s stays served.", fileNamePart(stillServed, nullptr));
    else
        std::snprintf(after, sizeof after, "No disk is served until an image loads.");
    char text[BoxTextSize];
    std::snprintf(text, sizeof text, "%s is not loaded: %s.\n\n%s%s", fileNamePart(path, nullptr),
                  told[0] != '\0' ? told : "the reason is not known", after,
                  inUse ? " Close the other program or give it another image, then drop this "
                          "one again; two programs serving one image would overwrite each "
                          "other's changes."
                        : "");
    askOperator(text, MB_OK | MB_ICONWARNING);
}

// Loaded: served from now on, every change journaled before its reply.
void serveLoaded(DiskKeeper& keeper) {
    if (keeper.recovered() > 0) {
        char text[StatusBufferSize];
        std::snprintf(text, sizeof text, "Recovered %d change(s): not saved yet",
                      keeper.recovered());
        showStatus(text);
    }
    if (keeper.startJournal() != KeepOk)
        showStatus("Journal error: changes are safe only once saved");
    serveDisk(*unit);
    // Served all the same (the controller may only read it), but said now rather than at the
    // first Write change.
    FileFacts facts;
    char error[FileErrorSize] = "";
    if (fileFacts(keeper.path().c_str(), facts, error, sizeof error) == 0 &&
        facts.kind == FileRegular && !facts.writable)
        dialogShell.warn("The file is read-only: Write change cannot save changes to it until it "
                         "may be written.");
    // Said once the disk is served, so that the controller is answered while the box waits.
    char told[ToldSize];
    if (dialogShell.told(told, sizeof told)) {
        char text[BoxTextSize];
        std::snprintf(text, sizeof text, "%s is served.\n\n%s",
                      fileNamePart(keeper.path().c_str(), nullptr), told);
        askOperator(text, MB_OK | MB_ICONWARNING);
    }
}

} // namespace

void startKeeping() {
    if (unit == nullptr || unit->disk == nullptr)
        return;
    for (DiskKeeper*& keeper : keepers)
        keeper = new (std::nothrow) DiskKeeper(*unit, dialogShell);
    if (keepers[0] == nullptr || keepers[1] == nullptr) {
        delete keepers[0];
        delete keepers[1];
        keepers[0] = keepers[1] = nullptr;
    }
}

DiskKeeper* servedKeeper() {
    return keepers[served];
}

void takeImageFile(const char* path) {
    if (unit == nullptr || unit->disk == nullptr || keepers[0] == nullptr) {
        showStatus("No memory for the disk: nothing loaded");
        return;
    }
    DiskKeeper& current = *keepers[served];
    DiskKeeper& next = *keepers[1 - served];
    const bool serving = unit->imageLoaded != FlagClear;
    dialogShell.begin();
    const int claimed = next.claim(path, keepSettings(), &current);
    if (claimed != KeepOk) {
        // Refused before anything is taken away: the disk served now stays served.
        tellNotLoaded(path, serving ? unit->loadedImagePath : nullptr, claimed == KeepInUse);
        return;
    }
    // From here no command touches the disk: the save below takes it whole.
    const int32_t wasLoaded = takeDiskAway(*unit);
    if (unit->imageModified != FlagClear && !dropChangesFor(path)) {
        // Loading now would lose the changes: keep serving the image that holds them.
        next.close();
        if (wasLoaded != FlagClear)
            serveDisk(*unit);
        return;
    }
    showStatusName("Loading ", path, "...");
    current.close(&next);
    served = 1 - served;
    dialogShell.begin();
    if (next.load() != KeepOk) {
        tellNotLoaded(path, nullptr, false);
        return;
    }
    serveLoaded(next);
}

void tellLoadingError(const char* what, const char* reason) {
    showStatus("Loading error !");
    char text[BoxTextSize];
    std::snprintf(text, sizeof text, "%s is not loaded: %s.", what, reason);
    askOperator(text, MB_OK | MB_ICONWARNING);
}

bool saveServedDisk(bool quiet) {
    DiskKeeper* keeper = servedKeeper();
    if (keeper == nullptr)
        return false;
    dialogShell.quiet(quiet ? "Disk changes saved..." : nullptr);
    const bool saved = keeper->save();
    dialogShell.quiet(nullptr);
    return saved;
}

const char* saveFailureReason() {
    DiskKeeper* keeper = servedKeeper();
    return keeper != nullptr ? keeper->reason() : "";
}

void endKeeping() {
    for (DiskKeeper* keeper : keepers) {
        if (keeper != nullptr)
            keeper->close();
    }
}
