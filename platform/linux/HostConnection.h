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

namespace Platform
{

namespace Linux
{
class CDriverThread;
namespace Usb
{
class CUsbDevice;
}
} // namespace Linux

// The host's end of one device-node connection. Its members are guarded by `mutex`; the owner's
// threads and the driver thread both work on it under that lock.
struct CDeviceHandle::Impl : Linux::CHandleCore
{
    Impl(Linux::CUniqueFd socket, DeviceAccess access);

    // Called by the driver thread when the socket is ready; buffer is the thread's receive
    // buffer. Hands the transfers that ended to the queue's handler once the lock is released.
    void OnReady(std::uint32_t events, std::span<std::uint8_t> buffer) EXCLUDES(mutex);
    // ReadAsync under the lock; ended is the queue to hand a read to that ended at once.
    int StartRead(std::span<std::uint8_t> buffer, std::shared_ptr<CCompletionQueue::Shared>& ended)
        EXCLUDES(mutex);
    // WriteAsync of a device-node connection.
    int StartWrite(std::span<const std::uint8_t> data) EXCLUDES(mutex);
    // The backend that serves the handle: the USB device, or this connection.
    Linux::CHandleCore& Core();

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

    std::uint32_t NextTag() REQUIRES(mutex);
    int Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
             std::optional<std::uint32_t> writeTag) REQUIRES(mutex);
    void Flush() REQUIRES(mutex);
    void UpdateInterest() REQUIRES(mutex);
    void Receive(std::span<std::uint8_t> buffer) REQUIRES(mutex);
    void Dispatch(std::span<const std::uint8_t> datagram) REQUIRES(mutex);
    void DeliverRead(std::span<const std::uint8_t> data) REQUIRES(mutex);
    void CancelLocked(int error) override REQUIRES(mutex);
    void Fail(int error) REQUIRES(mutex);

    int Control(std::uint32_t code, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::size_t& returned) EXCLUDES(mutex);

    Linux::CUniqueFd socket GUARDED_BY(mutex);
    // The node connected to, for telling that its device has gone; set before the connection is
    // shared.
    std::string path;
    struct stat node = {};
    std::shared_ptr<Linux::CDriverThread>
        driver GUARDED_BY(mutex);                // released by Close, off the lock
    std::uint64_t id GUARDED_BY(mutex) = 0;      // the driver thread's id for this connection
    std::uint32_t watched GUARDED_BY(mutex) = 0; // the epoll events currently asked for
    std::uint32_t nextTag GUARDED_BY(mutex) = 0;
    std::uint32_t writeTag GUARDED_BY(mutex) = 0;  // the tag of the outstanding W
    std::size_t writeLength GUARDED_BY(mutex) = 0; // the bytes it sent
    std::vector<PendingControl*> controls GUARDED_BY(mutex);
    std::deque<std::vector<std::uint8_t>> bulkIn GUARDED_BY(mutex);
    std::deque<Outgoing> outgoing GUARDED_BY(mutex);
    // Set when a USB device serves the handle instead of a device node: it then does all the work.
    // Set before the handle is shared.
    std::shared_ptr<Linux::Usb::CUsbDevice> usb;
};

} // namespace Platform
