// Fuzzes the settings file's scan against the C library's own scanf on the same bytes.
//
// The reference is fscanf with the pattern "COM = %lld\r\n" over the input as
// a stream (NUL bytes are ordinary bytes there, as in a file). Where its
// number fits an int the scan must give that number; where it does not, or the
// pattern fails, the scan must give 0.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "settings_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long long reference = 0;
    int items = 0;
    if (size > 0) {
        FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
        if (stream == nullptr)
            std::abort();
        items = std::fscanf(stream, "COM = %lld\r\n", &reference);
        std::fclose(stream);
    }
    long long expected = 0;
    if (items == 1 && reference >= INT_MIN && reference <= INT_MAX)
        expected = reference;
    const int port = scanSettingsText(reinterpret_cast<const char*>(data), size);
    if (port != expected) {
        std::fprintf(stderr, "scan gave %d, fscanf %lld (items %d)\n", port, reference, items);
        std::abort();
    }
    return 0;
}
