// Word to systemd through libsystemd's sd_notify, or nothing when built without it.
#include "service_notify.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#ifdef VESTRAN_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

#ifdef VESTRAN_HAVE_LIBSYSTEMD
// sd_notify blocks while the manager's socket is full (a busy or stalled
// systemd reads it late), and status lines are posted from the command
// worker between a request and its acknowledge. So callers only queue the
// message; a thread of its own sends them, in order. While the socket does
// not drain, the newest status line replaces the last one queued, so the
// queue stays small and the status shown at the end is still the latest.
class SystemdNotifier : public ServiceNotifier {
  public:
    SystemdNotifier() {
        try {
            std::thread([this] { sendLoop(); }).detach();
            threaded_ = true;
        } catch (const std::system_error&) {
            threaded_ = false; // sent directly then, as a last resort
        }
    }
    void ready() override { post("READY=1", false); }
    void status(const char* text) override { post(std::string("STATUS=") + text, true); }
    void stopping() override { post("STOPPING=1", false); }
    void drain(int milliseconds) override {
        std::unique_lock<std::mutex> hold(lock_);
        idle_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                       [this] { return queue_.empty() && !sending_; });
    }

  private:
    struct Message {
        std::string text;
        bool status;
    };
    static constexpr size_t MaxQueued = 64;

    void post(std::string text, bool status) {
        if (!threaded_) {
            sd_notify(0, text.c_str());
            return;
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (status && queue_.size() >= MaxQueued && queue_.back().status)
            queue_.back().text = std::move(text);
        else
            queue_.push_back({std::move(text), status});
        wake_.notify_one();
    }

    void sendLoop() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [this] { return !queue_.empty(); });
            const std::string text = std::move(queue_.front().text);
            queue_.pop_front();
            sending_ = true;
            hold.unlock();
            sd_notify(0, text.c_str());
            hold.lock();
            sending_ = false;
            if (queue_.empty())
                idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Message> queue_;
    bool sending_ = false;
    bool threaded_ = false;
};
#endif

ServiceNotifier& chooseNotifier() {
#ifdef VESTRAN_HAVE_LIBSYSTEMD
    // Without the socket sd_notify would only return 0 each time; the plain
    // object saves the work on every status line.
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket != nullptr && *socket != 0) {
        // Never destroyed: its thread may still be sending as the process ends.
        static SystemdNotifier* systemd = new SystemdNotifier;
        return *systemd;
    }
#endif
    static ServiceNotifier none;
    return none;
}

} // namespace

ServiceNotifier& serviceNotifier() {
    static ServiceNotifier& chosen = chooseNotifier();
    return chosen;
}
