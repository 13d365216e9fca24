// The answer's pauses as deadlines counted from the frame's last byte, and a change with its
// journal record made within the 30 ms after the acknowledge.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/line_timer.h"
#include "support/unit_fixture.h"

namespace {
constexpr int64_t Ms = 1000000;

// Keeps each pause's deadline and returns at once; with real set it waits for the deadline.
class DeadlineRecorder : public Sleeper {
  public:
    explicit DeadlineRecorder(std::vector<std::string>* log = nullptr, bool real = false)
        : log_(log), real_(real) {}
    void sleepMs(int) override { ADD_FAILURE() << "a pause without a deadline"; }
    void sleepUntil(int64_t deadline, int milliseconds) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            deadlines_.push_back(deadline);
            calledAt_.push_back(lineClockNs());
            if (log_ != nullptr)
                log_->push_back("pause " + std::to_string(milliseconds));
        }
        if (real_)
            waitUntilNs(deadline);
    }
    std::vector<int64_t> deadlines() const {
        std::lock_guard<std::mutex> hold(lock_);
        return deadlines_;
    }
    std::vector<int64_t> calledAt() const {
        std::lock_guard<std::mutex> hold(lock_);
        return calledAt_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string>* log_;
    bool real_;
    std::vector<int64_t> deadlines_;
    std::vector<int64_t> calledAt_;
};

// Notes the acknowledge and each frame in the log shared with the pauses and the journal.
class LoggingSink : public ByteSink {
  public:
    LoggingSink(std::vector<std::string>& log, std::mutex& lock) : log_(log), lock_(lock) {}
    void send(const uint8_t* data, int length) override {
        std::lock_guard<std::mutex> hold(lock_);
        log_.push_back(length == 1 && data[0] == AckByte ? "ack" : "frame");
        at_.push_back(lineClockNs());
    }
    std::vector<int64_t> at() const {
        std::lock_guard<std::mutex> hold(lock_);
        return at_;
    }

  private:
    std::vector<std::string>& log_;
    std::mutex& lock_;
    std::vector<int64_t> at_;
};

void runStamped(TestUnit& t, uint8_t command, const std::vector<uint8_t>& data, int64_t stamp) {
    const uint32_t before = t.unit.requestsExecuted;
    const std::vector<uint8_t> frame = requestFrame(command, data);
    t.unit.receiver.feedStamped(static_cast<int>(frame.size()), frame.data(), stamp);
    ASSERT_TRUE(t.waitExecuted(before + 1));
}
} // namespace

TEST(Deadlines, EveryPauseIsCountedFromTheFramesLastByte) {
    struct Case {
        uint8_t command;
        std::vector<uint8_t> data;
        std::vector<int> pauses; // in order; each deadline is the stamp plus the sum so far
    };
    std::vector<int> format{100};
    for (int n = 0; n < BlockCount; ++n) {
        format.push_back(20);
        format.push_back(30);
    }
    const Case cases[] = {
        {Repair, {}, {100, 30}},      {ReadBlock, blockDesignation("012"), {30}},
        {ReadEntries, {}, {100, 30}}, {WriteProgram, writeProgramData("P", 1, 1), {100, 30}},
        {Format, {}, format},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.command)));
        TestUnit t;
        t.loadFormatted();
        DeadlineRecorder recorder;
        t.unit.sleeper = &recorder;
        // A stamp ahead of the clock: nothing is sent late, so no send moves a deadline on.
        const int64_t stamp = lineClockNs() + 3600 * 1000 * Ms;
        runStamped(t, c.command, c.data, stamp);
        std::vector<int64_t> expected;
        int64_t due = stamp;
        for (int ms : c.pauses)
            expected.push_back(due += ms * Ms);
        EXPECT_EQ(recorder.deadlines(), expected);
    }
}

// A frame whose answer starts late (a busy machine woke the worker late): the pause before the
// acknowledge is already over, and the 30 ms after it count from the moment it went, never less.
TEST(Deadlines, APauseAfterALateSendIsStillWhole) {
    TestUnit t;
    t.loadFormatted();
    DeadlineRecorder recorder;
    t.unit.sleeper = &recorder;
    const int64_t stamp = lineClockNs() - 1000 * Ms;
    runStamped(t, Repair, {}, stamp);
    const std::vector<int64_t> deadlines = recorder.deadlines();
    const std::vector<int64_t> calledAt = recorder.calledAt();
    ASSERT_EQ(deadlines.size(), 2u);
    EXPECT_EQ(deadlines[0], stamp + 100 * Ms);
    // The acknowledge went out after the stamp's second had passed, and before the second
    // pause was asked for.
    EXPECT_GE(deadlines[1], stamp + 1030 * Ms);
    EXPECT_LE(deadlines[1], calledAt[1] + 30 * Ms);
    EXPECT_GT(deadlines[1], calledAt[1]);
}

// The changing commands make their change and its journal record right after the acknowledge,
// and the reply goes when the 30 ms after it are over; the journal's record is always made
// before the reply leaves.
TEST(ChangeInThePause, TheJournalRecordIsMadeBeforeThePauseAfterTheAcknowledge) {
    struct Case {
        uint8_t command;
        std::vector<uint8_t> data;
        std::vector<std::string> order;
    };
    std::vector<uint8_t> block = blockDesignation("042");
    block.resize(15 + ShortBlockLength, 0x5A);
    const std::vector<std::string> paused{"pause 100", "ack", "journal", "pause 30", "frame"};
    const std::vector<std::string> atOnce{"ack", "journal", "pause 30", "frame"};
    const Case cases[] = {
        {WriteProgram, writeProgramData("NEW", 1, 1), paused},
        {DeleteProgram, name15("OLD"), paused},
        {RenameProgram,
         [] {
             std::vector<uint8_t> d = name15("OLD");
             const std::vector<uint8_t> to = name15("NEW");
             d.insert(d.end(), to.begin(), to.end());
             return d;
         }(),
         paused},
        {WriteBlock, block, atOnce},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.command)));
        TestUnit t;
        t.loadFormatted();
        t.exchange(WriteProgram, writeProgramData("OLD", 7, 7));
        std::mutex lock;
        std::vector<std::string> log;
        LoggingSink sink(log, lock);
        SerialLink link(&sink);
        t.unit.link = &link;
        struct Journal {
            std::vector<std::string>* log;
            std::mutex* lock;
            static int durable(void* context, uint32_t, uint32_t, const BlockChange*, int) {
                auto* self = static_cast<Journal*>(context);
                std::lock_guard<std::mutex> hold(*self->lock);
                self->log->push_back("journal");
                return 0;
            }
        } journal{&log, &lock};
        t.unit.durable = Journal::durable;
        t.unit.durableContext = &journal;
        struct LockedRecorder : Sleeper {
            std::vector<std::string>* log;
            std::mutex* lock;
            void sleepMs(int) override {}
            void sleepUntil(int64_t, int ms) override {
                std::lock_guard<std::mutex> hold(*lock);
                log->push_back("pause " + std::to_string(ms));
            }
        } recorder;
        recorder.log = &log;
        recorder.lock = &lock;
        t.unit.sleeper = &recorder;
        const uint32_t before = t.unit.requestsExecuted;
        t.feed(requestFrame(c.command, c.data));
        ASSERT_TRUE(t.waitExecuted(before + 1));
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(log, c.order);
    }
}

// A journal slower than the pause holds the reply until it is done: never a success reply for a
// change not yet durable. One that is quick leaves the reply at the acknowledge plus 30 ms.
TEST(ChangeInThePause, TheReplyWaitsForASlowJournalAndNeverComesEarly) {
    for (int journalMs : {0, 60}) {
        SCOPED_TRACE(journalMs);
        TestUnit t(true);
        t.loadFormatted();
        std::mutex lock;
        std::vector<std::string> log;
        LoggingSink sink(log, lock);
        SerialLink link(&sink);
        t.unit.link = &link;
        struct Journal {
            int ms;
            int64_t doneAt = 0;
            static int durable(void* context, uint32_t, uint32_t, const BlockChange*, int) {
                auto* self = static_cast<Journal*>(context);
                std::this_thread::sleep_for(std::chrono::milliseconds(self->ms));
                self->doneAt = lineClockNs();
                return 0;
            }
        } journal{journalMs};
        t.unit.durable = Journal::durable;
        t.unit.durableContext = &journal;
        std::vector<uint8_t> block = blockDesignation("042");
        block.resize(15 + ShortBlockLength, 0x5A);
        const uint32_t before = t.unit.requestsExecuted;
        t.feed(requestFrame(WriteBlock, block));
        ASSERT_TRUE(t.waitExecuted(before + 1));
        const std::vector<int64_t> at = sink.at();
        ASSERT_EQ(at.size(), 2u);
        EXPECT_GE(at[1] - at[0], 30 * Ms) << "the reply came before the 30 ms were over";
        EXPECT_GE(at[1], journal.doneAt) << "the reply left before the record was durable";
        EXPECT_GE(at[1] - at[0], journalMs * Ms);
    }
}
