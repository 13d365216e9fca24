// Where control sockets live: the runtime folders searched, in order, by the service that puts its
// socket there and by the tools that look for it, and the check of a user's private folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum RuntimeSide {
    RuntimeForService = 0, // vestran-emu, choosing where its socket goes
    RuntimeForTool = 1,    // vestran-disk and the like, looking for sockets
};

struct RuntimeFolder {
    std::string path;
    // The user's own folder ($XDG_RUNTIME_DIR/vestran, /tmp/vestran-UID): used only while it is a
    // real folder of this user's, open to nobody else (privateFolder). The others are the
    // administrator's (or the test's) and taken as they are.
    bool personal = false;
};

// The folders in the order they are tried. $VESTRAN_RUNTIME_DIR alone when it is set; else the
// service has the first of $RUNTIME_DIRECTORY (its first entry), $XDG_RUNTIME_DIR/vestran and
// /tmp/vestran-UID, and the tool has /run/vestran, $XDG_RUNTIME_DIR/vestran (when set) and
// /tmp/vestran-UID. The service uses the first folder; the tool searches every one. Windows: none.
std::vector<RuntimeFolder> runtimeFolders(RuntimeSide side);

enum PrivateFolderResult {
    PrivateFolderOk = 0,
    PrivateFolderMissing = 1, // nothing has the name (and it was not to be made)
    PrivateFolderRefused = -1, // the reason in error, starting with the path
};

// Whether path is a folder of this user's open to nobody else: no symbolic link, owned by the
// effective user, no access for group or others. With make, a missing one is made 0700 first.
// A PrivateFolderResult; "PATH: refused, it belongs to uid 0" and the like in error.
int privateFolder(const std::string& path, bool make, char* error, size_t errorSize);
