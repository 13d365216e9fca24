// Test helper run under Wine beside VESTRAN_EMU.exe: reads its windows' texts and sends it
// messages.
//   probe dump            every text, selection and screen rectangle the tests look at
//   probe wait SECONDS    until the main window exists (exit 1 on time-out)
//   probe user LPARAM     sends WM_USER with that lParam to the main window, prints visibility
//   probe select INDEX    selects a port list item, as the operator would with the mouse
//   probe close           the system menu's Close
//   probe focus           the id of the control that holds the program's keyboard focus
//   probe box             the program's top-level dialog (a message box, a file dialog): its
//                         title, texts, and every child control's id, class, text and rectangle
//   probe boxtext ID TEXT sets the text of that dialog's control ID (a file name)
//   probe queryend        sends WM_QUERYENDSESSION, prints the answer
//   probe endsession      sends WM_ENDSESSION (the session ends)
//   probe instances       every main window: its process id
//   probe writeall        presses "Write change" in every running program at once
// With VESTRAN_PROBE_PID set, only the program of that Windows process id is looked at.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int IdDiskLoaded = 1000;
constexpr int IdWriteChange = 1059;
constexpr int IdSetPort = 1061;
constexpr int IdStatus = 1062;
constexpr int IdPortList = 1063;

DWORD wantedPid() {
    const char* pid = std::getenv("VESTRAN_PROBE_PID");
    return pid != nullptr ? static_cast<DWORD>(std::strtoul(pid, nullptr, 10)) : 0;
}

// The program's main windows one after another, the first after nullptr; nullptr after the last.
HWND nextMainWindow(HWND after) {
    return FindWindowExA(nullptr, after, "Torvanel_Class", nullptr);
}

HWND mainWindow() {
    const DWORD pid = wantedPid();
    for (HWND w = nextMainWindow(nullptr); w != nullptr; w = nextMainWindow(w)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (pid == 0 || owner == pid)
            return w;
    }
    return nullptr;
}
HWND dialogOf(HWND main) {
    return FindWindowExA(main, nullptr, "#32770", nullptr);
}

void printRect(const char* key, HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    std::printf("%s=%ld %ld %ld %ld\n", key, r.left, r.top, r.right, r.bottom);
}

int dump() {
    HWND main = mainWindow();
    if (main == nullptr) {
        std::printf("found=0\n");
        return 1;
    }
    HWND dialog = dialogOf(main);
    char text[2048];
    std::printf("found=1\n");
    GetWindowTextA(main, text, sizeof text);
    std::printf("title=%s\n", text);
    std::printf("visible=%d\n", IsWindowVisible(main) ? 1 : 0);
    LONG style = GetWindowLongA(main, GWL_STYLE);
    std::printf("style=%08lx\n", static_cast<unsigned long>(style));
    printRect("rect_main", main);
    if (dialog == nullptr) {
        std::printf("dialog=0\n");
        return 0;
    }
    std::printf("dialog=1\n");
    printRect("rect_dialog", dialog);
    GetDlgItemTextA(dialog, IdDiskLoaded, text, sizeof text);
    std::printf("disk=%s\n", text);
    GetDlgItemTextA(dialog, IdStatus, text, sizeof text);
    std::printf("status=%s\n", text);
    HWND list = GetDlgItem(dialog, IdPortList);
    const LRESULT count = SendMessageA(list, CB_GETCOUNT, 0, 0);
    std::printf("ports=%ld\n", static_cast<long>(count));
    for (LRESULT i = 0; i < count; ++i) {
        // The wide form: Wine marshals the ANSI CB_GETLBTEXT across processes as one character.
        WCHAR wide[256] = {};
        text[0] = '\0';
        if (SendMessageW(list, CB_GETLBTEXTLEN, i, 0) < 256) {
            SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(wide));
            WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr);
        }
        std::printf("port%ld=%s\n", static_cast<long>(i), text);
    }
    std::printf("selected=%ld\n", static_cast<long>(SendMessageA(list, CB_GETCURSEL, 0, 0)));
    // Window handles as Wine's edit trace prints them, to tell the two edits apart in it.
    std::printf("hwnd_status=%016llX\n", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(
                                             GetDlgItem(dialog, IdStatus))));
    std::printf("hwnd_disk=%016llX\n", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(
                                           GetDlgItem(dialog, IdDiskLoaded))));
    printRect("rect_write", GetDlgItem(dialog, IdWriteChange));
    printRect("rect_setport", GetDlgItem(dialog, IdSetPort));
    printRect("rect_status", GetDlgItem(dialog, IdStatus));
    printRect("rect_disk", GetDlgItem(dialog, IdDiskLoaded));
    printRect("rect_list", list);
    return 0;
}

int waitForWindow(double seconds) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(seconds * 1000);
    while (GetTickCount() < end) {
        HWND main = mainWindow();
        if (main != nullptr && dialogOf(main) != nullptr) {
            std::printf("found=1\n");
            return 0;
        }
        Sleep(50);
    }
    std::printf("found=0\n");
    return 1;
}

struct BoxSearch {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK findBox(HWND w, LPARAM param) {
    auto* search = reinterpret_cast<BoxSearch*>(param);
    char cls[64];
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == search->pid && IsWindowVisible(w) && GetClassNameA(w, cls, sizeof cls) &&
        std::strcmp(cls, "#32770") == 0) {
        search->found = w;
        return FALSE;
    }
    return TRUE;
}

HWND boxOf(HWND main) {
    BoxSearch search{0, nullptr};
    GetWindowThreadProcessId(main, &search.pid);
    EnumWindows(findBox, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// One line per text, so that a multi-line message stays on one line of the output.
void printFlat(const char* key, const char* text) {
    std::printf("%s=", key);
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '\r')
            continue;
        std::putchar(*p == '\n' ? '|' : *p);
    }
    std::putchar('\n');
}

BOOL CALLBACK printChild(HWND w, LPARAM) {
    char cls[64] = {};
    char text[2048] = {};
    GetClassNameA(w, cls, sizeof cls);
    // WM_GETTEXT: Wine fetches the text of another process's control this way too.
    SendMessageA(w, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    const int id = GetDlgCtrlID(w);
    // Buttons apart: a file dialog's toolbar has the id of its Save button.
    const char* kind = std::strcmp(cls, "Button") == 0 ? "button" : "child";
    char key[64];
    std::snprintf(key, sizeof key, "%s%d_class", kind, id);
    std::printf("%s=%s\n", key, cls);
    std::snprintf(key, sizeof key, "%s%d_text", kind, id);
    printFlat(key, text);
    std::snprintf(key, sizeof key, "rect_%s%d", kind, id);
    printRect(key, w);
    return TRUE;
}

int box(HWND main) {
    HWND b = boxOf(main);
    if (b == nullptr) {
        std::printf("box=0\n");
        return 0;
    }
    char text[2048] = {};
    GetWindowTextA(b, text, sizeof text);
    std::printf("box=1\n");
    printFlat("box_title", text);
    printRect("rect_box", b);
    EnumChildWindows(b, printChild, 0);
    return 0;
}

struct IdSearch {
    int id;
    HWND found;
};

BOOL CALLBACK findId(HWND w, LPARAM param) {
    auto* search = reinterpret_cast<IdSearch*>(param);
    if (GetDlgCtrlID(w) == search->id) {
        search->found = w;
        return FALSE;
    }
    return TRUE;
}

int boxText(HWND main, int id, const char* text) {
    HWND b = boxOf(main);
    if (b == nullptr) {
        std::printf("box=0\n");
        return 1;
    }
    IdSearch search{id, nullptr};
    EnumChildWindows(b, findId, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) {
        std::printf("control=0\n");
        return 1;
    }
    SendMessageA(search.found, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    std::printf("control=1\n");
    return 0;
}

int instances() {
    int n = 0;
    for (HWND w = nextMainWindow(nullptr); w != nullptr; w = nextMainWindow(w)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        std::printf("instance%d=%lu\n", n++, static_cast<unsigned long>(pid));
    }
    std::printf("instances=%d\n", n);
    return 0;
}

int writeAll() {
    int n = 0;
    for (HWND w = nextMainWindow(nullptr); w != nullptr; w = nextMainWindow(w)) {
        HWND dialog = dialogOf(w);
        if (dialog == nullptr)
            continue;
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IdWriteChange, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IdWriteChange)));
        ++n;
    }
    std::printf("pressed=%d\n", n);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const char* what = argv[1];
    if (std::strcmp(what, "dump") == 0)
        return dump();
    if (std::strcmp(what, "wait") == 0 && argc > 2)
        return waitForWindow(std::atof(argv[2]));
    HWND main = mainWindow();
    if (main == nullptr) {
        std::printf("found=0\n");
        return 1;
    }
    if (std::strcmp(what, "user") == 0 && argc > 2) {
        SendMessageA(main, WM_USER, 0, static_cast<LPARAM>(std::atol(argv[2])));
        std::printf("visible=%d\n", IsWindowVisible(main) ? 1 : 0);
        return 0;
    }
    if (std::strcmp(what, "select") == 0 && argc > 2) {
        HWND list = GetDlgItem(dialogOf(main), IdPortList);
        const LRESULT r = SendMessageA(list, CB_SETCURSEL, std::atoi(argv[2]), 0);
        std::printf("selected=%ld\n", static_cast<long>(r));
        return r == CB_ERR ? 1 : 0;
    }
    if (std::strcmp(what, "focus") == 0) {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info);
        if (info.hwndFocus == main)
            std::printf("focus=main\n");
        else if (info.hwndFocus == nullptr)
            std::printf("focus=none\n");
        else
            std::printf("focus=%d\n", GetDlgCtrlID(info.hwndFocus));
        return 0;
    }
    if (std::strcmp(what, "instances") == 0)
        return instances();
    if (std::strcmp(what, "writeall") == 0)
        return writeAll();
    if (std::strcmp(what, "box") == 0)
        return box(main);
    if (std::strcmp(what, "boxtext") == 0 && argc > 3)
        return boxText(main, std::atoi(argv[2]), argv[3]);
    if (std::strcmp(what, "queryend") == 0) {
        DWORD_PTR answer = 0;
        const LRESULT sent = SendMessageTimeoutA(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                                 SMTO_NORMAL, 30000, &answer);
        std::printf("sent=%d\nanswer=%lu\n", sent != 0 ? 1 : 0, static_cast<unsigned long>(answer));
        return 0;
    }
    if (std::strcmp(what, "endsession") == 0) {
        DWORD_PTR answer = 0;
        const LRESULT sent = SendMessageTimeoutA(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                                 SMTO_NORMAL, 30000, &answer);
        std::printf("sent=%d\n", sent != 0 ? 1 : 0);
        return 0;
    }
    if (std::strcmp(what, "close") == 0) {
        PostMessageA(main, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
    }
    return 2;
}
