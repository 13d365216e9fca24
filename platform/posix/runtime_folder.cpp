// The runtime folders of control sockets on Linux, and the check of a user's private folder.
#include "platform/runtime_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr const char* SystemRuntimeFolder = "/run/vestran";

// An unset variable and one set to nothing both come back empty, so callers need only test
// empty().
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The size test keeps a lone "/" whole, while "/run/x//" becomes "/run/x". A slash left at the end
// would make lstat follow a symbolic link, and privateFolder could not see it.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Built on the effective uid, the same id privateFolder compares the owner with; uid 1000 gives
// /tmp/vestran-1000.
std::string userFallback() {
    return "/tmp/vestran-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}
} // namespace

std::vector<RuntimeFolder> runtimeFolders(RuntimeSide side) {
    std::vector<RuntimeFolder> folders;
    const std::string chosen = environment("VESTRAN_RUNTIME_DIR");
    // The override stands alone: no other folder is added after it.
    if (!chosen.empty()) {
        folders.push_back({withoutTrailingSlash(chosen), false});
        return folders;
    }
    if (side == RuntimeForService) {
        // systemd gives several folders colon-separated; the first is the unit's own.
        std::string systemd = environment("RUNTIME_DIRECTORY");
        // "/run/a:/run/b" is cut to "/run/a"; a leading colon leaves nothing, and no folder is
        // added.
        const size_t colon = systemd.find(':');
        if (colon != std::string::npos)
            systemd.erase(colon);
        if (!systemd.empty())
            folders.push_back({withoutTrailingSlash(systemd), false});
    } else {
        folders.push_back({SystemRuntimeFolder, false});
    }
    // A relative $XDG_RUNTIME_DIR is invalid and ignored.
    const std::string user = environment("XDG_RUNTIME_DIR");
    if (!user.empty() && user[0] == '/')
        folders.push_back({withoutTrailingSlash(user) + "/vestran", true});
    folders.push_back({userFallback(), true});
    return folders;
}

// The error text is written only with PrivateFolderRefused; the other two results leave the buffer
// as it was.
int privateFolder(const std::string& path, bool make, char* error, size_t errorSize) {
    const char* folder = path.c_str();
    // An existing entry is not a failure here, since the checks below judge whatever has that
    // name. Missing parents are not made.
    if (make && ::mkdir(folder, 0700) != 0 && errno != EEXIST) {
        std::snprintf(error, errorSize, "%s: making it: %s", folder, std::strerror(errno));
        return PrivateFolderRefused;
    }
    struct stat facts;
    if (::lstat(folder, &facts) != 0) {
        // With make set, a folder that vanished since mkdir is refused, not reported missing.
        if (errno == ENOENT && !make)
            return PrivateFolderMissing;
        std::snprintf(error, errorSize, "%s: %s", folder, std::strerror(errno));
        return PrivateFolderRefused;
    }
    if (S_ISLNK(facts.st_mode)) {
        std::snprintf(error, errorSize, "%s: refused, it is a symbolic link", folder);
        return PrivateFolderRefused;
    }
    if (!S_ISDIR(facts.st_mode)) {
        std::snprintf(error, errorSize, "%s: refused, it is not a folder", folder);
        return PrivateFolderRefused;
    }
    if (facts.st_uid != ::geteuid()) {
        std::snprintf(error, errorSize, "%s: refused, it belongs to uid %lu", folder,
                      static_cast<unsigned long>(facts.st_uid));
        return PrivateFolderRefused;
    }
    // Any group or other bit refuses: 0750 leaves 050, while 0700 leaves 0 and passes.
    if ((facts.st_mode & 077) != 0) {
        std::snprintf(error, errorSize, "%s: refused, it is open to others (mode %03o)", folder,
                      static_cast<unsigned>(facts.st_mode & 0777));
        return PrivateFolderRefused;
    }
    return PrivateFolderOk;
}
