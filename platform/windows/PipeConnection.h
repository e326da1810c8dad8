#pragma once

#include "platform/Locking.h"
#include "platform/common/DeviceOperations.h"
#include "platform/windows/Owned.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Platform::Windows
{

// The host's end of one device node on Windows: a message-mode named pipe (PipeNode.h) carrying
// the datagrams of platform/common/NodeEnvelope.h. The connection's own thread does every read
// and write of the pipe with overlapped I/O: it never stops reading, so that answers and
// confirmations get through whatever else the device sends, and it sends what the callers queue,
// in order (a datagram is handed to the system at once by the caller when none is in flight).
// The event-pipe I/O controls are served here, as the device node's rules say; the
// others go to the device and wait at most 2 s for its answer. Completions go to the associated
// queue from the connection's thread (or from the caller's, for a read that data was already
// waiting for).
class CPipeConnection final : public CDeviceHandle::IOperations
{
public:
    // Opens the node at path (one that the pipe backend owns): connects to its pipe, refuses one
    // that another user serves (EACCES), and waits for the device's first datagram, which grants
    // the open or refuses it. 0, or the error of CDeviceHandle::Open.
    static int Open(const std::string& path, DeviceAccess access,
                    std::shared_ptr<CDeviceHandle::IOperations>& operations);

    CPipeConnection(DeviceAccess access, CUniqueHandle pipe);
    ~CPipeConnection() override;
    CPipeConnection(const CPipeConnection&) = delete;
    CPipeConnection& operator=(const CPipeConnection&) = delete;

    int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned) override EXCLUDES(m_mutex);
    int ReadAsync(std::span<std::uint8_t> buffer) override EXCLUDES(m_mutex);
    int WriteAsync(std::span<const std::uint8_t> data) override EXCLUDES(m_mutex);
    int Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait) override
        EXCLUDES(m_mutex);
    void Cancel() override EXCLUDES(m_mutex);
    void Close() override EXCLUDES(m_mutex);
    int Associate(std::shared_ptr<CCompletionQueue::Shared> queue, std::uintptr_t key) override
        EXCLUDES(m_mutex);

private:
    struct Operation
    {
        bool pending = false;
        bool done = false; // a transfer has ended and `error` / `bytes` tell how
        int error = 0;
        std::size_t bytes = 0;
        std::span<std::uint8_t> buffer{}; // reads: where the data goes
    };
    struct PendingControl
    {
        std::uint32_t tag;
        std::span<std::uint8_t> output;
        bool done = false;
        int error = 0;
        std::size_t returned = 0;
    };
    struct Outgoing
    {
        std::vector<std::uint8_t> datagram;
        std::optional<std::uint32_t> writeTag;
    };
    struct Registration
    {
        std::uintptr_t handle;
        CUniqueHandle event; // our own reference to the caller's event
    };
    using Record = std::array<std::uint8_t, DriverControl::kEventRecordSize>;

    // Makes the events and starts the thread: 0 or the error.
    int Start();
    void Run() EXCLUDES(m_mutex);
    // The thread's reads and writes of the pipe; each starts the next one it can.
    void Receive() REQUIRES(m_mutex);
    void SendNext() REQUIRES(m_mutex);
    void Dispatch(std::span<const std::uint8_t> datagram) REQUIRES(m_mutex);
    void DeliverRead(std::span<const std::uint8_t> data) REQUIRES(m_mutex);
    void Complete(Operation& operation, CompletionKind kind, int error, std::size_t bytes)
        REQUIRES(m_mutex);
    void CancelLocked(int error) REQUIRES(m_mutex);
    void Fail(int error) REQUIRES(m_mutex);
    std::uint32_t NextTag() REQUIRES(m_mutex);
    // Sends a datagram, or queues it behind those the system has yet to take.
    void Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
              std::optional<std::uint32_t> writeTag) REQUIRES(m_mutex);
    int Control(std::uint32_t code, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::size_t& returned) EXCLUDES(m_mutex);
    int RegisterEvent(std::span<const std::uint8_t> input) EXCLUDES(m_mutex);
    int UnregisterEvent(std::span<const std::uint8_t> input) EXCLUDES(m_mutex);
    int ReadEventRecord(std::span<std::uint8_t> output, std::size_t& returned) EXCLUDES(m_mutex);
    void PushRecord(std::span<const std::uint8_t> record) REQUIRES(m_mutex);

    const DeviceAccess m_access;
    // Read and written by the thread alone; closed once it has ended.
    CUniqueHandle m_pipe;
    CUniqueHandle m_wake;     // auto-reset: Close
    CUniqueHandle m_received; // the read's event
    CUniqueHandle m_sent;     // the write's event
    OVERLAPPED m_readOverlapped{};
    OVERLAPPED m_writeOverlapped{};
    std::vector<std::uint8_t> m_receiveBuffer;
    std::thread m_thread;

    mutable CMutex m_mutex;
    CCondition m_changed;
    bool m_closed GUARDED_BY(m_mutex) = false;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    int m_failure GUARDED_BY(m_mutex) = 0;        // the device has gone (ENODEV) or broke the rules
    bool m_receiving GUARDED_BY(m_mutex) = false; // the system owns m_readOverlapped
    bool m_sending GUARDED_BY(m_mutex) = false;   // ... m_writeOverlapped and the front datagram
    Operation m_read GUARDED_BY(m_mutex);
    Operation m_write GUARDED_BY(m_mutex);
    std::uint32_t m_nextTag GUARDED_BY(m_mutex) = 0;
    std::uint32_t m_writeTag GUARDED_BY(m_mutex) = 0;  // the tag of the outstanding W
    std::size_t m_writeLength GUARDED_BY(m_mutex) = 0; // the bytes it sent
    std::vector<PendingControl*> m_controls GUARDED_BY(m_mutex);
    std::deque<std::vector<std::uint8_t>> m_bulkIn GUARDED_BY(m_mutex);
    std::deque<Outgoing> m_outgoing GUARDED_BY(m_mutex);
    std::deque<Record> m_records GUARDED_BY(m_mutex);
    std::vector<Registration> m_registered GUARDED_BY(m_mutex);
    std::shared_ptr<CCompletionQueue::Shared> m_queue GUARDED_BY(m_mutex);
    std::uintptr_t m_key GUARDED_BY(m_mutex) = 0;
};

} // namespace Platform::Windows
