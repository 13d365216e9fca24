// Word to systemd for a unit started as Type=notify: ready, the last status text, stopping.
#pragma once

// The process's notifier. Under systemd (NOTIFY_SOCKET set, built with libsystemd) it
// sends READY=1, STATUS=<text> and STOPPING=1; otherwise every call does nothing, so
// callers never ask. Any thread may call it; only drain() waits for systemd.
class ServiceNotifier {
  public:
    virtual ~ServiceNotifier() = default;
    // The service has started: image loaded, the line served (or being waited for).
    virtual void ready() {}
    // One status line, as printed (no newline in it).
    virtual void status(const char* /*text*/) {}
    // The service is stopping (it saves before it ends).
    virtual void stopping() {}
    // Waits up to milliseconds for what was posted to be sent (before the
    // process ends), so that the last status and STOPPING=1 are not lost.
    virtual void drain(int /*milliseconds*/) {}
};

ServiceNotifier& serviceNotifier();
