// The alerts' table of events, their rate limit on a clock the test sets, and the last ones kept.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "keeping/alerts.h"

namespace {

// Drives the alerts with a clock that moves when the test moves it, and with sinks that keep what
// they get. The first tests check the table of events and the time format, the next the limiter
// alone, and the last ones the way through Alerts: raise() logs and keeps an alert, asks the
// limiter, and offers an admitted one to the hooks. Alerts that did not reach the hooks are
// counted, and the next one taken carries that count.
class SetClock : public AlertClock {
  public:
    int64_t monotonicSeconds() override { return now; }
    int64_t utcSeconds() override { return 1700000000 + now; }
    int64_t now = 1000;
};

// Takes what it is offered until full.
class CollectingSink : public AlertSink {
  public:
    bool offer(const Alert& alert) override {
        // Refuses without keeping the alert, as a full queue would; a test can raise room between
        // two alerts to let the next one in.
        if (taken.size() >= room)
            return false;
        taken.push_back(alert);
        return true;
    }
    size_t room = 1000;
    std::vector<Alert> taken;
};

class CollectingLog : public AlertLog {
  public:
    void record(const Alert& alert) override { records.push_back(alert); }
    std::vector<Alert> records;
};

TEST(AlertKinds, KeysAndIdsAreDistinctAndWellFormed) {
    std::set<std::string> keys, ids;
    for (int i = 0; i < AlertEventCount; ++i) {
        const AlertKind& kind = alertKind(static_cast<AlertEvent>(i));
        // The table is indexed by the event's number, so its rows must stand in the order of the
        // enum.
        EXPECT_EQ(kind.event, i);
        keys.insert(kind.key);
        ids.insert(kind.messageId);
        ASSERT_EQ(std::strlen(kind.messageId), 32u) << kind.key;
        for (const char* c = kind.messageId; *c != 0; ++c)
            EXPECT_TRUE((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')) << kind.key;
        AlertEvent back;
        ASSERT_TRUE(alertEventOfKey(kind.key, back));
        EXPECT_EQ(back, i);
    }
    // A set drops duplicates, so its size equals the number of events just when no two share a
    // key; the same holds for the ids.
    EXPECT_EQ(keys.size(), static_cast<size_t>(AlertEventCount));
    EXPECT_EQ(ids.size(), static_cast<size_t>(AlertEventCount));
    AlertEvent none;
    // Neither a word that is not a whole key nor an empty text may find an event.
    EXPECT_FALSE(alertEventOfKey("save", none));
    EXPECT_FALSE(alertEventOfKey("", none));
}

// The second -1 needs division rounding down: rounded towards zero it would fall on day 0 with a
// negative time of day. 2100 is no leap year, so its 1 March follows 28 February.
TEST(AlertKinds, TimesAreUtcIso) {
    // clang-format off
    const struct { int64_t seconds; const char* text; } cases[] = {
        {0,          "1970-01-01T00:00:00Z"},
        {951782400,  "2000-02-29T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {-1,         "1969-12-31T23:59:59Z"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(alertTimeText(c.seconds), c.text) << c.seconds;
}

// Each step: at a time, an event of a unit; whether hooks run, and the count they carry.
struct Step {
    int64_t at;
    AlertEvent event;
    const char* unit;
    bool runs;
    // Compared for steps that run; for the others the table's 0 means nothing.
    int suppressed;
};

// The limits are exact: 599 seconds after a run is too early, 600 is enough. In the second case
// the save held back at 3 is reported by the rescue at 4, so the count is not kept per event. In
// the third, the run at 0 still counts at 3599 and has aged out at 3600, which carries the two
// refused; at 3601 the run at 1 is gone too and nothing is left to report.
TEST(AlertLimiter, OncePerEventAndUnitInTenMinutesAndSixAnHour) {
    // clang-format off
    const std::vector<std::vector<Step>> cases = {
        // A retried save: once, then quiet for ten minutes, the count on the next run.
        {{0, AlertSaveFailed, "a", true, 0}, {30, AlertSaveFailed, "a", false, 0},
         {599, AlertSaveFailed, "a", false, 0}, {600, AlertSaveFailed, "a", true, 2}},
        // Other events and other units are not held back by the first.
        {{0, AlertSaveFailed, "a", true, 0}, {1, AlertSaveFailed, "b", true, 0},
         {2, AlertLineLost, "a", true, 0}, {3, AlertSaveFailed, "a", false, 0},
         {4, AlertRescueWritten, "a", true, 1}},
        // Six runs an hour whatever the events; the seventh waits for the first to age out.
        {{0, AlertSaveFailed, "a", true, 0}, {1, AlertLineLost, "a", true, 0},
         {2, AlertJournalRecovered, "a", true, 0}, {3, AlertJournalSetAside, "a", true, 0},
         {4, AlertRescueWritten, "a", true, 0}, {5, AlertJournalFailed, "a", true, 0},
         {6, AlertServiceFailed, "a", false, 0}, {3599, AlertBackupFailed, "a", false, 0},
         {3600, AlertBackupFailed, "a", true, 2}, {3601, AlertServiceFailed, "a", true, 0}},
    };
    // clang-format on
    for (size_t n = 0; n < cases.size(); ++n) {
        AlertLimiter limiter;
        for (const Step& step : cases[n]) {
            // Starts at -1, which no step expects, so an admit() that runs without setting it
            // fails.
            int suppressed = -1;
            const bool runs = limiter.admit(step.event, step.unit, step.at, suppressed);
            EXPECT_EQ(runs, step.runs) << "case " << n << " at " << step.at;
            if (runs) {
                EXPECT_EQ(suppressed, step.suppressed) << "case " << n << " at " << step.at;
            }
        }
    }
}

TEST(Alerts, EveryAlertIsLoggedAndKeptButHooksRunAsTheLimitAllows) {
    SetClock clock;
    CollectingSink hooks;
    CollectingLog log;
    Alerts alerts(clock);
    alerts.connect(&log, &hooks);
    // Twelve tries 30 seconds apart span 330 seconds, inside the ten minutes of the first, so one
    // runs and eleven are counted.
    for (int i = 0; i < 12; ++i) {
        alerts.raise(AlertSaveFailed, "press1", "try " + std::to_string(i));
        clock.now += 30;
    }
    EXPECT_EQ(log.records.size(), 12u);
    ASSERT_EQ(hooks.taken.size(), 1u);
    EXPECT_EQ(hooks.taken[0].text, "try 0");
    EXPECT_EQ(hooks.taken[0].unit, "press1");
    EXPECT_EQ(alerts.suppressed(), 11);
    clock.now += 600;
    alerts.raise(AlertSaveFailed, "press1", "later");
    ASSERT_EQ(hooks.taken.size(), 2u);
    EXPECT_EQ(hooks.taken[1].suppressed, 11);
    EXPECT_EQ(hooks.taken[1].utcSeconds, 1700000000 + clock.now);

    const std::vector<Alert> recent = alerts.recent();
    // Thirteen alerts were raised and the oldest five have dropped out: try 5 to try 11 and
    // "later" remain, which makes Kept eight.
    ASSERT_EQ(recent.size(), Alerts::Kept);
    EXPECT_EQ(recent.front().text, "try 5");
    EXPECT_EQ(recent.back().text, "later");
    EXPECT_TRUE(recent.back().hooksRun);
    // An alert held back by the limit is kept among the recent ones too, marked as not run.
    EXPECT_FALSE(recent[0].hooksRun);
}

TEST(Alerts, AFullQueueCountsAsLeftOut) {
    SetClock clock;
    CollectingSink hooks;
    hooks.room = 1;
    Alerts alerts(clock);
    alerts.connect(nullptr, &hooks);
    alerts.raise(AlertSaveFailed, "a", "taken");
    alerts.raise(AlertLineLost, "a", "no room");   // admitted, refused by the queue
    alerts.raise(AlertLineLost, "a", "too soon");  // held back by the limit
    // The refused alert had already passed the limiter, so it started the ten minutes for its
    // event although no hook saw it.
    EXPECT_EQ(alerts.suppressed(), 2);
    hooks.room = 2;
    alerts.raise(AlertRescueWritten, "a", "carries both");
    ASSERT_EQ(hooks.taken.size(), 2u);
    EXPECT_EQ(hooks.taken[1].suppressed, 2);
    // Handing the count over sets it back to zero.
    EXPECT_EQ(alerts.suppressed(), 0);
}

TEST(Alerts, WithoutHooksNothingIsCountedAsLeftOut) {
    SetClock clock;
    CollectingLog log;
    Alerts alerts(clock);
    alerts.connect(&log, nullptr);
    alerts.raise(AlertSaveFailed, "a", "one");
    alerts.raise(AlertSaveFailed, "a", "two");
    EXPECT_EQ(log.records.size(), 2u);
    EXPECT_EQ(alerts.recent().size(), 2u);
    // The second alert comes at the same second as the first, but with no hooks connected nothing
    // has been withheld from them.
    EXPECT_EQ(alerts.suppressed(), 0);
}

} // namespace
