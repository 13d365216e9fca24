// What the parts of the dialog program share: windows, the unit, the link and the helpers.
#pragma once

#include <windows.h>

#include <cstddef>

struct Unit;
class SerialLink;

constexpr int StatusBufferSize = 1024;
constexpr int DropPathSize = 1024;
constexpr int SettingsPathSize = 1024;

// Private messages of the control dialog.
constexpr UINT MessageShowStatus = WM_APP + 1; // posted: texts of other threads are queued
constexpr UINT MessagePortLost = WM_APP + 2;   // wParam: the port generation that was lost
constexpr UINT_PTR ReopenTimer = 1;
constexpr UINT ReopenIntervalMs = 1000;

extern HWND mainWindow;
extern HWND controlDialog;
extern Unit* unit;             // null when it could not be allocated
extern SerialLink* serialLink; // null when there is no disk or it could not be allocated
extern DWORD guiThreadId;

// control_dialog.cpp
INT_PTR CALLBACK controlDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Sets the status line. From another thread (the command worker) the text is queued for the GUI
// thread and the call returns at once; the GUI thread sets the queued texts in order, before any
// text of its own.
void showStatus(const char* text);
// Shows before + name + after, cutting name so the whole text fits the status buffer.
void showStatusName(const char* before, const char* name, const char* after);
// Opens COM port number port, listed as name; shows the outcome. True when open.
bool openPort(int port, const char* name);
// Called on the serial I/O thread when the open port fails.
void portLost(void* context);

// settings.cpp: no window state, so they can be tested on their own.
const char* exeDirectory(char* buffer, int size);
// dir + "\vestran_emu.ini" into out; false when it does not fit.
bool joinSettingsPath(const char* dir, char* out, size_t size);
// The settings file beside the executable; false when there is none to use.
bool settingsPath(char* out, size_t size);
// The port number the file names, 0 when it cannot be opened or does not scan.
int readSettingsFile(const char* path);
// Creates or truncates the file with "COM = <port>\r\n". True when written whole.
bool writeSettingsFile(const char* path, int port);
// The part of path behind its last backslash, slash or colon; copied to out when not null.
const char* fileNamePart(const char* path, char* out);
// before + name + after in out (size bytes), name cut so that before and after stay whole.
void formatWithName(char* out, size_t size, const char* before, const char* name,
                    const char* after);
// The number of a port list item such as "COM4", 0 when it does not parse.
int portNumberOf(const char* itemText);
// The system's text for an error code, without its line end and final full stop.
void systemErrorText(DWORD code, char* out, size_t size);
