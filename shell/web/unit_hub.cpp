// The web console's side of the units: sockets found, STATUS kept briefly, trace followers,
// Controllers over FRAMES.
#include "unit_hub.h"

#include <cstdio>

namespace {
// Talks to the units over their control sockets, for status, requests, controller work and trace
// lines. fetchView() answers from a short-lived cache or asks the unit; withClient() runs a
// callback on a fresh connection and then drops the cached view, and withController() builds on
// it. trace() reads what a background thread per unit has collected, and units() and trace()
// retire threads nobody asks about. mutex_ guards the maps and a lock per unit puts its
// conversations in turn: take the unit's lock first, never while holding mutex_.
constexpr int ConnectMs = 2000;
constexpr int AnswerMs = 10000;

int connectTo(ControlClient& client, const UnitSocket& socket, std::string* problem) {
    client.setAnswerMs(AnswerMs);
    const int result = client.connect(socket.path.c_str(), ConnectMs);
    if (result != ControlOk && problem != nullptr)
        *problem = client.problem();
    return result;
}

// Refuses an invalid name before looking at sockets, and lists the units anew at each call, so one
// that has started or gone since is noticed.
bool findSocket(const std::string& name, UnitSocket* out) {
    if (!validUnitName(name))
        return false;
    for (const UnitSocket& s : findUnits())
        if (s.name == name) {
            *out = s;
            return true;
        }
    return false;
}
} // namespace

UnitHub::UnitHub() = default;

// Takes the followers out under the lock but joins them outside it. Each must be joined before its
// Follower is destroyed, since follow() uses that object until it returns.
UnitHub::~UnitHub() {
    std::map<std::string, std::unique_ptr<Follower>> followers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        followers.swap(followers_);
    }
    for (auto& f : followers) {
        f.second->stop = true;
        if (f.second->thread.joinable())
            f.second->thread.join();
    }
}

// Makes the unit's mutex on first use. The reference is used after mutex_ is released, so an entry
// must not be erased from locks_ while a caller may hold it.
std::mutex& UnitHub::unitLock(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<std::mutex>& m = locks_[name];
    if (m == nullptr)
        m.reset(new std::mutex);
    return *m;
}

UnitView UnitHub::fetchView(const UnitSocket& socket) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = cache_.find(socket.name);
        if (it != cache_.end() &&
            Clock::now() - it->second.at < std::chrono::milliseconds(StatusAgeMs))
            return it->second.view;
    }
    UnitView view;
    view.name = socket.name;
    {
        // Only this unit's lock is held during the exchange, so a slow unit does not keep others
        // from the cache.
        std::lock_guard<std::mutex> unitGuard(unitLock(socket.name));
        ControlClient client;
        std::string json;
        if (connectTo(client, socket, &view.problem) == ControlOk) {
            if (client.status(json) == ControlOk) {
                // With false as the third argument, bad JSON gives a discarded value and no
                // exception; the next line tests for it.
                view.status = nlohmann::json::parse(json, nullptr, false);
                view.reachable = !view.status.is_discarded() && view.status.is_object();
                if (!view.reachable)
                    view.problem = "STATUS: not a JSON object";
            } else {
                view.problem = client.problem();
            }
            // A failed backup list leaves the unit reachable, because STATUS has already answered.
            if (view.reachable && client.backups(json) == ControlOk) {
                view.backups = nlohmann::json::parse(json, nullptr, false);
                if (view.backups.is_discarded() || !view.backups.is_array())
                    view.backups = nlohmann::json::array();
            }
            std::string bye;
            client.request("QUIT", bye);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Failures are cached too, so page loads close together do not each wait up to ConnectMs for a
    // dead unit. The time is taken after the answer, so a slow exchange does not use up the
    // entry's life.
    cache_[socket.name] = Cached{view, Clock::now()};
    return view;
}

std::vector<UnitView> UnitHub::units() {
    std::vector<UnitView> views;
    for (const UnitSocket& s : findUnits())
        views.push_back(fetchView(s));
    reapFollowers();
    return views;
}

bool UnitHub::unit(const std::string& name, UnitView* out) {
    UnitSocket socket;
    if (!findSocket(name, &socket))
        return false;
    *out = fetchView(socket);
    return true;
}

// problem must not be null and should be empty on entry: text already there, such as a message set
// by use, is kept in preference to the client's own.
int UnitHub::withClient(const std::string& name, const std::function<int(ControlClient&)>& use,
                        std::string* problem) {
    UnitSocket socket;
    if (!findSocket(name, &socket)) {
        *problem = "no unit " + name;
        return ControlRefused;
    }
    std::lock_guard<std::mutex> unitGuard(unitLock(name));
    ControlClient client;
    const int connected = connectTo(client, socket, problem);
    if (connected != ControlOk)
        return connected;
    const int result = use(client);
    if (result != ControlOk && problem->empty())
        *problem = client.problem();
    {
        // What was done may have changed the status: the next look asks again.
        std::lock_guard<std::mutex> lock(mutex_);
        // Done whether use succeeded or failed, as a failed request may still have changed
        // something.
        cache_.erase(name);
    }
    return result;
}

// Keeps two results apart: whether the link worked, and what the controller operation returned. A
// missing unit, a failed connection or a refused AS or frame start all come back as
// ControllerLinkFailed.
int UnitHub::withController(const std::string& name, const std::string& user,
                            const std::function<int(Controller&)>& use, std::string* problem) {
    int controllerResult = ControllerDone;
    const int result = withClient(
        name,
        [&](ControlClient& client) {
            std::string answer;
            // Sent while the connection still takes text requests; startFrames() then hands it
            // over to the controller.
            if (client.request("AS " + user, answer) != ControlOk) {
                *problem = client.problem();
                return ControlRefused;
            }
            if (client.startFrames() != ControlOk) {
                *problem = client.problem();
                return ControlFailed;
            }
            ControlFrameTransport transport(client);
            Controller controller(transport);
            // Nothing is lost on a socket: a request is not sent twice.
            controller.setRetries(0);
            controllerResult = use(controller);
            if (controllerResult != ControllerDone && problem->empty())
                *problem = controller.problem();
            // ControlOk even when the operation failed, since the link itself held; the failure
            // travels in controllerResult.
            return ControlOk;
        },
        problem);
    if (result != ControlOk)
        return ControllerLinkFailed;
    return controllerResult;
}

// Runs on the follower's own thread and connection without the unit's lock, so a long trace does
// not block requests. It must not take mutex_, because trace() may join it while holding that.
void UnitHub::follow(Follower* f) {
    while (!f->stop) {
        ControlClient client;
        UnitSocket socket{"", f->path};
        std::string problem;
        if (connectTo(client, socket, &problem) == ControlOk) {
            client.followTrace(
                [f](const std::string& line) {
                    std::lock_guard<std::mutex> lock(f->mutex);
                    f->lines.push_back(line);
                    // firstSeq is the number of the oldest kept line, so it has to rise with each
                    // line dropped or later numbers would shift.
                    if (f->lines.size() > TraceKept) {
                        f->lines.pop_front();
                        ++f->firstSeq;
                    }
                    return !f->stop.load();
                },
                [f] { return !f->stop.load(); });
        }
        // The service went away or was restarting: look again in a second.
        for (int i = 0; i < 10 && !f->stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Idle followers are told to stop under the lock and joined after it is released, so waiting for a
// thread does not hold up other callers.
void UnitHub::reapFollowers() {
    std::vector<std::unique_ptr<Follower>> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = followers_.begin(); it != followers_.end();) {
            bool idle;
            {
                std::lock_guard<std::mutex> fl(it->second->mutex);
                idle = Clock::now() - it->second->asked > std::chrono::milliseconds(TraceIdleMs);
            }
            if (idle) {
                it->second->stop = true;
                done.push_back(std::move(it->second));
                it = followers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& f : done)
        f->thread.join();
}

std::vector<std::string> UnitHub::trace(const std::string& name, unsigned long long after,
                                        unsigned long long* next) {
    // Comes before the lock below, because it takes mutex_ itself and the mutex is not recursive.
    reapFollowers();
    UnitSocket socket;
    std::vector<std::string> lines;
    *next = after;
    if (!findSocket(name, &socket))
        return lines;
    Follower* f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<Follower>& slot = followers_[name];
        // A follower keeps the path it started with, so a unit found at another path gets a new
        // one.
        if (slot == nullptr || slot->path != socket.path) {
            if (slot != nullptr) {
                slot->stop = true;
                slot->thread.join();
            }
            slot.reset(new Follower);
            slot->path = socket.path;
            slot->asked = Clock::now();
            // Started last, because the thread reads path without a lock.
            slot->thread = std::thread(&UnitHub::follow, this, slot.get());
        }
        // mutex_ stays held while the lines are copied; otherwise another call could retire and
        // free this follower.
        f = slot.get();
        std::lock_guard<std::mutex> fl(f->mutex);
        f->asked = Clock::now();
        // Lines carry no number of their own and are counted up from firstSeq. With firstSeq 5,
        // three lines and after 5, the numbers are 5, 6 and 7: the last two are returned and next
        // becomes 7.
        unsigned long long seq = f->firstSeq;
        for (const std::string& line : f->lines) {
            if (seq > after)
                lines.push_back(line);
            ++seq;
        }
        *next = seq - 1;
    }
    return lines;
}
