#pragma once

#include "platform/common/NodeHost.h"
#include "platform/windows/Owned.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Platform::Windows
{

// The host's end of one device node on Windows over its message-mode named pipe (PipeNode.h);
// what the datagrams do is CNodeHost's. The connection's own thread does the pipe's reads and
// writes with overlapped I/O: it never stops reading, so that answers and confirmations get
// through whatever else the device sends, and it sends what the callers queue, in order (a
// datagram is handed to the system at once by the caller when none is in flight). Completions go
// to the associated queue from the connection's thread (or from the caller's, for a read that
// data was already waiting for).
class CPipeConnection final : public CNodeHost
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

    void Close() override EXCLUDES(mutex);

private:
    // Makes the events and starts the thread: 0 or the error.
    int Start();
    void Run() EXCLUDES(mutex);
    // The pipe's reads and writes; each takes what the system ended and starts the next one.
    void Receive() REQUIRES(mutex);
    void SendNext() REQUIRES(mutex);
    int Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
             std::optional<std::uint32_t> writeTag) override REQUIRES(mutex);
    void Withdraw(std::uint32_t writeTag) override REQUIRES(mutex);
    void OnFailed(int error) override REQUIRES(mutex);

    struct Outgoing
    {
        std::vector<std::uint8_t> datagram;
        std::optional<std::uint32_t> writeTag;
    };

    // Read and written by the system and the connection's calls under the lock; closed once the
    // thread has ended.
    CUniqueHandle m_pipe;
    CUniqueHandle m_wake;     // auto-reset: Close
    CUniqueHandle m_received; // the read's event
    CUniqueHandle m_sent;     // the write's event
    OVERLAPPED m_readOverlapped{};
    OVERLAPPED m_writeOverlapped{};
    std::vector<std::uint8_t> m_receiveBuffer;
    std::thread m_thread;

    bool m_stopping GUARDED_BY(mutex) = false;
    bool m_receiving GUARDED_BY(mutex) = false; // the system owns m_readOverlapped
    bool m_sending GUARDED_BY(mutex) = false;   // ... m_writeOverlapped and the front datagram
    std::deque<Outgoing> m_outgoing GUARDED_BY(mutex);
};

} // namespace Platform::Windows
