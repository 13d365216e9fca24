// Runs requests that come from elsewhere than the line through the line's command handlers.
#pragma once

#include <cstdint>
#include <mutex>

#include "../link/byte_sink.h"
#include "../link/request.h"
#include "unit.h"

class SerialLink;
struct WorkerContext;

// Takes unit.commandLock for work from elsewhere than the line, the line's worker going first
// when it waits for the lock too.
std::unique_lock<std::mutex> holdCommands(Unit& unit);

// One request at a time, under unit.commandLock, so that it falls between two of the line's
// requests; no pauses, and the acknowledge and reply go to the caller's sink. The unit's
// durable hook and changed callback run as they do for the line's requests: the change is
// journaled before the reply is made, and the owner hears of it afterwards.
class CommandRunner {
  public:
    explicit CommandRunner(Unit& unit);
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // false when its buffers could not be taken; run then refuses every request.
    bool ready() const { return context_ != nullptr; }

    // Runs request (the caller's whole request store: the caller copies only each frame's own
    // bytes into it, as the line's receiver does); the acknowledge and reply bytes go to out, in order, once the command
    // is done. by ("alice (uid 1000)") ends every status text the command shows. 0, or -1
    // when the runner is not ready (nothing ran).
    int run(const Request& request, ByteSink& out, const char* by);

  private:
    class Forward : public ByteSink {
      public:
        void send(const uint8_t* data, int length) override {
            if (target != nullptr)
                target->send(data, length);
        }
        ByteSink* target = nullptr;
    };

    Unit& unit_;
    Forward forward_;
    SerialLink* link_ = nullptr;
    uint8_t* bufferA_ = nullptr;
    uint8_t* bufferB_ = nullptr;
    Request* current_ = nullptr;
    WorkerContext* context_ = nullptr;
};
