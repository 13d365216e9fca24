// What a program can tell a person about a serial device its user may not open.
#pragma once

#include <string>

// When path exists but this user may not read and write it: what would let the
// user in, as " (the device belongs to the group dialout: add WHO to it, ...)"
// with its leading space; "" when the permissions are not what stands in the way
// (or this system has no such rule). who: "the service's user", "your user".
std::string deviceGroupHint(const char* path, const char* who);
