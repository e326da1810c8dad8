#pragma once

#include "platform/Locking.h"
#include "platform/common/DeviceNodeHandler.h"
#include "platform/windows/Owned.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Platform::Windows
{

// Serves one device node as a message-mode named pipe with its marker (PipeNode.h): the device
// side of a device-node connection on Windows, for the simulated instrument and for tests. It
// promises what the Linux server does (platform/linux/DeviceNodeServer.h), in the same words:
//
// - Start puts a fresh node in place, "<serial>.<pid>.<n>#<class>", ready to be opened the moment
//   its marker appears, and announces it with a broadcast WM_DEVICECHANGE. Only this user may
//   open the pipe, and only from this machine; a name that another server already has, its pipe
//   or its marker, is refused (EADDRINUSE).
// - At most one host holds the device. A newcomer is refused with "held" unless the holder has
//   hung up, in which case the newcomer takes over.
// - Each bulk OUT transfer is confirmed to the host when it is received, before the handler acts
//   on it.
// - Leave sends the confirmations still owed, closes every connection, removes the marker and the
//   pipe, then announces the change. The marker also goes when the process ends without leaving.
//
// Threads as on Linux: Start, Leave and the destructor on the owner's thread (Leave also from a
// handler member, taking effect when it returns); SendBulkIn, SendEvent and FailBulkOut from any.
class CDeviceNodeServer
{
public:
    explicit CDeviceNodeServer(IDeviceNodeHandler& handler);
    ~CDeviceNodeServer();
    CDeviceNodeServer(const CDeviceNodeServer&) = delete;
    CDeviceNodeServer& operator=(const CDeviceNodeServer&) = delete;

    // 0, EALREADY while serving, EDEADLK from a handler member, EINVAL for a bad class or serial,
    // EACCES for an unsafe marker folder, EADDRINUSE, or the system's error.
    int Start(std::string_view classGuid, std::string_view serial);
    void Leave();

    // At most 49,152 bytes; waits at most 2 s for the pipe to take it. 0, ENOTCONN, EMSGSIZE,
    // ETIMEDOUT.
    int SendBulkIn(std::span<const std::uint8_t> data);
    int SendEvent(std::span<const std::uint8_t, 16> record);

    void FailBulkOut(std::uint32_t status) { m_bulkOutFailure = status; }
    void WithholdBulkOut(bool withhold) { m_bulkOutWithheld = withhold; }

    // The node's device path (its pipe's name) while serving; empty before the first Start.
    std::string Path() const;

private:
    // One connected instance of the pipe, with its read in flight.
    struct Connection
    {
        CUniqueHandle pipe;
        CUniqueHandle readEnded;
        CUniqueHandle sent; // the event of a send
        OVERLAPPED read{};
        std::vector<std::uint8_t> buffer;
    };

    int Listen(bool first);
    void Run();
    void Accept();
    // Serves what the holder sent; false once the holder has gone or broke the rules.
    bool ServeHolder();
    // Starts the next read of a connection: 0, or the error with which it ended at once.
    static int StartRead(Connection& connection);
    void DropHolder();
    void LeaveNow();
    int SendToHolder(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body);
    static int SendTo(Connection& connection, std::span<const std::uint8_t> header,
                      std::span<const std::uint8_t> body);
    // The holder as the server's thread sees it: that thread alone replaces it.
    Connection* OwnHolder() const NO_THREAD_SAFETY_ANALYSIS { return m_holder.get(); }
    Envelope::BulkOutTaking Taking() const;

    IDeviceNodeHandler& m_handler;
    mutable CMutex m_mutex; // held while sending to the holder
    std::unique_ptr<Connection> m_holder GUARDED_BY(m_mutex);
    std::string m_path GUARDED_BY(m_mutex);
    // Used by the server's thread while it runs (and by Start before it starts).
    std::wstring m_pipeName;
    CUniqueHandle m_listen;
    CUniqueHandle m_connected;
    OVERLAPPED m_connect{};
    CUniqueHandle m_marker;
    CUniqueHandle m_wake;
    // Refused newcomers, kept until they have read the refusal and hung up.
    std::vector<std::unique_ptr<Connection>> m_refused;
    std::atomic<bool> m_leaving{false};
    std::atomic<std::uint32_t> m_bulkOutFailure{0};
    std::atomic<bool> m_bulkOutWithheld{false};
    std::thread m_thread;
    unsigned m_starts = 0;
};

} // namespace Platform::Windows
