// What vestran-disk needs from the platform: terminals, colour, device names, interrupts.
#pragma once

#include <string>

// stream: 0 standard input, 1 standard output, 2 standard error.
bool isTerminal(int stream);
// Lets escape sequences colour a terminal (a no-op where they always do).
void enableColour();
// "COM4" on Windows becomes the device path the system opens; paths pass unchanged.
std::string devicePath(const char* name);
// Makes handler run on an interrupt (Ctrl-C) and the other signals that ask a program to stop.
void onInterruptSignals(void (*handler)(int));
