// A unit's and a user's name: the characters allowed in them and their lengths.
#include "service/unit_name.h"

bool unitNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '@';
}

bool validUnitName(const std::string& name) {
    if (name.empty() || name.size() > MaxUnitNameLength)
        return false;
    for (const char c : name)
        if (!unitNameCharacter(c))
            return false;
    // "." and ".." name folders, never a socket NAME.sock would be found by.
    return name != "." && name != "..";
}

bool validUserName(const std::string& name) {
    if (name.empty() || name.size() > MaxUserNameLength)
        return false;
    for (const char c : name)
        if (!unitNameCharacter(c))
            return false;
    return true;
}
