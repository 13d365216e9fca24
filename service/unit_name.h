// A unit's name, as the service calls itself and its control socket is found by, and a user's name
// (web accounts, the control socket's AS): the one rule for each, on the one set of characters.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t MaxUnitNameLength = 64;
constexpr size_t MaxUserNameLength = 32;

// Whether c may stand in a unit's name: a letter, a digit, or one of "-_.@".
bool unitNameCharacter(char c);
// 1 to MaxUnitNameLength such characters, and neither "." nor "..".
bool validUnitName(const std::string& name);
// A user's name: 1 to MaxUserNameLength such characters (it goes into logs and the unit's status
// line, so nothing that could be read as markup or a second line).
bool validUserName(const std::string& name);
