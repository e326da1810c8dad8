#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace Platform
{

// The driver's I/O controls (METHOD_BUFFERED, device type 0x22), as CDeviceHandle::IoControl
// takes them.
namespace DriverControl
{
inline constexpr std::uint32_t kRegisterEvent = 0x222000;     // in: event handle
inline constexpr std::uint32_t kUnregisterEvent = 0x222004;   // in: event handle
inline constexpr std::uint32_t kReadEventData = 0x22200C;     // out: one record, or none
inline constexpr std::uint32_t kDriverName = 0x222080;        // out: ANSI name, up to 254 bytes
inline constexpr std::uint32_t kManufacturerIndex = 0x2220C0; // out: 1-byte string index
inline constexpr std::uint32_t kProductIndex = 0x2220C4;
inline constexpr std::uint32_t kSerialNumberIndex = 0x2220C8;
inline constexpr std::uint32_t kInterfaceIndex = 0x2220CC;
inline constexpr std::uint32_t kInterfaceNumber = 0x2220D0; // out: 2 bytes, little-endian
inline constexpr std::uint32_t kControlTransfer = 0x222100; // in: setup packet; out: data stage
// The size of one interrupt record of the event pipe.
inline constexpr std::size_t kEventRecordSize = 16;
} // namespace DriverControl

enum class DeviceAccess
{
    Query, // read access, synchronous: I/O controls only (the capability query)
    Data   // read and write access, overlapped: I/O controls and bulk transfers
};

enum class Transfer
{
    Read,
    Write
};

// An open device of the USB driver: what the USB manager and the capability query hold.
//
// Promises
// - Exclusive: while one handle holds a device, any other open of it, in either access mode and
//   from any process, fails with EACCES. A holder that has closed its handle no longer counts.
// - IoControl is synchronous and answers within the driver's time limit (2 s) or fails with
//   ETIMEDOUT. The event-pipe controls (register and unregister with an event handle from
//   CWaitableEvent::Handle as input, read a record) are served here and never
//   block: interrupt records queue from the moment the handle opens (at most 1,024; the oldest is
//   dropped), a registered event is signalled at once when records are queued and again on every
//   new record, and reading a record gives 16 bytes, or 0 when none is queued.
// - One bulk read and one bulk write may be outstanding at a time. A bulk transfer is one frame,
//   at most kMaxTransfer bytes from the device and kMaxWriteTransfer bytes to it, and keeps its
//   boundaries: one read takes exactly one transfer of the device. Transfers that arrive while no
//   read is outstanding wait in order; the device is always listened to, and one that has more
//   than 256 transfers waiting fails the handle with EPROTO.
// - A started transfer ends exactly once: in the completion queue that the handle is associated
//   with, and in Result().
//
// Errors (errno values): EACCES another application holds the device; ENODEV the device has gone
// (also for the transfers and I/O controls pending when it goes); ENOENT no such device;
// ECANCELED cancelled by Cancel or Close; ETIMEDOUT the device did not answer in time; EPROTO the
// device broke the driver's protocol (the handle is then unusable, as if the device had gone);
// EBUSY a transfer of that direction is outstanding; EBADF closed, or not allowed in this access
// mode; EMSGSIZE a transfer too large for the buffer or the driver; EINVAL a bad argument or an
// I/O control that the device does not know; other values as the device reports them.
//
// Threads: any thread may call any member, also at the same time, except that the handle must not
// be destroyed while another thread is inside one of its members. Nothing is called back: ends of
// transfers go to the completion queue.
//
// Backends: Open picks one from the path, and the handle keeps it until it is destroyed. On Linux:
// - a device node, "<device directory>/<instance>#{CLASS-GUID}": a connection to the node's socket;
// - a USB interface, "usb:<bus>/<address>/<interface>": claimed through libusb.
// On Windows:
// - an interface of the maker's driver, "\\?\..." as SetupAPI names it: CreateFileW without
//   sharing (overlapped for data), DeviceIoControl, ReadFile / WriteFile ending in the completion
//   port. The driver itself serves the event-pipe controls, keeps the transfers that come before a
//   read, and times the I/O controls of a query handle, which are synchronous.
class CDeviceHandle
{
public:
    static constexpr std::size_t kMaxTransfer = 49152;      // a bulk read
    static constexpr std::size_t kMaxWriteTransfer = 65558; // a bulk write

    // Opens the device at path (from EnumerateDevices). Answers 0 and the handle, or an error and
    // no handle. A slow device holds the caller up to 2 s to be reached and 2 s more to answer.
    static int Open(const std::string& path, DeviceAccess access,
                    std::unique_ptr<CDeviceHandle>& handle);

    // Closes the handle (see Close).
    ~CDeviceHandle();
    CDeviceHandle(const CDeviceHandle&) = delete;
    CDeviceHandle& operator=(const CDeviceHandle&) = delete;

    // Sends an I/O control with its input and waits for the answer, which is copied into output
    // (never more than output.size() bytes; a shorter answer is a success, and the caller decides
    // whether it is enough). returned is the number of bytes copied.
    int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned);

    // Starts a bulk read into buffer, which must stay valid until the read has ended. 0 means
    // started (it may already have ended, with data that was waiting); an error means nothing was
    // started. A transfer larger than the buffer ends the read with EMSGSIZE and its first
    // buffer.size() bytes. Data handles only.
    int ReadAsync(std::span<std::uint8_t> buffer);

    // Starts a bulk write of data (copied or sent before the call returns, so the caller's bytes
    // may be reused at once). It ends when the device has taken the transfer. 0 means started.
    // Data handles only.
    int WriteAsync(std::span<const std::uint8_t> data);

    // The result of the last read or write: waits up to `wait` while it is outstanding, then
    // answers EINPROGRESS if it still is; otherwise its error (0 on success) and its byte count.
    // EINVAL when no transfer of that direction was ever started.
    int Result(Transfer which, std::size_t& bytes,
               std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Ends the outstanding read, write and I/O controls with ECANCELED. The handle stays usable.
    void Cancel();

    // Cancels what is outstanding and closes the device. Once Close returns, nothing is written
    // into buffers given to ReadAsync and no completion of this handle is queued any more; every
    // later call fails with EBADF. The device may be opened again at once.
    void Close();

    // The table of operations that a backend gives its handles; each platform defines it.
    class IOperations;

private:
    friend class CCompletionQueue;
    explicit CDeviceHandle(std::shared_ptr<IOperations> operations);

    std::shared_ptr<IOperations> m_operations;
};

} // namespace Platform
