#pragma once

#include "platform/Locking.h"
#include "platform/common/DeviceNodeHandler.h"
#include "platform/linux/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Platform::Linux
{

// Serves one device node in the device directory: the device side of a device-node connection,
// for the simulated instrument and for tests.
//
// - Start puts a fresh node in place, "<serial>.<pid>.<n>#<class>", ready to be opened the moment
//   it appears; a node of the same name that no device serves any more is removed first.
// - At most one host holds the device. A newcomer is refused with "held" unless the holder has
//   hung up, in which case the newcomer takes over.
// - Each bulk OUT transfer (at most 65,558 bytes) is confirmed to the host when it is received,
// before the handler acts
//   on it.
// - Leave sends the confirmations still owed, closes every connection, then removes the node.
//
// Threads: Start, Leave and the destructor are called on the owner's thread; Leave may also be
// called from a handler member, and the device then leaves as soon as that member returns. Start
// is never called from a handler member (EDEADLK): a restart is started from another thread.
// SendBulkIn, SendEvent and FailBulkOut may be called from any thread, handler members included.
class CDeviceNodeServer
{
public:
    explicit CDeviceNodeServer(IDeviceNodeHandler& handler);
    // Leaves (see Leave); must not run on the server's thread.
    ~CDeviceNodeServer();
    CDeviceNodeServer(const CDeviceNodeServer&) = delete;
    CDeviceNodeServer& operator=(const CDeviceNodeServer&) = delete;

    // Starts serving a node of classGuid ("{...}", either letter case). serial is the first part
    // of the instance name ([A-Za-z0-9._-], short enough for the 32-character instance). Answers
    // 0, EALREADY while serving, EINVAL for a bad class or serial, EACCES for an unsafe device
    // directory, EADDRINUSE when another device serves the same name, EEXIST when something that
    // is no node has that name, or the system's error. After a Leave from a handler, Start first
    // waits until that leave is done.
    int Start(std::string_view classGuid, std::string_view serial);

    // The device goes away (see above). Returns at once when called from a handler member, else
    // once the device has left. Nothing happens when not serving.
    void Leave();

    // One bulk IN transfer (at most 49,152 bytes) to the holder. Waits at most 2 s for room.
    // Answers 0, ENOTCONN when no host holds the device, EMSGSIZE, ETIMEDOUT.
    int SendBulkIn(std::span<const std::uint8_t> data);
    // One 16-byte interrupt record to the holder; answers as SendBulkIn.
    int SendEvent(std::span<const std::uint8_t, 16> record);

    // From now on every bulk OUT transfer is confirmed with this status and 0 bytes and is not
    // handed to the handler; 0 restores normal operation.
    void FailBulkOut(std::uint32_t status) { m_bulkOutFailure = status; }
    // While withheld, bulk OUT transfers are neither confirmed nor handed to the handler, as by a
    // device that has stopped taking them.
    void WithholdBulkOut(bool withhold) { m_bulkOutWithheld = withhold; }

    // The node's full path while serving (empty before the first Start).
    std::string Path() const;

private:
    void Run();
    void ServeHolder();
    void AcceptAll();
    void DropHolder();
    void LeaveNow();
    int SendToHolder(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body);
    Envelope::BulkOutTaking Taking() const;

    IDeviceNodeHandler& m_handler;
    // The holder's descriptor as the server's thread sees it: that thread alone replaces it, so
    // it reads it without the lock.
    int OwnHolder() const NO_THREAD_SAFETY_ANALYSIS { return m_holder.Get(); }

    mutable CMutex m_mutex; // held while sending to the holder
    CUniqueFd m_holder GUARDED_BY(m_mutex);
    std::string m_path GUARDED_BY(m_mutex);
    CUniqueFd m_listen; // the members below are used by the server's thread while it runs
    CUniqueFd m_dir;
    CUniqueFd m_wake;
    std::string m_name;
    std::vector<std::uint8_t> m_buffer;
    std::atomic<bool> m_leaving{false};
    std::atomic<std::uint32_t> m_bulkOutFailure{0};
    std::atomic<bool> m_bulkOutWithheld{false};
    std::thread m_thread;
    unsigned m_starts = 0;
};

} // namespace Platform::Linux
