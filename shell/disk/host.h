// What vestran-disk needs from the platform: terminals, colour, device names, interrupts.
#pragma once

#include <string>

// stream: 0 standard input, 1 standard output, 2 standard error.
bool isTerminal(int stream);
// Lets escape sequences colour a terminal (a no-op where they always do).
void enableColour();
// "COM4" on Windows becomes the device path the system opens; paths pass unchanged.
std::string devicePath(const char* name);
// From now on an interrupt (Ctrl-C) only sets a flag that interrupted() reads.
void catchInterrupts();
bool interruptSeen();
