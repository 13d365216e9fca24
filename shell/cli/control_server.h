// The control socket's server: four clients and one more for root, the requests of protocol 1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol_trace.h"
#include "platform/control_listener.h"
#include "service/control_request.h"

struct Unit;
class CommandRunner;

// One of the last alerts, as STATUS lists it.
struct ControlAlert {
    std::string event; // its key, "save-failed"
    std::string text;
    int64_t utcSeconds = 0;
};

// What STATUS tells of the service beside the unit.
struct ControlFacts {
    std::string device;
    std::string image;
    bool lineUp = false;
    bool readOnly = false;
    bool journal = false;
    uint32_t unsavedChanges = 0;
    int64_t lastSaveUtc = 0; // seconds; 0 before the first good save
    bool lastSaveOk = true;
    uint32_t savesOk = 0;
    uint32_t savesFailed = 0;
    std::vector<ControlAlert> alerts; // oldest first
};

// How a SAVE ended.
enum ControlSaveOutcome { ControlSaved, ControlUnchanged, ControlReadOnly, ControlSaveFailed };

// The service side of the server: facts for STATUS, and saves, which run on the main thread.
class ControlHost {
  public:
    // On the server's thread; the host answers from what other threads may read.
    virtual void controlFacts(ControlFacts& facts) = 0;
    // Asks the main thread to save; it answers through ControlServer::saveDone.
    virtual void controlSave() = 0;

  protected:
    ~ControlHost() = default;
};

// Slots: four for any client let in, one more kept for root and the service's own user; any
// other user holds at most two.
constexpr int ControlOpenSlots = 4;
constexpr int ControlMaxClients = ControlOpenSlots + 1;
constexpr int ControlPerUser = 2;
constexpr int ControlIdleSeconds = 60;
// Output written and not read (or not writable) for this long drops the client.
constexpr int ControlStallSeconds = 10;
// A follower that was sent nothing for this long is sent "# still following", so that one
// that does not read shows it by the stall rule.
constexpr int ControlFollowerBeatSeconds = 30;
// Lines about the connections of one user: this many in a window, the rest counted.
constexpr int ControlLogBurst = 10;
constexpr int ControlLogWindowSeconds = 10;
constexpr int ControlSaveWaitSeconds = 60;
constexpr int ControlTraceBuffer = 64 * 1024;

// Two threads. The server's thread polls the listener and the clients, and answers every request
// that needs nothing of the unit's commands. What does (a FRAMES client's request, SNAPSHOT's
// copy) waits for commandLock, for seconds while the line runs a Format: the server's thread
// hands it as a job, holding its own copies of all it needs, to the command thread, which runs
// one job at a time and hands the answer back. Jobs and answers pass under jobLock_ and nothing
// else is shared; an answer finds its client by id, so one that left meanwhile is let go.
class ControlServer : private TraceFollower {
  public:
    // name and version for HELLO; trace is the line's, followed for TRACE; members of group
    // may connect, as root and the service's own user may.
    ControlServer(Unit& unit, ProtocolTrace& trace, ControlHost& host, const std::string& name,
                  const char* version, const char* group = "vestran");
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens at path and starts the thread. A ListenResult; the reason in error.
    int start(const char* path, char* error, size_t errorSize);
    // Ends the thread, closes the clients, removes the socket file.
    void stop();

    // The main thread's answer to controlSave; text is the failure's reason.
    void saveDone(ControlSaveOutcome outcome, const char* text);

  private:
    struct Client;
    struct Job;

    void traceLine(const char* text, int length) override;
    void loop();
    void wake();
    bool acceptOne();
    void refuse(int fd, const PeerCredentials& peer, const char* answer, const char* why);
    void tell(const PeerCredentials& peer, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    void tellLeftOut(bool all);
    void watchOutput(Client& client, std::chrono::steady_clock::time_point now);
    void readFrom(Client& client);
    void takeLines(Client& client);
    void request(Client& client, const std::string& line);
    void badRequest(Client& client, const char* word, const char* text);
    void takeFrames(Client& client, const uint8_t* bytes, size_t count);
    void writeTo(Client& client);
    void moveTrace(Client& client);
    void drop(Client& client, const char* why);
    void answerSaves();
    void startTracing(Client& client);
    void hand(Client& client, std::unique_ptr<Job> job);
    void takeAnswers();
    void resume(Client& client);
    void runJobs();
    void work(Job& job);

    void status(Client& client);
    void backups(Client& client);
    void fetch(Client& client, const std::string& name);
    void snapshot(Client& client);
    void snapshotCopy(Job& job);

    Unit& unit_;
    ProtocolTrace& trace_;
    ControlHost& host_;
    std::string name_;
    const char* version_;
    std::string group_;
    ControlListener listener_;
    std::unique_ptr<CommandRunner> runner_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    int wakeFd_ = -1;
    std::unique_ptr<Client> clients_[ControlMaxClients];
    uint64_t lastClientId_ = 0; // server's thread only

    // The lines about each user's connections in the current window (server's thread only).
    struct LogBudget {
        bool used = false;
        uint32_t uid = 0;
        std::string who;
        std::chrono::steady_clock::time_point from;
        int lines = 0;
        uint32_t leftOut = 0;
    };
    LogBudget logBudgets_[8];

    // The command thread (runner_ is its own) and the jobs passing to it and back.
    std::thread commandThread_;
    std::mutex jobLock_;
    std::condition_variable jobReady_;
    bool jobsEnding_ = false;
    std::deque<std::unique_ptr<Job>> jobsWaiting_;
    std::deque<std::unique_ptr<Job>> jobsDone_;

    // The trace lines waiting for each following client, filled by the threads that make
    // them; the server's thread moves them to the client's output.
    std::mutex traceLock_;
    std::string traceWaiting_[ControlMaxClients];
    bool traceFollowing_[ControlMaxClients] = {};
    uint32_t traceDropped_[ControlMaxClients] = {};
    int followers_ = 0; // server's thread only

    // The main thread's last save answer, taken by the server's thread.
    std::mutex saveLock_;
    bool saveAnswered_ = false;
    ControlSaveOutcome saveOutcome_ = ControlSaved;
    std::string saveText_;
};
