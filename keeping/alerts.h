// Alerts of a served unit: the events and their stable keys, the rate limit of the hooks, the last few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

enum AlertEvent {
    AlertSaveFailed = 0,
    AlertLineLost,
    AlertJournalRecovered,
    AlertJournalSetAside,
    AlertRescueWritten,
    AlertJournalFailed,
    AlertServiceFailed,
    AlertBackupFailed,
    AlertImageReplaced,
    AlertBackupSkipped,
    AlertEventCount
};

// What stays the same for an event across versions: the key hooks and journal queries
// use, and the journal's message id.
struct AlertKind {
    AlertEvent event;
    const char* key;       // "save-failed": VESTRAN_EVENT
    const char* messageId; // 128 bits in hex: MESSAGE_ID
    int priority;          // syslog priority: 2 critical, 3 error, 4 warning, 5 notice
    const char* summary;   // one line for people
};

const AlertKind& alertKind(AlertEvent event);
// The event of a key; false when there is none.
bool alertEventOfKey(const char* key, AlertEvent& event);

struct Alert {
    AlertEvent event = AlertSaveFailed;
    int64_t utcSeconds = 0; // when raised
    std::string unit;
    std::string text;
    bool hooksRun = false; // false: left out by the rate limit or a full queue
    int suppressed = 0;    // for a run: the alerts left out since the run before
};

// "2024-05-01T12:00:00Z"
std::string alertTimeText(int64_t utcSeconds);

// How often hooks may run: the same event of a unit at most once per eventGap, and at most
// perHour runs in any hour. Not thread-safe; the caller's times are monotonic seconds.
struct AlertLimits {
    int64_t eventGapSeconds = 600;
    int perHour = 6;
};

class AlertLimiter {
  public:
    explicit AlertLimiter(const AlertLimits& limits = AlertLimits()) : limits_(limits) {}
    // true when hooks run for this alert at now; suppressed is then the count left out
    // since the last run (and starts again from 0).
    bool admit(AlertEvent event, const std::string& unit, int64_t now, int& suppressed);
    // An alert admitted that still could not be run (a full queue) counts as left out.
    void leftOut() { ++suppressed_; }
    int suppressed() const { return suppressed_; }

  private:
    struct Last {
        AlertEvent event;
        std::string unit;
        int64_t at;
    };
    AlertLimits limits_;
    std::vector<Last> last_;
    std::deque<int64_t> runs_; // times of the runs within the last hour
    int suppressed_ = 0;
};

// Where admitted alerts go to have their hooks run; the platform's runner queues them.
// Must not block: a false return counts the alert as left out.
class AlertSink {
  public:
    virtual bool offer(const Alert& alert) = 0;

  protected:
    ~AlertSink() = default;
};

// The journal or log line of every alert, raised or not; must not block either.
class AlertLog {
  public:
    virtual void record(const Alert& alert) = 0;

  protected:
    ~AlertLog() = default;
};

// The clock of the rate limit and of the alerts' times; tests give their own.
class AlertClock {
  public:
    virtual int64_t monotonicSeconds() = 0;
    virtual int64_t utcSeconds() = 0;

  protected:
    ~AlertClock() = default;
};
AlertClock& systemAlertClock();

// Every alert of a process goes through here, from any thread: logged, kept among the last
// ones, rate limited, and offered to the hooks.
class Alerts {
  public:
    static constexpr size_t Kept = 8;

    explicit Alerts(AlertClock& clock = systemAlertClock(), const AlertLimits& limits = AlertLimits())
        : clock_(clock), limiter_(limits) {}
    Alerts(const Alerts&) = delete;
    Alerts& operator=(const Alerts&) = delete;

    // Either may be null (nothing logged, no hooks).
    void connect(AlertLog* log, AlertSink* hooks);
    void raise(AlertEvent event, const std::string& unit, const std::string& text);
    // The last alerts, the oldest first, at most Kept.
    std::vector<Alert> recent() const;
    // Alerts left out since the last run of the hooks.
    int suppressed() const;

  private:
    AlertClock& clock_;
    mutable std::mutex lock_;
    AlertLimiter limiter_;
    std::deque<Alert> recent_;
    AlertLog* log_ = nullptr;
    AlertSink* hooks_ = nullptr;
};
