// How a fuzz harness fails: the broken expectation on stderr, then the abort libFuzzer reports.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Named after the running harness (glibc's short program name), so the line says whose it is.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
        std::abort();
    }
}
