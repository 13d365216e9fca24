// One serial device with its own I/O thread; one implementation per platform.
#pragma once

#include <cstdint>

#include "../link/byte_sink.h"
#include "../link/receive_source.h"

enum SerialEvent {
    Started = 0,  // I/O thread running, before the first read
    Closed = 1,   // I/O thread ending, device already closed
    Sent = 2,     // a write completed
    Received = 3, // a read completed with at least one byte, stamped with its arrival
    Lost = 4,     // the device failed (unplugged, peer gone); Closed follows
};

enum OpenResult {
    OpenOk = 0,
    OpenDeviceError = 8,
    OpenNoDevice = 16,
    OpenNoEvents = 32,
    OpenNoThread = 64,     // the I/O thread could not be started; device closed again
    OpenRecordsBusy = 128, // a cancelled operation of the previous port has not ended yet
    // A line on the network (see line_address.h):
    OpenNoHost = 256,       // the host's name was not found
    OpenRefused = 512,      // nothing listens at the port
    OpenLineRefused = 1024, // the device server would not set the line as asked
    OpenBadAddress = 2048,  // not an address this engine serves here
};

constexpr int EngineTxBufferSize = 10240; // a send of this size or more is dropped
constexpr int EngineRxBufferSize = 10241;

class SerialPortEngine final : public ByteSink, public ReceiveSource {
  public:
    using Callback = void (*)(SerialPortEngine* engine, int code, void* context);

    SerialPortEngine();
    ~SerialPortEngine();
    SerialPortEngine(const SerialPortEngine&) = delete;
    SerialPortEngine& operator=(const SerialPortEngine&) = delete;

    void setCallback(Callback fn, void* context);
    // One of OpenResult. Must not be called while an I/O thread runs. deviceName is a device
    // path or, where the platform has them, a network line's address (line_address.h).
    int open(const char* deviceName);
    void stop();
    // Every send goes out whole and in call order; sends while closed are dropped. With
    // nothing else on its way, the calling thread itself hands the bytes to the device.
    void send(const uint8_t* data, int length) override;
    const uint8_t* receiveBuffer() const override;
    int receivedCount() const override;
    int64_t receivedAt() const override;
    void requestRead() override;

    // True while a device is open and its I/O thread runs.
    bool isOpen() const;
    // The operating system's text for the last failed open or lost device.
    const char* lastError() const;

    struct Impl;

  private:
    Impl* impl_;
};
