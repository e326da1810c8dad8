#pragma once

#include "platform/DeviceHandle.h"
#include "platform/linux/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

// The wire format and the naming rules of device nodes: one SOCK_SEQPACKET socket per device,
// served by the device, connected to by the host. Shared by the host side (CDeviceHandle,
// EnumerateDevices, CDeviceChangeWatch) and the device side (CDeviceNodeServer).
namespace Platform::Linux::Node
{

// Bulk IN (R) carries at most a read buffer's worth; bulk OUT (W) a 65,536-byte block in its
// frame.
inline constexpr std::size_t kMaxBulkIn = CDeviceHandle::kMaxTransfer;
inline constexpr std::size_t kMaxBulkOut = CDeviceHandle::kMaxWriteTransfer;
// Room for the largest datagram either side may send, so that a larger one shows as truncated.
inline constexpr std::size_t kReceiveBufferSize = 65600;
// I/O control input and output are bounded so that C and c always fit the receive buffer.
inline constexpr std::size_t kMaxControlData = std::size_t{64} * 1024;
inline constexpr std::size_t kEventRecordSize = DriverControl::kEventRecordSize;
inline constexpr std::chrono::milliseconds kAnswerTimeLimit{2000};
inline constexpr std::size_t kMaxDirectoryLength = 60;
inline constexpr std::size_t kMaxInstanceLength = 32;

// Datagram types (byte 0) and sizes.
inline constexpr std::uint8_t kHello = 'H';
inline constexpr std::uint8_t kControl = 'C';
inline constexpr std::uint8_t kControlAnswer = 'c';
inline constexpr std::uint8_t kBulkOut = 'W';
inline constexpr std::uint8_t kBulkOutDone = 'w';
inline constexpr std::uint8_t kBulkIn = 'R';
inline constexpr std::uint8_t kEvent = 'E';
inline constexpr std::size_t kHelloSize = 5;
inline constexpr std::size_t kControlHeaderSize = 13;
inline constexpr std::size_t kControlAnswerHeaderSize = 9;
inline constexpr std::size_t kBulkOutHeaderSize = 5;
inline constexpr std::size_t kBulkOutDoneSize = 13;
inline constexpr std::size_t kBulkInHeaderSize = 1;
inline constexpr std::size_t kEventSize = 1 + kEventRecordSize;

// Status of H.
inline constexpr std::uint32_t kOpenGranted = 0;
inline constexpr std::uint32_t kOpenHeld = 13;

inline void PutU32(std::uint8_t* at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint32_t GetU32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The errno value for a status on the wire: 0 stays 0, a status that is no errno value is EPROTO.
int StatusError(std::uint32_t status);

// "{8-4-4-4-12 hex digits}" in either letter case; normalised is the upper-case form.
bool NormaliseClassGuid(std::string_view text, std::string& normalised);
// [A-Za-z0-9._-]{1,32}
bool IsInstanceName(std::string_view name);
// "<instance>#<CLASS-GUID>" with the GUID in upper case; classGuid receives the GUID part.
bool ParseNodeName(std::string_view name, std::string_view& classGuid);

// The device directory: $HARRIK_USB_DIR, else $XDG_RUNTIME_DIR/harrik-usb, else
// /tmp/harrik-usb-<uid>. Created with mode 0700 when missing, then checked: it must be a real
// directory (not a link), owned by this user, and not writable by group or others (EACCES
// otherwise). dir receives a descriptor of the checked directory, through which every node is
// reached, so that the directory cannot be swapped after the check.
int OpenDeviceDirectory(std::string& path, CUniqueFd& dir);
// The same checks for a directory named by a device path, without creating it.
int OpenCheckedDirectory(const std::string& path, CUniqueFd& dir);

// A socket address that reaches name inside the directory dir. Full node paths can exceed the
// length of a socket address; the path through the descriptor never does.
void NodeAddress(int dir, std::string_view name, sockaddr_un& address, socklen_t& length);

} // namespace Platform::Linux::Node
