#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/linux/EventPipe.h"
#include "platform/linux/UniqueFd.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
struct CDeviceHandle::Impl
{
    Impl(Linux::CUniqueFd socket, DeviceAccess access);

    // Called by the driver thread when the socket is ready; buffer is the thread's receive
    // buffer. Hands the transfers that ended to the queue's handler once the lock is released.
    void OnReady(std::uint32_t events, std::span<std::uint8_t> buffer);
    // ReadAsync under the lock; ended is the queue to hand a read to that ended at once.
    int StartRead(std::span<std::uint8_t> buffer, std::shared_ptr<CCompletionQueue::Shared>& ended);

    // Under the lock:
    struct Operation
    {
        bool pending = false;
        bool done = false; // a transfer has ended and `error` / `bytes` tell how
        int error = 0;
        std::size_t bytes = 0;
        std::uint32_t tag = 0;            // writes: the tag of the outstanding W
        std::size_t length = 0;           // writes: the bytes sent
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

    std::uint32_t NextTag();
    int Send(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
             std::optional<std::uint32_t> writeTag);
    void Flush();
    void UpdateInterest();
    void Receive(std::span<std::uint8_t> buffer);
    void Dispatch(std::span<const std::uint8_t> datagram);
    void DeliverRead(std::span<const std::uint8_t> data);
    void Complete(Operation& operation, CompletionKind kind, int error, std::size_t bytes);
    void CancelLocked(int error);
    void Fail(int error);

    int Control(std::uint32_t code, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::size_t& returned);
    int RegisterEvent(std::span<const std::uint8_t> input);
    int UnregisterEvent(std::span<const std::uint8_t> input);
    int ReadEventRecord(std::span<std::uint8_t> output, std::size_t& returned);

    std::mutex mutex;
    std::condition_variable changed; // a transfer or I/O control ended
    Linux::CUniqueFd socket;
    const DeviceAccess access;
    // The node connected to, for telling that its device has gone.
    std::string path;
    struct stat node = {};
    std::shared_ptr<Linux::CDriverThread> driver; // released by Close, off the lock
    std::uint64_t id = 0;                         // the driver thread's id for this connection
    std::uint32_t watched = 0;                    // the epoll events currently asked for
    bool closed = false;
    int failure = 0; // the connection is lost: ENODEV or EPROTO
    std::uint32_t nextTag = 0;
    Operation read;
    Operation write;
    std::vector<PendingControl*> controls;
    std::deque<std::vector<std::uint8_t>> bulkIn;
    Linux::CEventPipe events; // the interrupt records and the events registered for them
    std::deque<Outgoing> outgoing;
    std::shared_ptr<CCompletionQueue::Shared> queue;
    std::uintptr_t key = 0;
    // Set when a USB device serves the handle instead of a device node: it then does all the work.
    std::shared_ptr<Linux::Usb::CUsbDevice> usb;
};

} // namespace Platform
