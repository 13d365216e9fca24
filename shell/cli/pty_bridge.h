// A pseudo-terminal for a controller, relayed to a second one that the serial engine opens.
// opens.
#pragma once

#include <cstddef>
#include <thread>

// A pty slave can be opened by path, its master cannot. The engine opens
// devices by path, and so does a controller, so each gets the slave of a pty
// of its own and this relay copies bytes between the two masters:
//
//   controller -> clientSlave | clientMaster <-relay-> engineMaster | engineSlave <- engine
//
// The bridge also holds both slaves open itself. Without that, a master
// whose slave has no opener reports hang-up on every poll; with it, a
// controller may close and reopen clientPath() and the unit keeps serving.
class PtyBridge {
  public:
    PtyBridge() = default;
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // Makes both pairs and starts the relay. 0 on success; -1 with the
    // system's reason in error, nothing left open.
    int start(char* error, size_t errorSize);
    void stop();

    const char* enginePath() const { return enginePath_; }
    const char* clientPath() const { return clientPath_; }

  private:
    void relay();
    void forward(int from, int to, int toHeldSlave);

    int engineMaster_ = -1;
    int engineSlave_ = -1;
    int clientMaster_ = -1;
    int clientSlave_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    char enginePath_[128] = {};
    char clientPath_[128] = {};
};
