// Finding the control sockets of the services running on this machine: the runtime folders
// searched, every NAME.sock in them, and one unit by its name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A service's name: letters, digits and "-_.@", 1 to 64 of them.
constexpr size_t MaxUnitNameLength = 64;
bool validUnitName(const std::string& name);

struct RuntimeFolder {
    std::string path;
    // Empty when the folder may be searched; otherwise why it is left out
    // ("/tmp/vestran-1000: refused, it belongs to uid 0").
    std::string refused;
};

// The folders searched, in order: $VESTRAN_RUNTIME_DIR alone when it is set;
// otherwise /run/vestran, then $XDG_RUNTIME_DIR/vestran (when that is set),
// then the user's own /tmp/vestran-UID (left out, with the reason, when it is
// a link or another user's).
std::vector<RuntimeFolder> runtimeFolders();

struct UnitSocket {
    std::string name; // the file's name less ".sock"
    std::string path;
};

// Every NAME.sock with a valid name in the folders, by folder in the search
// order and by name within one; a name found again in a later folder is left
// out (the earlier one is the one findUnit gives). Folders that are missing
// count as empty. notes get the folders refused or unreadable, with the reason.
std::vector<UnitSocket> findUnits(std::vector<std::string>* notes = nullptr);

// The socket of unit name: 0 with it in out; -1 with the reason in error
// ("no unit press1: looked in /run/vestran, /run/user/1000/vestran").
int findUnit(const std::string& name, UnitSocket& out, char* error, size_t errorSize);
