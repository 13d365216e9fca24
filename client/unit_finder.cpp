// The runtime folders a service puts its control socket in, searched in the service's order.
#include "unit_finder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "../platform/file_system.h"
#include "../platform/local_socket.h"

namespace {
constexpr const char* SocketSuffix = ".sock";
// Must stay the length of SocketSuffix: findUnits compares and cuts file names by it.
constexpr size_t SocketSuffixLength = 5;
constexpr const char* SystemRuntimeFolder = "/run/vestran";

// An unset variable and an empty one read the same, so callers need only test empty().
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}
} // namespace

bool validUnitName(const std::string& name) {
    if (name.empty() || name.size() > MaxUnitNameLength)
        return false;
    // With '/' not among these characters, a name joined to a folder stays a single file in it.
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_' && c != '.' && c != '@')
            return false;
    }
    // "." and ".." are names of folders, never of a unit.
    return name != "." && name != "..";
}

std::vector<RuntimeFolder> runtimeFolders() {
    std::vector<RuntimeFolder> folders;
    const std::string chosen = environment("VESTRAN_RUNTIME_DIR");
    // A chosen folder replaces the whole list: there is no fallback to the others, even when it
    // turns out to be missing.
    if (!chosen.empty()) {
        folders.push_back({chosen, ""});
        return folders;
    }
    folders.push_back({SystemRuntimeFolder, ""});
    const std::string user = environment("XDG_RUNTIME_DIR");
    if (!user.empty())
        folders.push_back({joinPath(user, "vestran"), ""});
    std::string own;
    char error[300] = "";
    // A refused folder is still listed with its reason, so that findUnits can note it and findUnit
    // can name it in its error.
    if (userSocketFolder(own, error, sizeof error) < 0)
        folders.push_back({own, error});
    else
        folders.push_back({own, ""});
    return folders;
}

std::vector<UnitSocket> findUnits(std::vector<std::string>* notes) {
    std::vector<UnitSocket> units;
    for (const RuntimeFolder& folder : runtimeFolders()) {
        if (folder.path.empty())
            continue;
        if (!folder.refused.empty()) {
            if (notes != nullptr)
                notes->push_back(folder.refused);
            continue;
        }
        char error[400] = "";
        FileFacts facts;
        if (fileFacts(folder.path.c_str(), facts, error, sizeof error) != 0) {
            if (notes != nullptr)
                notes->push_back(error);
            continue;
        }
        // A missing folder is an ordinary case and leaves no note, unlike a refused or unreadable
        // one.
        if (facts.kind == FileMissing)
            continue;
        std::vector<std::string> names;
        if (listFolder(folder.path.c_str(), names, error, sizeof error) != 0) {
            if (notes != nullptr)
                notes->push_back(error);
            continue;
        }
        // Sorted here so that the result does not depend on the order listFolder gives.
        std::sort(names.begin(), names.end());
        for (const std::string& file : names) {
            // The size test comes first: it keeps the subtraction from wrapping on short names,
            // and its <= also drops a file called just ".sock", whose unit name would be empty.
            if (file.size() <= SocketSuffixLength ||
                file.compare(file.size() - SocketSuffixLength, SocketSuffixLength,
                             SocketSuffix) != 0)
                continue;
            const std::string name = file.substr(0, file.size() - SocketSuffixLength);
            // findUnit turns such names down, so listing them would offer units that cannot be
            // opened by name.
            if (!validUnitName(name))
                continue;
            // Only entries already accepted count as seen. A plain file press1.sock in the first
            // folder therefore does not hide a socket press1.sock in a later one, which agrees
            // with findUnit.
            const bool seen = std::any_of(units.begin(), units.end(),
                                          [&](const UnitSocket& u) { return u.name == name; });
            const std::string path = joinPath(folder.path, file);
            FileFacts socketFacts;
            // Both an entry that cannot be examined and one of another kind are passed over
            // without a note.
            if (seen || fileFacts(path.c_str(), socketFacts, error, sizeof error) != 0 ||
                socketFacts.kind != FileOther)
                continue;
            units.push_back({name, path});
        }
    }
    return units;
}

int findUnit(const std::string& name, UnitSocket& out, char* error, size_t errorSize) {
    if (!validUnitName(name)) {
        std::snprintf(error, errorSize,
                      "\"%.80s\" is not a unit name (letters, digits and -_.@, at most %zu)",
                      name.c_str(), MaxUnitNameLength);
        return -1;
    }
    std::string looked;
    for (const RuntimeFolder& folder : runtimeFolders()) {
        if (folder.path.empty())
            continue;
        if (!looked.empty())
            looked += ", ";
        // Added before the folder is judged, so the final message names refused folders as well as
        // those searched.
        looked += folder.path;
        if (!folder.refused.empty()) {
            const std::string& why = folder.refused;
            // A reason that opens with the folder's own path and ": " loses that part, as the path
            // has just been written: "/tmp/vestran-1000: refused, it belongs to uid 0" becomes
            // "/tmp/vestran-1000 (refused, it belongs to uid 0)". Other reasons are kept whole.
            const bool named = why.compare(0, folder.path.size() + 2, folder.path + ": ") == 0;
            looked += " (" + (named ? why.substr(folder.path.size() + 2) : why) + ")";
            continue;
        }
        const std::string path = joinPath(folder.path, name + SocketSuffix);
        FileFacts facts;
        char why[300] = "";
        // The first folder with a match wins, and out is written only then. A failed look counts
        // as not found here: the search goes on and the text in why is dropped.
        if (fileFacts(path.c_str(), facts, why, sizeof why) == 0 && facts.kind == FileOther) {
            out.name = name;
            out.path = path;
            return 0;
        }
    }
    std::snprintf(error, errorSize, "no unit %s: looked in %s", name.c_str(), looked.c_str());
    return -1;
}
