// Windows gives a COM port to whoever opens it first: no group stands in a user's way.
#include "platform/device_access.h"

std::string deviceGroupHint(const char*, const char*) {
    return "";
}
