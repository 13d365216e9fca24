// The control dialog: drop to load, "Write change", "Set Port", the status line and port recovery.
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "disk_keeping.h"
#include "link/serial_link.h"
#include "operator_box.h"
#include "resource.h"
#include "service/unit.h"
#include "shell.h"
#include "unsaved_changes.h"

namespace {

// Bumped before every open, so a loss reported by an I/O thread that has since
// been replaced is recognised as stale.
std::atomic<unsigned> portGeneration{0};
// The port to reopen by itself once its device is back; 0 when none.
int lostPort = 0;

// Status texts of other threads, for the GUI thread to set in the order they came. The command
// worker shows its texts between a request and its answer: waiting there for a GUI thread that
// is busy (a load, a save, Wine's server) would hold the answer. A queue that the GUI thread has
// not emptied in time keeps its newest text in the last place: the line shows the latest anyway.
constexpr int QueuedTexts = 64;
SRWLOCK queueLock = SRWLOCK_INIT;
char queuedTexts[QueuedTexts][StatusBufferSize];
int queueHead = 0;
int queueCount = 0;
bool wakePosted = false; // a MessageShowStatus is on its way to the GUI thread

void queueText(const char* text) {
    AcquireSRWLockExclusive(&queueLock);
    const int slot = queueCount < QueuedTexts ? (queueHead + queueCount++) % QueuedTexts
                                              : (queueHead + QueuedTexts - 1) % QueuedTexts;
    std::snprintf(queuedTexts[slot], StatusBufferSize, "%s", text);
    const bool wake = !wakePosted;
    wakePosted = true;
    ReleaseSRWLockExclusive(&queueLock);
    if (wake && !PostMessageA(controlDialog, MessageShowStatus, 0, 0)) {
        AcquireSRWLockExclusive(&queueLock);
        wakePosted = false; // the next text tries again
        ReleaseSRWLockExclusive(&queueLock);
    }
}

// GUI thread: sets every queued text, oldest first.
void setQueuedTexts() {
    char text[StatusBufferSize];
    for (;;) {
        AcquireSRWLockExclusive(&queueLock);
        if (queueCount == 0) {
            wakePosted = false;
            ReleaseSRWLockExclusive(&queueLock);
            return;
        }
        std::memcpy(text, queuedTexts[queueHead], sizeof text);
        queueHead = (queueHead + 1) % QueuedTexts;
        --queueCount;
        ReleaseSRWLockExclusive(&queueLock);
        SetDlgItemTextA(controlDialog, IDC_STATUS, text);
    }
}
bool haveLink() {
    return serialLink != nullptr && serialLink->engine != nullptr;
}

void stopReopening() {
    if (lostPort != 0)
        KillTimer(controlDialog, ReopenTimer);
    lostPort = 0;
}

void portName(int port, char* out, size_t size) {
    std::snprintf(out, size, "COM%d", port);
}

void writeChange() {
    if (unit == nullptr || unit->imageModified == FlagClear) {
        showStatus("No disk modification done");
        return;
    }
    saveLoadedImage(true);
}

void setPort(HWND dialog) {
    stopReopening();
    if (unit != nullptr && unit->currentPort != 0) {
        serialLink->close();
        Sleep(200);
        unit->currentPort = 0;
    }
    HWND list = GetDlgItem(dialog, IDC_PORT_LIST);
    const LRESULT index = SendMessageA(list, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR) {
        showStatus("No COM port available");
        return;
    }
    char name[64];
    const LRESULT length = SendMessageA(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR || length >= static_cast<LRESULT>(sizeof name)) {
        showStatus("No COM port available");
        return;
    }
    SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(name));
    const int port = portNumberOf(name);
    if (!openPort(port, name))
        return;
    char path[SettingsPathSize];
    if (settingsPath(path, sizeof path))
        writeSettingsFile(path, port); // a setting that cannot be written is not worth a word
}

void dropFiles(HDROP drop) {
    char path[DropPathSize];
    const UINT need = DragQueryFileA(drop, 0, nullptr, 0);
    // A path longer than the buffer would come back cut: refuse it rather than load another file.
    const bool fits =
        need > 0 && need < sizeof path && DragQueryFileA(drop, 0, path, sizeof path) == need;
    DragFinish(drop);
    if (questionOpen())
        return; // the question is answered first; the file can be dropped again then
    if (!fits) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "its path is longer than the %u characters taken",
                      static_cast<unsigned>(sizeof path - 1));
        tellLoadingError("The dropped file", reason);
        return;
    }
    takeImageFile(path);
}

void portLostOnGuiThread(unsigned generation) {
    if (generation != portGeneration.load() || unit == nullptr || unit->currentPort == 0)
        return;
    const int port = unit->currentPort;
    serialLink->close(); // the I/O thread has ended or is ending; collect it
    unit->currentPort = 0;
    char name[16];
    portName(port, name, sizeof name);
    showStatusName("", name, " access error !");
    lostPort = port;
    SetTimer(controlDialog, ReopenTimer, ReopenIntervalMs, nullptr);
}

void tryReopen() {
    if (lostPort == 0 || unit == nullptr || !haveLink()) {
        stopReopening();
        return;
    }
    portGeneration.fetch_add(1);
    if (!serialLink->open(lostPort))
        return; // still gone; the timer tries again
    const int port = lostPort;
    stopReopening();
    unit->currentPort = port;
    char name[16];
    portName(port, name, sizeof name);
    showStatusName("Serial interface set to ", name, " ");
}

} // namespace

void showStatus(const char* text) {
    if (controlDialog == nullptr)
        return;
    if (GetCurrentThreadId() != guiThreadId) {
        queueText(text);
        return;
    }
    setQueuedTexts(); // what other threads showed before this comes first
    SetDlgItemTextA(controlDialog, IDC_STATUS, text);
}

void showStatusName(const char* before, const char* name, const char* after) {
    char text[StatusBufferSize];
    formatWithName(text, sizeof text, before, name, after);
    showStatus(text);
}

bool openPort(int port, const char* name) {
    if (unit == nullptr || !haveLink()) {
        showStatus("Serial interface not available");
        return false;
    }
    portGeneration.fetch_add(1);
    if (!serialLink->open(port)) {
        showStatusName("", name, " access error !");
        return false;
    }
    unit->currentPort = port;
    showStatusName("Serial interface set to ", name, " ");
    return true;
}

void portLost(void*) {
    // On the I/O thread: post, never send, since the GUI thread may be waiting for this
    // thread to end inside SerialLink::close.
    PostMessageA(controlDialog, MessagePortLost, portGeneration.load(), 0);
}

INT_PTR CALLBACK controlDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED) {
            if (LOWORD(wParam) == IDC_WRITE_CHANGE)
                writeChange();
            else if (LOWORD(wParam) == IDC_SET_PORT)
                setPort(dialog);
        }
        return TRUE;
    case WM_DROPFILES:
        dropFiles(reinterpret_cast<HDROP>(wParam));
        return TRUE;
    case MessageShowStatus:
        setQueuedTexts();
        return TRUE;
    case MessagePortLost:
        portLostOnGuiThread(static_cast<unsigned>(wParam));
        return TRUE;
    case WM_TIMER:
        if (wParam == ReopenTimer) {
            tryReopen();
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
