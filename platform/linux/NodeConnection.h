#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/common/NodeHost.h"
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

// The host's end of one device-node connection over its socket (what the datagrams do is
// CNodeHost's): the backend of a handle whose path names a device node. Its members are guarded by
// the core's `mutex`; the owner's threads and the driver thread both work on it under that lock.
class CNodeConnection final : public CNodeHost
{
public:
    // Connects to the node at path (one that the node backend owns) and waits for the device's
    // first datagram, which grants the open or refuses it; the connection then joins the driver
    // thread. Answers 0, or the error of CDeviceHandle::Open.
    static int Open(const std::string& path, DeviceAccess access,
                    std::shared_ptr<CNodeConnection>& connection);

    CNodeConnection(CUniqueFd socket, DeviceAccess access);

    void Close() override EXCLUDES(mutex);

    // Called by the driver thread when the socket is ready; buffer is the thread's receive
    // buffer. Hands the transfers that ended to the queue's handler once the lock is released.
    void OnReady(std::uint32_t events, std::span<std::uint8_t> buffer) EXCLUDES(mutex);

private:
    struct Outgoing
    {
        std::vector<std::uint8_t> datagram;
        std::optional<std::uint32_t> writeTag;
    };

    int Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
             std::optional<std::uint32_t> writeTag) override REQUIRES(mutex);
    void Withdraw(std::uint32_t writeTag) override REQUIRES(mutex);
    void OnFailed(int error) override REQUIRES(mutex);
    void Flush() REQUIRES(mutex);
    void UpdateInterest() REQUIRES(mutex);
    void Receive(std::span<std::uint8_t> buffer) REQUIRES(mutex);

    CUniqueFd m_socket GUARDED_BY(mutex);
    // The node connected to, for telling that its device has gone; set before the connection is
    // shared.
    std::string m_path;
    struct stat m_node = {};
    std::shared_ptr<CDriverThread> m_driver GUARDED_BY(mutex); // released by Close, off the lock
    std::uint64_t m_id GUARDED_BY(mutex) = 0;      // the driver thread's id for this connection
    std::uint32_t m_watched GUARDED_BY(mutex) = 0; // the epoll events currently asked for
    std::deque<Outgoing> m_outgoing GUARDED_BY(mutex);
};

} // namespace Platform::Linux
