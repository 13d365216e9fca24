// The emulated unit's command worker: wakes per good request and answers it.
#pragma once

#include <cstdint>
#include <thread>

#include "../link/protocol.h"
#include "unit.h"

constexpr int WorkBufferSize = 32768;
constexpr int StatusTextSize = 1024;

// The thread function. Runs until unit.stopping is set and the worker woken;
// returns 0 at once when its buffers cannot be taken.
int CommandWorker(Unit& unit);

// Starts the worker thread; stopCommandWorker ends and joins it.
std::thread startCommandWorker(Unit& unit);
void stopCommandWorker(Unit& unit, std::thread& worker);
