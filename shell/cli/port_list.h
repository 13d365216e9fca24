// The serial devices present on this machine, with their USB description where sysfs has one.
#pragma once

#include <cstdio>

// Writes one line per serial device to out; returns the number listed.
int listSerialPorts(FILE* out);
