// Running the alert hooks on a thread of their own, and each alert's line in the system's log.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "keeping/alerts.h"

// Where the hooks and the log lines go.
struct AlertHookSettings {
    std::string folder;       // every executable regular file in it runs, by name
    int timeoutMs = 30000;    // then the hook's process group is killed
    size_t queueLength = 16;  // alerts waiting for their hooks; beyond it they are left out
    std::string host;         // VESTRAN_HOST; empty: this machine's name
    // A line for the operator: the hooks' results, and the alert itself when the system
    // has no journal. Called on the hooks' thread or the raiser's; must not block.
    void (*say)(void* context, const char* line) = nullptr;
    void* sayContext = nullptr;
};

// The folder of the hooks: $VESTRAN_ALERT_DIR, else /etc/vestran/alert.d.
std::string alertHookFolder();

// Runs every hook in the folder for one alert, one at a time, and waits for each up to its
// time-out (shortened to deadlineMs from now when that is sooner, if not negative). Logs
// each hook's exit status and the first line of what it wrote to stderr. The number of hooks
// that failed or could not be started; 0 when all succeeded (or there were none).
int runAlertHooks(const AlertHookSettings& settings, const Alert& alert, int deadlineMs = -1);

// Runs the hooks of admitted alerts on its own thread. offer never waits.
class AlertHookRunner : public AlertSink {
  public:
    explicit AlertHookRunner(const AlertHookSettings& settings) : settings_(settings) {}
    ~AlertHookRunner();
    AlertHookRunner(const AlertHookRunner&) = delete;
    AlertHookRunner& operator=(const AlertHookRunner&) = delete;

    // false when the thread could not be started (told through say).
    bool start();
    bool offer(const Alert& alert) override;
    // Runs what is queued, but for at most waitMs in all: a hook still running then is
    // killed, and what is left is dropped (told). Ends the thread.
    void stop(int waitMs);

  private:
    void work();

    AlertHookSettings settings_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Alert> queue_;
    bool stopping_ = false;
    int64_t stopDeadlineMs_ = 0; // steady clock, once stopping
    std::thread thread_;
};

// Each alert as a record of the system's journal with its key (MESSAGE_ID, VESTRAN_EVENT,
// VESTRAN_UNIT) when the system runs one, else a line through say. Never waits.
class AlertJournal : public AlertLog {
  public:
    explicit AlertJournal(const AlertHookSettings& settings);
    ~AlertJournal();
    AlertJournal(const AlertJournal&) = delete;
    AlertJournal& operator=(const AlertJournal&) = delete;
    void record(const Alert& alert) override;

  private:
    AlertHookSettings settings_;
    std::string socketPath_; // empty: no journal, lines through say
    int fd_ = -1;
};
