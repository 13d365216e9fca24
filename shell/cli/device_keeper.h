// Keeping the served device: opening it (or a pseudo-terminal), noticing its loss, reopening it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "options.h"
#include "platform/line_address.h"
#include "pty_bridge.h"

class ConsoleStatus;
class SerialLink;

class DeviceKeeper {
  public:
    DeviceKeeper(const Options& options, SerialLink& link, ConsoleStatus& console)
        : options_(options), link_(link), console_(console) {}
    DeviceKeeper(const DeviceKeeper&) = delete;
    DeviceKeeper& operator=(const DeviceKeeper&) = delete;

    // Settles the device's (and the link's) path against the start
    // directory. 0 or an exit code (reported).
    int settlePath();
    // Opens the device, or makes the pseudo-terminal, and serves it; with
    // --wait-for-device a device that is not there yet is waited for. 0 or an
    // exit code (reported).
    int open();
    // Closes the device and ends the pseudo-terminal's relay and its link.
    void close();

    // The I/O thread reports that the open device failed (a listening line: that its device
    // server's connection ended).
    void noteLost() {
        listenUp_ = false;
        lost_ = true;
    }
    // The I/O thread reports that the line came up (a listening line: a device server connected).
    void noteUp() { listenUp_ = true; }
    // Main thread, after every wake: takes a reported loss and starts
    // waiting for the device to return.
    void handleLoss();
    bool waiting() const { return waiting_; }
    // The device as the user names it (a pseudo-terminal: its path), once opened.
    const std::string& shownPath() const { return shownPath_; }
    // The device served before is gone (not one waited for since the start), since lostAt.
    bool lineLost() const { return waiting_ && lostAt_.time_since_epoch().count() != 0; }
    std::chrono::steady_clock::time_point lostAt() const { return lostAt_; }
    std::chrono::steady_clock::time_point reopenAt() const { return reopenAt_; }
    // When waiting and the time has come: tries to open the device again.
    void reopenWhenDue();
    // Called on the main thread as the line comes up or goes down (shownPath() and waiting()
    // tell which), before the line that says so is shown: whoever reads the status after that
    // line finds the change in it.
    void setLineChanged(void (*changed)(void*), void* context) {
        lineChanged_ = changed;
        lineChangedContext_ = context;
    }

  private:
    void reopen();
    void startWaiting();
    // After a failed or lost network line: when to try it again.
    void scheduleReconnect();
    int openFailureExit(int openResult) const;
    void complainOpen(const char* reason);
    int makePtyLink();
    void lineChanged() {
        if (lineChanged_ != nullptr)
            lineChanged_(lineChangedContext_);
    }

    const Options& options_;
    SerialLink& link_;
    ConsoleStatus& console_;
    PtyBridge bridge_;
    std::string devicePath_; // as opened, absolute
    std::string shownPath_;  // as the user names it
    std::string ptyLink_;    // absolute; empty when none was made
    bool everOpened_ = false;
    bool network_ = false; // a device server's address, not a path
    bool listen_ = false;  // --listen: the line is up while a device server is connected
    ReconnectBackoff backoff_;

    std::atomic<bool> lost_{false};     // set by the I/O thread
    std::atomic<bool> listenUp_{false}; // set by the I/O thread

    // Main thread only.
    bool waiting_ = false;
    std::chrono::steady_clock::time_point reopenAt_;
    std::chrono::steady_clock::time_point lostAt_{};
    std::string lastReopenError_;
    void (*lineChanged_)(void*) = nullptr;
    void* lineChangedContext_ = nullptr;
};
