#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/linux/HandleCore.h"
#include "platform/linux/UniqueFd.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Platform::Linux
{

class CDriverThread;

// The host's end of one device-node connection (the datagrams of DeviceNode.h): the backend of a
// handle whose path names a device node. Its members are guarded by the core's `mutex`; the
// owner's threads and the driver thread both work on it under that lock.
class CNodeConnection final : public CHandleCore
{
public:
    // Connects to the node at path (one that the node backend owns) and waits for the device's
    // first datagram, which grants the open or refuses it; the connection then joins the driver
    // thread. Answers 0, or the error of CDeviceHandle::Open.
    static int Open(const std::string& path, DeviceAccess access,
                    std::shared_ptr<CNodeConnection>& connection);

    CNodeConnection(CUniqueFd socket, DeviceAccess access);

    int ReadAsync(std::span<std::uint8_t> buffer) override EXCLUDES(mutex);
    int WriteAsync(std::span<const std::uint8_t> data) override EXCLUDES(mutex);
    void Close() override EXCLUDES(mutex);

    // Called by the driver thread when the socket is ready; buffer is the thread's receive
    // buffer. Hands the transfers that ended to the queue's handler once the lock is released.
    void OnReady(std::uint32_t events, std::span<std::uint8_t> buffer) EXCLUDES(mutex);

private:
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

    int Control(std::uint32_t code, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::size_t& returned) override EXCLUDES(mutex);
    void CancelLocked(int error) override REQUIRES(mutex);

    // ReadAsync under the lock; ended is the queue to hand a read to that ended at once.
    int StartRead(std::span<std::uint8_t> buffer, std::shared_ptr<CCompletionQueue::Shared>& ended)
        REQUIRES(mutex);
    std::uint32_t NextTag() REQUIRES(mutex);
    int Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
             std::optional<std::uint32_t> writeTag) REQUIRES(mutex);
    void Flush() REQUIRES(mutex);
    void UpdateInterest() REQUIRES(mutex);
    void Receive(std::span<std::uint8_t> buffer) REQUIRES(mutex);
    void Dispatch(std::span<const std::uint8_t> datagram) REQUIRES(mutex);
    void DeliverRead(std::span<const std::uint8_t> data) REQUIRES(mutex);
    void Fail(int error) REQUIRES(mutex);

    CUniqueFd m_socket GUARDED_BY(mutex);
    // The node connected to, for telling that its device has gone; set before the connection is
    // shared.
    std::string m_path;
    struct stat m_node = {};
    std::shared_ptr<CDriverThread> m_driver GUARDED_BY(mutex); // released by Close, off the lock
    std::uint64_t m_id GUARDED_BY(mutex) = 0;      // the driver thread's id for this connection
    std::uint32_t m_watched GUARDED_BY(mutex) = 0; // the epoll events currently asked for
    std::uint32_t m_nextTag GUARDED_BY(mutex) = 0;
    std::uint32_t m_writeTag GUARDED_BY(mutex) = 0;  // the tag of the outstanding W
    std::size_t m_writeLength GUARDED_BY(mutex) = 0; // the bytes it sent
    std::vector<PendingControl*> m_controls GUARDED_BY(mutex);
    std::deque<std::vector<std::uint8_t>> m_bulkIn GUARDED_BY(mutex);
    std::deque<Outgoing> m_outgoing GUARDED_BY(mutex);
};

} // namespace Platform::Linux
