// The one port object: opens ports, sends raw bytes and reply frames, feeds the receiver.
#pragma once

#include <cstdint>

#include "byte_sink.h"

class FrameReceiver;
class ProtocolTrace;
class SerialPortEngine;

class SerialLink {
  public:
    // Owns a serial engine whose received bytes go to receiver.
    explicit SerialLink(FrameReceiver* receiver);
    // No engine: every byte goes to sink (tests, in-process peers).
    explicit SerialLink(ByteSink* sink);
    ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // COM port number 1 to 98, opened as "\\.\COM<n>".
    bool open(int port);
    // A device by name or path, such as /dev/ttyUSB0. Result is an OpenResult.
    int openDevice(const char* deviceName);
    void close();

    void sendRaw(const uint8_t* data, int length);
    // Encodes one reply frame; a payload over 9991 bytes is refused. Returns 0.
    int sendFrame(const uint8_t* payload, int length, int code);

    // Acknowledges and reply frames sent are reported to trace.
    void setTrace(ProtocolTrace* trace) { trace_ = trace; }

    // Called on the I/O thread when the device fails while open.
    void setLostHandler(void (*fn)(void* context), void* context);
    // Called on the I/O thread when the line comes up: a port opened, or a line that waits for
    // its peer (a listening network line) joined by one.
    void setStartedHandler(void (*fn)(void* context), void* context);

    SerialPortEngine* engine = nullptr;

    // Used by the engine callback.
    void notifyLost();
    void notifyStarted();
    FrameReceiver* receiver() const { return receiver_; }

  private:
    ByteSink* sink_ = nullptr;
    ProtocolTrace* trace_ = nullptr;
    FrameReceiver* receiver_ = nullptr;
    void (*lostFn_)(void*) = nullptr;
    void* lostContext_ = nullptr;
    void (*startedFn_)(void*) = nullptr;
    void* startedContext_ = nullptr;
};
