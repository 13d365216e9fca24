// The group that owns a serial device, named to the user who may not open it.
#include "platform/device_access.h"

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Returns a hint to append to a message about a device that could not be opened, or an empty
// string unless stat finds the path and access refuses reading and writing with EACCES. The
// device's group goes into both the sentence and the usermod command, while who appears only in
// the sentence and the account name only in the command.
std::string deviceGroupHint(const char* path, const char* who) {
    struct stat info;
    if (stat(path, &info) != 0)
        return "";
    if (access(path, R_OK | W_OK) == 0 || errno != EACCES)
        return "";
    char buffer[4096];
    struct group entry;
    struct group* found = nullptr;
    char group[128];
    if (getgrgid_r(info.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        std::snprintf(group, sizeof group, "%s", found->gr_name);
    else
        std::snprintf(group, sizeof group, "%u", static_cast<unsigned>(info.st_gid));
    // The group name has to be copied out by now, since this second lookup reuses the buffer that
    // gr_name points into.
    struct passwd account;
    struct passwd* self = nullptr;
    char user[128];
    if (getpwuid_r(geteuid(), &account, buffer, sizeof buffer, &self) == 0 && self != nullptr)
        std::snprintf(user, sizeof user, "%s", self->pw_name);
    else
        std::snprintf(user, sizeof user, "USER");
    char hint[640];
    std::snprintf(hint, sizeof hint,
                  " (the device belongs to the group %s: add %s to it, for example with "
                  "\"usermod -a -G %s %s\", and log in again)",
                  group, who, group, user);
    return hint;
}
