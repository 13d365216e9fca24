// The web console's side of the units on this box: finding their control sockets, their STATUS
// (kept for a moment so that many pages refreshing cost one request), their trace, and a
// Controller over FRAMES for every disk request, each change named with the web user.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/control_client.h"
#include "client/controller.h"
#include "client/unit_finder.h"

struct UnitView {
    std::string name;
    bool reachable = false;
    std::string problem;     // why not, when not
    nlohmann::json status;   // the STATUS object, when reachable
    nlohmann::json backups;  // the BACKUPS array, when asked for and reachable
};

class UnitHub {
  public:
    UnitHub();
    ~UnitHub();
    UnitHub(const UnitHub&) = delete;
    UnitHub& operator=(const UnitHub&) = delete;

    // Every unit found, each with its STATUS (at most StatusAgeMs old).
    std::vector<UnitView> units();
    // One unit by name: false when no unit has that name (names from requests are only ever
    // compared with the names found, never used to make a path).
    bool unit(const std::string& name, UnitView* out);

    // A control connection to the unit, greeted, under the unit's web lock (one at a time per
    // unit, so the web takes at most two of a service's client places: this and the trace).
    // ControlOk, or the failure with its text in *problem.
    int withClient(const std::string& name, const std::function<int(ControlClient&)>& use,
                   std::string* problem);
    // The same in FRAMES mode, attributed to user ("AS user" first), with a Controller on it.
    int withController(const std::string& name, const std::string& user,
                       const std::function<int(Controller&)>& use, std::string* problem);

    // The unit's trace lines after sequence number after (0: all kept); *next is the number to
    // ask after next time. Following starts on the first call and ends when nobody has asked
    // for a while.
    std::vector<std::string> trace(const std::string& name, unsigned long long after,
                                   unsigned long long* next);

    static constexpr int StatusAgeMs = 1000;
    static constexpr size_t TraceKept = 200;
    static constexpr int TraceIdleMs = 60000;

  private:
    using Clock = std::chrono::steady_clock;
    struct Cached {
        UnitView view;
        Clock::time_point at;
    };
    struct Follower {
        std::string path;
        std::thread thread;
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::deque<std::string> lines;
        unsigned long long firstSeq = 1; // the number of lines.front()
        Clock::time_point asked;
    };

    std::mutex& unitLock(const std::string& name);
    UnitView fetchView(const UnitSocket& socket);
    void follow(Follower* follower);
    void reapFollowers();

    std::mutex mutex_; // guards the maps below
    std::map<std::string, std::unique_ptr<std::mutex>> locks_;
    std::map<std::string, Cached> cache_;
    std::map<std::string, std::unique_ptr<Follower>> followers_;
};
