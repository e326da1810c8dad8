#pragma once

#include "platform/common/HandleCore.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace Platform
{

// The host's side of a device node's datagrams (NodeEnvelope.h), whatever carries them: the tags
// of the requests outstanding, the I/O controls waiting for their answers (at most 2 s), the one
// bulk write waiting for its confirmation, the bulk transfers that arrived before a read, and what
// each datagram from the device does to them. The transport (a socket on Linux, a named pipe on
// Windows) derives from it: it sends what Send hands it, in order, hands every datagram it
// receives to Dispatch, and calls Fail when the connection breaks. Everything is guarded by the
// core's `mutex`.
class CNodeHost : public CHandleCore
{
public:
    explicit CNodeHost(DeviceAccess access) : CHandleCore(access) {}

    int ReadAsync(std::span<std::uint8_t> buffer) override EXCLUDES(mutex);
    int WriteAsync(std::span<const std::uint8_t> data) override EXCLUDES(mutex);

protected:
    // Hands one datagram (header and body) to the transport, behind those before it; writeTag
    // names a bulk write's. 0, or the connection's failure.
    virtual int Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
                     std::optional<std::uint32_t> writeTag) REQUIRES(mutex) = 0;
    // Takes back the bulk write of that tag if the transport has not yet handed it to the system.
    virtual void Withdraw(std::uint32_t writeTag) REQUIRES(mutex) = 0;
    // The connection has failed with error, and what was outstanding has ended: the transport lets
    // its end go.
    virtual void OnFailed(int error) REQUIRES(mutex) = 0;

    // One datagram from the device; one that breaks the rules fails the connection (EPROTO).
    void Dispatch(std::span<const std::uint8_t> datagram) REQUIRES(mutex);
    // Ends everything outstanding with error; no later request reaches the device.
    void Fail(int error) REQUIRES(mutex);
    void CancelLocked(int error) override REQUIRES(mutex);
    // At close: the bulk transfers no read has taken are dropped.
    void DropReceived() REQUIRES(mutex) { m_bulkIn.clear(); }

private:
    struct PendingControl
    {
        std::uint32_t tag;
        std::span<std::uint8_t> output;
        bool done = false;
        int error = 0;
        std::size_t returned = 0;
    };

    int Control(std::uint32_t code, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::size_t& returned) override EXCLUDES(mutex);
    // ReadAsync under the lock; ended is the queue to hand a read to that ended at once.
    int StartRead(std::span<std::uint8_t> buffer, std::shared_ptr<CCompletionQueue::Shared>& ended)
        REQUIRES(mutex);
    std::uint32_t NextTag() REQUIRES(mutex);
    void DeliverRead(std::span<const std::uint8_t> data) REQUIRES(mutex);

    std::uint32_t m_nextTag GUARDED_BY(mutex) = 0;
    std::uint32_t m_writeTag GUARDED_BY(mutex) = 0;  // the tag of the outstanding W
    std::size_t m_writeLength GUARDED_BY(mutex) = 0; // the bytes it sent
    std::vector<PendingControl*> m_controls GUARDED_BY(mutex);
    std::deque<std::vector<std::uint8_t>> m_bulkIn GUARDED_BY(mutex);
};

} // namespace Platform
