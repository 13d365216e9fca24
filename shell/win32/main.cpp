// VESTRAN_EMU.exe start-up: the main window, the control dialog, the port list and the message
// loop.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "disk_keeping.h"
#include "link/serial_link.h"
#include "owner.h"
#include "resource.h"
#include "scratch_folder.h"
#include "service/command_worker.h"
#include "service/unit.h"
#include "shell.h"
#include "unsaved_changes.h"

HWND mainWindow = nullptr;
HWND controlDialog = nullptr;
Unit* unit = nullptr;
SerialLink* serialLink = nullptr;
DWORD guiThreadId = 0;

namespace {

constexpr int HighestListedPort = 255;
static_assert(sizeof(COMMCONFIG) == 52, "the port probe hands over a 52-byte record");

// The worker's status texts land in the dialog's status line, queued for the GUI thread.
class DialogStatus : public StatusSink {
  public:
    void showStatus(const char* text) override { ::showStatus(text); }
};
DialogStatus dialogStatus;

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE:
        if (!mayClose())
            return 0;
        endKeeping();
        DestroyWindow(mainWindow);
        PostQuitMessage(0);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_QUERYENDSESSION:
        saveAtSessionEnd(false);
        return TRUE; // a failed save is shown; the session is not held up for it
    case WM_ENDSESSION:
        if (wParam) {
            // The process may be ended at any moment after this returns.
            saveAtSessionEnd(true);
            removeScratchFolder();
        }
        return 0;
    case WM_USER:
        if (lParam == WM_LBUTTONDOWN) {
            if (GetFocus() == mainWindow) {
                ShowWindow(mainWindow, SW_HIDE);
            } else {
                ShowWindow(mainWindow, SW_SHOWNORMAL);
                SetFocus(mainWindow);
            }
        }
        return 0;
    case WM_KEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MOUSEWHEEL:
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void listPorts(HWND list) {
    for (int n = 1; n <= HighestListedPort; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "COM%d", n);
        COMMCONFIG config;
        DWORD size = sizeof config;
        if (GetDefaultCommConfigA(name, &config, &size))
            SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    }
    SendMessageA(list, CB_SETCURSEL, 0, 0);
}

void reopenRememberedPort(HWND list) {
    char path[SettingsPathSize];
    if (!settingsPath(path, sizeof path))
        return;
    const int wanted = readSettingsFile(path);
    if (wanted == 0)
        return; // nothing remembered, or a line that does not scan: matches no port
    const LRESULT count = SendMessageA(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        char name[64];
        const LRESULT length = SendMessageA(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        if (length == CB_ERR || length >= static_cast<LRESULT>(sizeof name))
            continue;
        SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(name));
        if (portNumberOf(name) == wanted) {
            SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
            openPort(wanted, name);
            return;
        }
    }
}

// An image named on the command line ("Open with", a file association) is taken as if dropped.
// Its full path is made before the working directory changes to the scratch folder.
bool commandLineImage(char* path, DWORD size, bool* bad) {
    *bad = false;
    if (__argc < 2 || __argv[1] == nullptr || __argv[1][0] == '\0')
        return false;
    const DWORD n = GetFullPathNameA(__argv[1], size, path, nullptr);
    *bad = n == 0 || n >= size;
    return !*bad;
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    guiThreadId = GetCurrentThreadId();
    char imageArgument[DropPathSize];
    bool badArgument = false;
    const bool haveArgument = commandLineImage(imageArgument, sizeof imageArgument, &badArgument);
    char scratchError[512] = {};
    const bool haveScratch = makeScratchFolder(scratchError, sizeof scratchError);
    HICON icon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_VESTRAN));

    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = 0;
    windowClass.lpfnWndProc = mainWindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = icon;
    windowClass.hIconSm = icon;
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // COLOR_BTNFACE without the usual +1: the brush is system colour 14, kept as it always was.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE));
    windowClass.lpszClassName = "Torvanel_Class";
    RegisterClassExA(&windowClass);

    const int height = GetSystemMetrics(SM_CYBORDER) + GetSystemMetrics(SM_CYCAPTION) + 177;
    mainWindow = CreateWindowExA(0, "Torvanel_Class", VESTRAN_TITLE_TEXT,
                                 WS_OVERLAPPED | WS_SYSMENU | WS_MINIMIZEBOX, 16, 16, 480, height,
                                 nullptr, nullptr, instance, nullptr);
    ShowWindow(mainWindow, SW_SHOWNORMAL);

    controlDialog = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_CONTROL), mainWindow,
                                       controlDialogProc, 0);
    ShowWindow(controlDialog, SW_SHOWNORMAL);

    HWND list = GetDlgItem(controlDialog, IDC_PORT_LIST);
    listPorts(list);

    // The unit clears the path and flags and takes the zeroed disk.
    unit = new (std::nothrow) Unit();
    if (unit != nullptr && unit->disk != nullptr) {
        serialLink = new (std::nothrow) SerialLink(&unit->receiver);
        if (serialLink != nullptr)
            serialLink->setLostHandler(portLost, nullptr);
        unit->link = serialLink;
        unit->status = &dialogStatus;
        unit->sleeper = &realSleeper();
        startKeeping();
        std::thread worker = startCommandWorker(*unit);
        if (worker.joinable())
            worker.detach(); // runs until the process ends
    }

    SetDlgItemTextA(controlDialog, IDC_DISK_LOADED, "No disk loaded");
    reopenRememberedPort(list);
    if (!haveScratch)
        showStatus(scratchError); // loads then convert in the working directory, if they can
    DragAcceptFiles(controlDialog, TRUE);
    if (badArgument)
        tellLoadingError(__argv[1], "its full path does not fit the path buffer");
    else if (haveArgument)
        takeImageFile(imageArgument);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageA(controlDialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    removeScratchFolder();
    endKeeping();
    ExitProcess(0);
}
