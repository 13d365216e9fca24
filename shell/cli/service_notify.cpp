// Word to systemd through libsystemd's sd_notify, or nothing when built without it.
#include "service_notify.h"

#include <cstdio>
#include <cstdlib>

#ifdef VESTRAN_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

#ifdef VESTRAN_HAVE_LIBSYSTEMD
class SystemdNotifier : public ServiceNotifier {
  public:
    void ready() override { sd_notify(0, "READY=1"); }
    void status(const char* text) override {
        // One datagram per line; a status line is at most a few hundred bytes.
        char message[2048];
        std::snprintf(message, sizeof message, "STATUS=%s", text);
        sd_notify(0, message);
    }
    void stopping() override { sd_notify(0, "STOPPING=1"); }
};
#endif

ServiceNotifier& chooseNotifier() {
#ifdef VESTRAN_HAVE_LIBSYSTEMD
    // Without the socket sd_notify would only return 0 each time; the plain
    // object saves the formatting on every status line.
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket != nullptr && *socket != 0) {
        static SystemdNotifier systemd;
        return systemd;
    }
#endif
    static ServiceNotifier none;
    return none;
}

} // namespace

ServiceNotifier& serviceNotifier() {
    static ServiceNotifier& chosen = chooseNotifier();
    return chosen;
}
