// Win32 serial port engine: a COM port served by its own thread with overlapped I/O.

/*
 * Thread ownership
 * ----------------
 * GUI thread: the constructor, the destructor, setCallback, open and stop.
 *   open writes deviceName, portHandle, both completion records, threadHandle
 *   and lastError while no I/O thread runs; stop only sets stopEvent and waits
 *   for the thread, it never touches the device.
 * Sending threads (the command worker, or the callback on the I/O thread): send.
 *   Under `lock` a send waits until txBusy falls (the previous write has been
 *   collected, or the thread is leaving), then fills txBuffer and txLength, sets
 *   txBusy and issues the overlapped WriteFile itself, from its own thread and
 *   still under the lock: the acknowledge and the reply leave from the thread that
 *   decided them, with no hop through the I/O thread. From then on the write
 *   belongs to the I/O thread, which collects its completion (writeDoneEvent),
 *   continues a short write and clears txBusy. A WriteFile that fails at once is
 *   left to the I/O thread (writeRequestEvent): it issues it again and meets the
 *   failure on its own thread. So one write is in flight at a time and every
 *   frame goes out whole, in the order the sends got the lock. A send while no
 *   thread serves the port (running 0) is dropped. A send from the callback
 *   cannot wait for the loop (it is the loop), so it finishes the write in
 *   flight itself; a stop that comes meanwhile drops it. Windows cancels the
 *   I/O of a thread that ends: a write whose sender ended before it completed
 *   comes back cancelled, and the I/O thread writes the rest of it again.
 * I/O thread (ioThread and every callback): the only user of portHandle while
 *   it runs, but for the first WriteFile of each send. It issues and collects
 *   every ReadFile, collects every WriteFile, owns readPending, readSize,
 *   stopping, rxBuffer, rxCount and rxAt, owns writeIssued and txOffset while
 *   txBusy is set (the sender sets them under the lock before its WriteFile),
 *   and writes lastError just before it reports Lost. A read asks for what
 *   ClearCommError says is queued (at least one byte, at most the buffer), so
 *   one read takes all that has come; its bytes are stamped when it completed. On its way out it
 * clears running under `lock` (so no later send is accepted), closes the device, and reports Lost
 * (when the device failed) and then Closed. A read or write that a cancel and the close did not end
 * within their waits leaves readInFlight or writeInFlight set; open reads and clears them (once the
 * thread has ended, and only when the operation has since ended), and refuses while one is set,
 *   since a late completion would land in the record it would reuse.
 *
 * Event slots, all unnamed and created unsignalled by the constructor:
 *   0 stopEvent          auto    stop()                    leave the loop
 *   1 readDoneEvent      manual  completion of readRecord  collect the read
 *   2 readRequestEvent   auto    thread start, requestRead issue a read unless one is out
 *   3 writeDoneEvent     manual  completion of writeRecord collect the write
 *   4 writeRequestEvent  auto    send(), on a failed issue issue the write of txBuffer
 *   5, 6 reserved        manual, auto; never set
 * WaitForMultipleObjects reports the lowest slot that is set, so a stop is served
 * before anything else, then a finished read, a read request, a finished write.
 */

#include "platform/serial_port_engine.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/line_timer.h"
#include "platform/win32/line_settings.h"

namespace {
enum Slot : int {
    StopSlot = 0,
    ReadDoneSlot = 1,
    ReadRequestSlot = 2,
    WriteDoneSlot = 3,
    WriteRequestSlot = 4,
    SlotCount = 7,
};

constexpr int DeviceNameKept = 10;
constexpr int ErrorTextSize = 512;
constexpr DWORD StopWaitMs = 2000;
// How long a cancelled read or write may take to report its end.
constexpr DWORD CancelWaitMs = 1000;
// Flags kept from the mode string: fBinary, fParity, fTXContinueOnXoff, bits 15 to 31.
constexpr uint32_t KeptDcbFlags = 0xFFFF8083u;

static_assert(sizeof(DCB) == 28, "DCB layout");

// "doing: system text", the text trimmed of its line ending.
void formatSystemError(char* out, size_t size, const char* doing, DWORD code) {
    char text[300];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        --n;
    if (n == 0)
        std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(code));
    else
        text[n] = '\0';
    std::snprintf(out, size, "%s: %s", doing, text);
}

DWORD WINAPI ioThreadEntry(void* argument);
} // namespace

const char* const LineModeString = "baud=9600 parity=E data=8 stop=1";

bool fillLineSettings(DCB* dcb) {
    std::memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof(DCB);
    const bool parsed = BuildCommDCBA(LineModeString, dcb) != 0;
    // The flag word is the bit field after BaudRate; clearing it as a word drops
    // every kind of flow control, DTR and RTS control and error replacement at once.
    unsigned char* word = reinterpret_cast<unsigned char*>(dcb) + offsetof(DCB, BaudRate) + 4;
    uint32_t flags;
    std::memcpy(&flags, word, sizeof flags);
    flags &= KeptDcbFlags;
    std::memcpy(word, &flags, sizeof flags);
    dcb->fBinary = 1;
    dcb->wReserved = 0;
    dcb->XonLim = 2;
    dcb->XoffLim = 4;
    dcb->XonChar = 0x13;
    dcb->XoffChar = 0x19;
    dcb->EvtChar = 0;
    return parsed;
}

struct SerialPortEngine::Impl {
    SerialPortEngine* owner = nullptr;
    char deviceName[DeviceNameKept + 1] = {};
    HANDLE events[SlotCount] = {};
    DWORD eventError = 0; // why an event could not be made
    HANDLE portHandle = INVALID_HANDLE_VALUE;
    HANDLE threadHandle = nullptr;
    std::atomic<DWORD> threadId{0};
    OVERLAPPED readRecord{};
    OVERLAPPED writeRecord{};
    uint8_t txBusy = 0;      // under lock
    uint8_t readPending = 0; // a read is outstanding
    uint8_t writeIssued = 0; // the write of txBuffer is outstanding
    uint8_t lost = 0;        // the device failed; the loop ends
    uint8_t stopping = 0;    // a stop came while a callback waited for a write
    uint8_t running = 0;     // under lock: a thread serves the port and takes sends
    // A cancelled operation of an earlier port that had not ended when its device was closed;
    // its record is not touched again until it has.
    uint8_t readInFlight = 0;
    uint8_t writeInFlight = 0;
    uint8_t rxBuffer[EngineRxBufferSize] = {};
    int32_t readSize = 1;
    int32_t rxCount = 0;
    int64_t rxAt = 0;
    uint8_t txBuffer[EngineTxBufferSize] = {};
    int32_t txLength = 0;
    int32_t txOffset = 0; // bytes of txBuffer already written
    Callback callback = nullptr;
    void* context = nullptr;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE writeFinished = CONDITION_VARIABLE_INIT;
    char lastError[ErrorTextSize] = {};

    void report(int code) {
        if (callback != nullptr)
            callback(owner, code, context);
    }
    bool isRunning() {
        AcquireSRWLockShared(&lock);
        const bool r = running != 0;
        ReleaseSRWLockShared(&lock);
        return r;
    }
    bool onIoThread() const { return threadId.load() == GetCurrentThreadId(); }

    // No further sends; wakes every sender waiting for a write.
    void leave() {
        AcquireSRWLockExclusive(&lock);
        running = 0;
        txBusy = 0;
        ReleaseSRWLockExclusive(&lock);
        WakeAllConditionVariable(&writeFinished);
    }
    void fail(const char* doing, DWORD code) {
        char what[64];
        std::snprintf(what, sizeof what, "%s %s", doing, deviceName);
        formatSystemError(lastError, sizeof lastError, what, code);
        lost = 1;
        leave();
    }
    void failNoData(const char* doing, const char* why) {
        std::snprintf(lastError, sizeof lastError, "%s %s: %s", doing, deviceName, why);
        lost = 1;
        leave();
    }

    void issueRead() {
        if (readPending)
            return;
        readPending = 1;
        // All that is queued, so a burst is one read; with none, one byte, which waits.
        DWORD errors = 0;
        COMSTAT queued{};
        readSize = 1;
        if (ClearCommError(portHandle, &errors, &queued) && queued.cbInQue > 1)
            readSize = queued.cbInQue < static_cast<DWORD>(sizeof rxBuffer)
                           ? static_cast<int32_t>(queued.cbInQue)
                           : static_cast<int32_t>(sizeof rxBuffer);
        if (!ReadFile(portHandle, rxBuffer, static_cast<DWORD>(readSize), nullptr, &readRecord)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) {
                readPending = 0;
                fail("reading from", code);
            }
        }
    }
    void collectRead() {
        DWORD n = 0;
        if (!GetOverlappedResult(portHandle, &readRecord, &n, FALSE)) {
            const DWORD code = GetLastError();
            readPending = 0;
            fail("reading from", code);
            return;
        }
        ResetEvent(events[ReadDoneSlot]);
        readPending = 0;
        rxAt = lineClockNs();
        rxCount = static_cast<int32_t>(n);
        if (n == 0) {
            // With no time-outs a read only ends with its byte; an empty one means
            // the device has nothing more to give, and a new read would spin.
            failNoData("reading from", "the device ended its data");
            return;
        }
        report(Received);
    }
    // Under lock, by the send that set txBusy: the write starts here, the I/O thread collects it.
    // A failure is not this thread's to report: the I/O thread issues the write again.
    void issueFromSender() {
        writeIssued = 1;
        if (!WriteFile(portHandle, txBuffer, static_cast<DWORD>(txLength), nullptr, &writeRecord) &&
            GetLastError() != ERROR_IO_PENDING) {
            writeIssued = 0;
            SetEvent(events[WriteRequestSlot]);
        }
    }
    void issueWrite() {
        writeIssued = 1;
        const DWORD rest = static_cast<DWORD>(txLength - txOffset);
        if (!WriteFile(portHandle, txBuffer + txOffset, rest, nullptr, &writeRecord)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) {
                writeIssued = 0;
                fail("writing to", code);
            }
        }
    }
    // Collects the outstanding write; a short write is continued until the
    // buffer is out. With wait set it returns only when all is written (or lost).
    void collectWrite(BOOL wait) {
        for (;;) {
            DWORD n = 0;
            if (!GetOverlappedResult(portHandle, &writeRecord, &n, wait)) {
                const DWORD code = GetLastError();
                writeIssued = 0;
                if (code == ERROR_OPERATION_ABORTED &&
                    txOffset + static_cast<int32_t>(n) < txLength) {
                    // Its sender's thread ended before it completed; the rest goes now.
                    txOffset += static_cast<int32_t>(n);
                    issueWrite();
                    if (lost || !wait)
                        return;
                    continue;
                }
                fail("writing to", code);
                return;
            }
            ResetEvent(events[WriteDoneSlot]);
            writeIssued = 0;
            txOffset += static_cast<int32_t>(n);
            if (txOffset >= txLength)
                break;
            if (n == 0) {
                failNoData("writing to", "the device took no bytes");
                return;
            }
            issueWrite();
            if (lost || !wait)
                return;
        }
        AcquireSRWLockExclusive(&lock);
        txBusy = 0;
        ReleaseSRWLockExclusive(&lock);
        WakeAllConditionVariable(&writeFinished);
        report(Sent);
    }
    // A send from the callback while a write is in flight: the loop cannot
    // collect it while the callback runs, so it is finished here. A stop ends
    // the wait (a full line would otherwise hold the thread past stop's wait)
    // and is set again for the loop to serve once the callback returns.
    void finishWriteHere() {
        if (!writeIssued) {
            WaitForSingleObject(events[WriteRequestSlot], 0); // its request is served now
            issueWrite();
        }
        HANDLE pair[2] = {events[StopSlot], events[WriteDoneSlot]};
        while (writeIssued && !lost) {
            const DWORD r = WaitForMultipleObjects(2, pair, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0 + 1) {
                collectWrite(FALSE);
                continue;
            }
            if (r == WAIT_OBJECT_0)
                SetEvent(events[StopSlot]);
            else
                fail("waiting for the events of", GetLastError());
            stopping = 1;
            return;
        }
    }

    // Waits up to ms for the operation of record to end; true once it has (then its outcome
    // has been written into the record and nothing more will be).
    static bool operationEnded(OVERLAPPED& record, DWORD ms) {
        if (HasOverlappedIoCompleted(&record))
            return true;
        WaitForSingleObject(record.hEvent, ms);
        return HasOverlappedIoCompleted(&record);
    }

    // Ends what is outstanding before the handle goes. A cancelled read or write may still
    // complete into its record, so a record whose operation has not ended stays marked in
    // flight and no open may reuse it until it has.
    void closeDevice() {
        if (portHandle == INVALID_HANDLE_VALUE)
            return;
        if (readPending || writeIssued) {
            // Ex: the write may have been issued by a sending thread, which CancelIo would miss.
            CancelIoEx(portHandle, nullptr);
            if (readPending && operationEnded(readRecord, CancelWaitMs))
                readPending = 0;
            if (writeIssued && operationEnded(writeRecord, CancelWaitMs))
                writeIssued = 0;
        }
        CloseHandle(portHandle); // closing ends what the cancel did not
        portHandle = INVALID_HANDLE_VALUE;
        if (readPending && operationEnded(readRecord, CancelWaitMs))
            readPending = 0;
        if (writeIssued && operationEnded(writeRecord, CancelWaitMs))
            writeIssued = 0;
        readInFlight = readPending;
        writeInFlight = writeIssued;
        readPending = 0;
        writeIssued = 0;
    }

    // True when no operation of an earlier port may still write into the records.
    bool recordsFree() {
        if (readInFlight && HasOverlappedIoCompleted(&readRecord))
            readInFlight = 0;
        if (writeInFlight && HasOverlappedIoCompleted(&writeRecord))
            writeInFlight = 0;
        return !readInFlight && !writeInFlight;
    }

    void ioThread() {
        threadId.store(GetCurrentThreadId());
        readPending = 0;
        writeIssued = 0;
        lost = 0;
        stopping = 0;
        report(Started);
        SetEvent(events[ReadRequestSlot]);
        while (!lost) {
            const DWORD r = WaitForMultipleObjects(SlotCount, events, FALSE, INFINITE);
            if (r >= WAIT_OBJECT_0 + SlotCount) {
                fail("waiting for the events of", GetLastError());
                break;
            }
            const int slot = static_cast<int>(r - WAIT_OBJECT_0);
            if (slot == StopSlot)
                break;
            switch (slot) {
            case ReadDoneSlot:
                collectRead();
                break;
            case ReadRequestSlot:
                issueRead();
                break;
            case WriteDoneSlot:
                collectWrite(FALSE);
                break;
            case WriteRequestSlot: {
                // A send's own issue failed; the sender has let go of the write.
                AcquireSRWLockExclusive(&lock);
                const bool retry = txBusy && !writeIssued && txOffset < txLength;
                ReleaseSRWLockExclusive(&lock);
                if (retry)
                    issueWrite();
                break;
            }
            default:
                break;
            }
        }
        leave();
        closeDevice();
        if (lost)
            report(Lost);
        report(Closed);
        // Thread ids are reused: no later thread may pass for this one.
        threadId.store(0);
    }

    // A thread from an earlier open that has not been waited for: true once it
    // has ended (its handle is closed then), false while it still runs.
    bool reapThread() {
        if (threadHandle == nullptr)
            return true;
        // A thread that still takes sends was never stopped; one on its way out gets time.
        const DWORD wait = isRunning() ? 0 : StopWaitMs;
        if (WaitForSingleObject(threadHandle, wait) != WAIT_OBJECT_0)
            return false;
        CloseHandle(threadHandle);
        threadHandle = nullptr;
        threadId.store(0);
        return true;
    }
};

namespace {
DWORD WINAPI ioThreadEntry(void* argument) {
    static_cast<SerialPortEngine::Impl*>(argument)->ioThread();
    return 0;
}
} // namespace

SerialPortEngine::SerialPortEngine() : impl_(new (std::nothrow) Impl) {
    if (impl_ == nullptr)
        return;
    impl_->owner = this;
    static const BOOL manualReset[SlotCount] = {FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE};
    for (int i = 0; i < SlotCount; ++i) {
        impl_->events[i] = CreateEventA(nullptr, manualReset[i], FALSE, nullptr);
        if (impl_->events[i] == nullptr && impl_->eventError == 0)
            impl_->eventError = GetLastError();
    }
}

SerialPortEngine::~SerialPortEngine() {
    if (impl_ == nullptr)
        return;
    stop();
    if (impl_->threadHandle != nullptr) {
        // A thread that will not end still uses the engine: leave it its memory.
        if (impl_->onIoThread() || WaitForSingleObject(impl_->threadHandle, 5000) != WAIT_OBJECT_0)
            return;
        CloseHandle(impl_->threadHandle);
    }
    if (impl_->portHandle != INVALID_HANDLE_VALUE)
        CloseHandle(impl_->portHandle);
    // An operation still in flight writes into the records and sets their events when it ends.
    if (!impl_->recordsFree())
        return;
    for (HANDLE event : impl_->events)
        if (event != nullptr)
            CloseHandle(event);
    delete impl_;
}

void SerialPortEngine::setCallback(Callback fn, void* context) {
    if (impl_ == nullptr)
        return;
    impl_->callback = fn;
    impl_->context = context;
}

int SerialPortEngine::open(const char* deviceName) {
    if (impl_ == nullptr)
        return OpenNoEvents;
    Impl& e = *impl_;
    char doing[300];
    std::snprintf(doing, sizeof doing, "opening %s", deviceName != nullptr ? deviceName : "");

    if (!e.reapThread()) {
        std::snprintf(e.lastError, sizeof e.lastError,
                      "%s: the I/O thread of the previous port has not ended", doing);
        return OpenNoThread;
    }
    if (e.portHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(e.portHandle);
        e.portHandle = INVALID_HANDLE_VALUE;
    }
    if (!e.recordsFree()) {
        std::snprintf(e.lastError, sizeof e.lastError,
                      "%s: a cancelled operation on the previous port has not ended", doing);
        return OpenRecordsBusy;
    }

    int result = OpenOk;
    bool eventsMade = true;
    for (HANDLE event : e.events)
        eventsMade = eventsMade && event != nullptr;
    if (!eventsMade) {
        formatSystemError(e.lastError, sizeof e.lastError, "creating the port's events",
                          e.eventError);
        result = OpenNoEvents;
    } else if (deviceName == nullptr) {
        std::snprintf(e.lastError, sizeof e.lastError, "opening: no device name given");
        result = OpenNoDevice;
    } else {
        std::snprintf(e.deviceName, sizeof e.deviceName, "%s", deviceName);
        std::memset(&e.readRecord, 0, sizeof e.readRecord);
        std::memset(&e.writeRecord, 0, sizeof e.writeRecord);
        DCB dcb;
        fillLineSettings(&dcb);
        COMMTIMEOUTS timeouts{};
        // The full name is opened; deviceName is only the short record of it, and
        // opening a cut name could reach another device.
        e.portHandle = CreateFileA(
            deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL, nullptr);
        e.readRecord.hEvent = e.events[ReadDoneSlot];
        e.writeRecord.hEvent = e.events[WriteDoneSlot];
        if (e.portHandle == INVALID_HANDLE_VALUE) {
            formatSystemError(e.lastError, sizeof e.lastError, doing, GetLastError());
            result = OpenDeviceError;
        } else {
            // Refused settings do not fail the open: the port still counts as open.
            PurgeComm(e.portHandle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
            SetCommMask(e.portHandle, 0);
            SetCommTimeouts(e.portHandle, &timeouts);
            SetCommState(e.portHandle, &dcb);
        }
    }
    if (result != OpenOk) {
        if (e.portHandle != INVALID_HANDLE_VALUE)
            CloseHandle(e.portHandle);
        e.portHandle = INVALID_HANDLE_VALUE;
        return result;
    }

    // A stop without a thread, a read request or a completion of the last port
    // must not reach the new thread.
    for (int slot : {StopSlot, ReadDoneSlot, ReadRequestSlot, WriteDoneSlot, WriteRequestSlot})
        ResetEvent(e.events[slot]);
    e.rxCount = 0;
    e.txLength = 0;
    e.txOffset = 0;
    AcquireSRWLockExclusive(&e.lock);
    e.running = 1;
    e.txBusy = 0;
    ReleaseSRWLockExclusive(&e.lock);

    DWORD id = 0;
    e.threadHandle = CreateThread(nullptr, 0, ioThreadEntry, &e, 0, &id);
    if (e.threadHandle == nullptr) {
        const DWORD code = GetLastError();
        e.leave();
        CloseHandle(e.portHandle);
        e.portHandle = INVALID_HANDLE_VALUE;
        char what[320];
        std::snprintf(what, sizeof what, "starting the I/O thread of %s", deviceName);
        formatSystemError(e.lastError, sizeof e.lastError, what, code);
        return OpenNoThread;
    }
    return OpenOk;
}

void SerialPortEngine::stop() {
    if (impl_ == nullptr)
        return;
    Impl& e = *impl_;
    if (e.events[StopSlot] != nullptr)
        SetEvent(e.events[StopSlot]);
    if (e.threadHandle == nullptr || e.onIoThread())
        return; // from the callback: the loop ends once it returns
    if (WaitForSingleObject(e.threadHandle, StopWaitMs) == WAIT_OBJECT_0) {
        CloseHandle(e.threadHandle);
        e.threadHandle = nullptr;
        e.threadId.store(0);
    }
    // A thread that outlived the wait keeps its handle, so that open can refuse
    // to start a second thread on the same engine.
}

void SerialPortEngine::send(const uint8_t* data, int length) {
    if (impl_ == nullptr || data == nullptr || length <= 0 || length >= EngineTxBufferSize)
        return;
    Impl& e = *impl_;
    const bool fromIoThread = e.onIoThread();
    AcquireSRWLockExclusive(&e.lock);
    if (fromIoThread) {
        // Another thread may fill the buffer the moment the lock is let go, so
        // this goes on until the buffer is free with the lock held.
        while (e.running && e.txBusy && !e.stopping) {
            ReleaseSRWLockExclusive(&e.lock);
            e.finishWriteHere();
            AcquireSRWLockExclusive(&e.lock);
        }
    } else {
        while (e.running && e.txBusy)
            SleepConditionVariableSRW(&e.writeFinished, &e.lock, INFINITE, 0);
    }
    if (e.running && !e.txBusy) {
        std::memcpy(e.txBuffer, data, static_cast<size_t>(length));
        e.txLength = length;
        e.txOffset = 0;
        e.txBusy = 1;
        e.issueFromSender();
    }
    ReleaseSRWLockExclusive(&e.lock);
}

const uint8_t* SerialPortEngine::receiveBuffer() const {
    return impl_ != nullptr ? impl_->rxBuffer : nullptr;
}

int SerialPortEngine::receivedCount() const {
    return impl_ != nullptr ? impl_->rxCount : 0;
}

int64_t SerialPortEngine::receivedAt() const {
    return impl_ != nullptr ? impl_->rxAt : 0;
}

void SerialPortEngine::requestRead() {
    if (impl_ != nullptr && impl_->events[ReadRequestSlot] != nullptr)
        SetEvent(impl_->events[ReadRequestSlot]);
}

bool SerialPortEngine::isOpen() const {
    return impl_ != nullptr && impl_->isRunning();
}

const char* SerialPortEngine::lastError() const {
    return impl_ != nullptr ? impl_->lastError : "no memory for the serial engine";
}
