// The peak resident memory (VmHWM) as Linux tells it, for the journal's test and benchmark.
#pragma once

#include <fstream>
#include <string>

// In KiB, reset first when asked (writing 5 to clear_refs); -1 where the
// system does not tell it (not Linux, or Wine).
inline long peakMemoryKiB(bool reset) {
    if (reset) {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        if (!clear.flush())
            return -1;
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
