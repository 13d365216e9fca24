// A unit's name, as the service calls itself and its control socket is found by: the one rule.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t MaxUnitNameLength = 64;

// Whether c may stand in a unit's name: a letter, a digit, or one of "-_.@".
bool unitNameCharacter(char c);
// 1 to MaxUnitNameLength such characters, and neither "." nor "..".
bool validUnitName(const std::string& name);
