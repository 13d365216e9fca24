// Alerts of a served unit: the table of events, the rate limit, the last alerts kept.
#include "alerts.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The keys and ids are what people put in their hooks and journal queries: never change them.
// clang-format off
const AlertKind Kinds[AlertEventCount] = {
    {AlertSaveFailed,       "save-failed",       "45f090f4492042859f72d76a172d29bd", 3,
     "the disk's changes could not be saved into the image"},
    {AlertLineLost,         "line-lost",         "8725183502b34af7a8f79b7cda4778ea", 3,
     "the serial line has been gone for a while"},
    {AlertJournalRecovered, "journal-recovered", "c26343499c1b4800b7b00bfbc036ca56", 5,
     "changes a stopped run left in the journal were recovered"},
    {AlertJournalSetAside,  "journal-set-aside", "1a705a7583b64b15ba8b88e57e479632", 4,
     "a journal was found that was not applied, and was kept aside"},
    {AlertRescueWritten,    "rescue-written",    "43920dfa058b40a4a7d216999bce3a7b", 2,
     "the disk could not be saved at the stop and went into a rescue file"},
    {AlertJournalFailed,    "journal-failed",    "8ffebe4778c84ec6ba2447db6b53beee", 2,
     "a change could not be journaled and got no reply"},
    {AlertServiceFailed,    "service-failed",    "040371fcfa1a4000a7f7ed515337817f", 2,
     "the unit's service failed"},
    {AlertBackupFailed,     "backup-failed",     "0c1e52c9e7b34b7598c4d19088a732c9", 3,
     "the unit's scheduled backup failed"},
    {AlertImageReplaced,    "image-replaced",    "9bcb2c8d693740a6bdd96ceaee4d69f3", 2,
     "the image was replaced while it was served; the disk went into a rescue file beside it"},
    {AlertBackupSkipped,    "backup-skipped",    "ec3221cacd9e4040a273c3c6d7a214d6", 4,
     "a backup before a save was left out: it would have left no room for the save"},
};
// clang-format on

class SystemClock : public AlertClock {
  public:
    // Steady time does not jump when the system clock is set, so the gaps and the hourly count
    // hold. Its starting point is arbitrary: only differences between two readings mean anything.
    int64_t monotonicSeconds() override {
        using namespace std::chrono;
        return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
    }
    int64_t utcSeconds() override {
        using namespace std::chrono;
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    }
};

} // namespace

// Indexes the table directly, so its rows must stand in the order of the enum. A value out of
// range, AlertEventCount included, gets the first row, save-failed, instead of reading past the
// table.
const AlertKind& alertKind(AlertEvent event) {
    const int at = event >= 0 && event < AlertEventCount ? event : 0;
    return Kinds[at];
}

// The match is exact, case included; event is left untouched when no key matches.
bool alertEventOfKey(const char* key, AlertEvent& event) {
    for (const AlertKind& kind : Kinds) {
        if (std::strcmp(kind.key, key) == 0) {
            event = kind.event;
            return true;
        }
    }
    return false;
}

std::string alertTimeText(int64_t utcSeconds) {
    // Civil date from days since 1970 (proleptic Gregorian), without the C library's time zone.
    int64_t days = utcSeconds / 86400;
    int64_t rest = utcSeconds % 86400;
    // Division truncates toward zero, so a time before 1970 needs the remainder moved into the day
    // before: -1 gives day -1 and second 86399, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts from 0000-03-01 instead. With years starting in March the leap day comes last, and
    // eras of 400 years all have 146097 days. Second 0 gives day 719468, era 4, dayOfEra 135080,
    // yearOfEra 369, dayOfYear 306 and monthIndex 10, so January 1; January and February belong to
    // the next civil year, hence 369 + 1600 + 1 = 1970.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

bool AlertLimiter::admit(AlertEvent event, const std::string& unit, int64_t now, int& suppressed) {
    // Times are appended in rising order, so the oldest is in front. A run exactly 3600 seconds
    // old no longer counts.
    while (!runs_.empty() && now - runs_.front() >= 3600)
        runs_.pop_front();
    Last* last = nullptr;
    for (Last& seen : last_) {
        if (seen.event == event && seen.unit == unit)
            last = &seen;
    }
    // With a gap of 600, an alert 599 seconds after the last admitted one is refused and one at
    // 600 passes.
    const bool tooSoon = last != nullptr && now - last->at < limits_.eventGapSeconds;
    if (tooSoon || static_cast<int>(runs_.size()) >= limits_.perHour) {
        // One count serves all events and units. A refusal leaves last->at alone, so a steady
        // stream of alerts cannot push its next run further away.
        ++suppressed_;
        return false;
    }
    if (last != nullptr)
        last->at = now;
    else
        last_.push_back({event, unit, now});
    runs_.push_back(now);
    suppressed = suppressed_;
    suppressed_ = 0;
    return true;
}

AlertClock& systemAlertClock() {
    // Built on first use, so an Alerts constructed during static initialization can already take
    // it as its default clock.
    static SystemClock clock;
    return clock;
}

void Alerts::connect(AlertLog* log, AlertSink* hooks) {
    std::lock_guard<std::mutex> hold(lock_);
    log_ = log;
    hooks_ = hooks;
}

// The lock covers the limiter, the offer and the kept list, so concurrent alerts are decided one
// at a time. Without hooks the limiter is not asked, and nothing counts as suppressed.
void Alerts::raise(AlertEvent event, const std::string& unit, const std::string& text) {
    Alert alert;
    alert.event = event;
    alert.unit = unit;
    alert.text = text;
    AlertLog* log;
    {
        std::lock_guard<std::mutex> hold(lock_);
        alert.utcSeconds = clock_.utcSeconds();
        int suppressed = 0;
        if (hooks_ != nullptr && limiter_.admit(event, unit, clock_.monotonicSeconds(), suppressed)) {
            // Set before the offer, because the sink is handed this alert and reads both fields
            // from it.
            alert.hooksRun = true;
            alert.suppressed = suppressed;
            if (!hooks_->offer(alert)) {
                // Counted again with those it would have carried, for the next run.
                alert.hooksRun = false;
                // admit has already reset the count, so with suppressed at 3 this runs four times:
                // the three carried and this alert. The run time admit noted stays, and still
                // counts toward the gap and the hour.
                for (int i = 0; i <= suppressed; ++i)
                    limiter_.leftOut();
            }
        }
        // Kept only after the offer, so the stored copy has the final hooksRun.
        recent_.push_back(alert);
        while (recent_.size() > Kept)
            recent_.pop_front();
        log = log_;
    }
    // Recorded outside the lock, so a slow log does not hold up other threads; a log must
    // therefore outlive any raise that has already copied its pointer.
    if (log != nullptr)
        log->record(alert);
}

std::vector<Alert> Alerts::recent() const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::vector<Alert>(recent_.begin(), recent_.end());
}

int Alerts::suppressed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return limiter_.suppressed();
}
