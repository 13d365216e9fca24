// What vestran-disk needs from the platform: terminals, colour, device names, interrupts.
#pragma once

#include <string>

// stream: 0 standard input, 1 standard output, 2 standard error.
bool isTerminal(int stream);
// Lets escape sequences colour a terminal (a no-op where they always do).
void enableColour();
// Makes a console show the UTF-8 this program writes (Windows' console shows
// its own code page otherwise), until the program ends.
void showUtf8();
// Argument index of main's argv as UTF-8 text, for names typed on the command
// line: Windows hands main the ANSI code page's bytes, in which a character
// that page lacks is already lost, so there it comes from the wide command line.
std::string argumentText(int index, const char* argument);
// "COM4" on Windows becomes the device path the system opens; paths pass unchanged.
std::string devicePath(const char* name);
// Whether this platform's serial engine reaches device servers (rfc2217://, tcp://); where it does
// not, virtual COM port drivers do that job.
bool networkLinesServed();
// Makes handler run on an interrupt (Ctrl-C) and the other signals that ask a program to stop.
void onInterruptSignals(void (*handler)(int));
