// The runtime folders of control sockets on Windows: no service there has a control socket.
#include "platform/runtime_folder.h"

#include <cstdio>

std::vector<RuntimeFolder> runtimeFolders(RuntimeSide) {
    return {};
}

int privateFolder(const std::string& path, bool, char* error, size_t errorSize) {
    std::snprintf(error, errorSize, "%s: control sockets are not available on Windows",
                  path.c_str());
    return PrivateFolderRefused;
}
