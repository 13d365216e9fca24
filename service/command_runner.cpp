// The command runner: a worker context of its own, a memory link, and no pauses.
#include "command_runner.h"

#include <new>
#include <thread>

#include "../link/serial_link.h"
#include "platform/line_timer.h"
#include "worker_context.h"

namespace {
// The line's pauses are for the controller's receiver; a socket client has none.
class NoPauses : public Sleeper {
  public:
    void sleepMs(int) override {}
    void sleepUntil(int64_t, int) override {}
};

NoPauses noPauses;
} // namespace

std::unique_lock<std::mutex> holdCommands(Unit& unit) {
    for (;;) {
        while (unit.lineWaiting.load() > 0)
            std::this_thread::yield();
        std::unique_lock<std::mutex> hold(unit.commandLock);
        if (unit.lineWaiting.load() == 0)
            return hold;
        // The line came meanwhile: it goes first.
    }
}

CommandRunner::CommandRunner(Unit& unit) : unit_(unit) {
    link_ = new (std::nothrow) SerialLink(static_cast<ByteSink*>(&forward_));
    bufferA_ = new (std::nothrow) uint8_t[WorkBufferSize]();
    bufferB_ = new (std::nothrow) uint8_t[WorkBufferSize]();
    current_ = new (std::nothrow) Request();
    if (link_ == nullptr || bufferA_ == nullptr || bufferB_ == nullptr || current_ == nullptr)
        return;
    context_ = new (std::nothrow)
        WorkerContext{unit, bufferA_, bufferB_, current_, {}, false, 0, {}, {}, 0, 0, 0};
    if (context_ != nullptr) {
        context_->link = link_;
        context_->sleeper = &noPauses;
    }
}

CommandRunner::~CommandRunner() {
    delete context_;
    delete current_;
    delete[] bufferB_;
    delete[] bufferA_;
    delete link_;
}

int CommandRunner::run(const Request& request, ByteSink& out, const char* by) {
    if (context_ == nullptr)
        return -1;
    // The whole store: past the frame's data the commands read what the caller's earlier
    // frames left there, as on the line.
    *current_ = request;
    current_->lastByteNs = lineClockNs();
    std::unique_lock<std::mutex> one = holdCommands(unit_);
    forward_.target = &out;
    context_->by = by;
    executeRequest(*context_);
    context_->by = nullptr;
    forward_.target = nullptr;
    return 0;
}
