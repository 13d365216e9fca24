// /metrics: every unit's counters from its STATUS in the Prometheus text format.
#pragma once

#include <string>
#include <vector>

#include "unit_hub.h"

// The exposition text for the units given. Names: vestran_ prefix, _total counters, _seconds
// for times; labels unit, and for requests command and result (never a program's name).
std::string renderMetrics(const std::vector<UnitView>& units);
