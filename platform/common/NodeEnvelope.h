#pragma once

#include "platform/DeviceHandle.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The datagrams of device nodes and their naming rules, whatever carries them: a SOCK_SEQPACKET
// socket on Linux, a message-mode named pipe on Windows. One datagram is one message of the
// transport; one bulk transfer is one datagram. Shared by the host side (a device handle) and the
// device side (the device-node server) of both platforms.
namespace Platform::Envelope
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

// The error for a status on the wire: 0 stays 0, a status that is no errno value is EPROTO.
int StatusError(std::uint32_t status);

// "{8-4-4-4-12 hex digits}" in either letter case; normalised is the upper-case form.
bool NormaliseClassGuid(std::string_view text, std::string& normalised);
// [A-Za-z0-9._-]{1,32}
bool IsInstanceName(std::string_view name);
// "<instance>#<CLASS-GUID>" with the GUID in upper case; classGuid receives the GUID part.
bool ParseNodeName(std::string_view name, std::string_view& classGuid);

// The host's datagrams, as the device reads them.
struct FromHost
{
    std::uint8_t type = 0; // kControl or kBulkOut
    std::uint32_t tag = 0;
    std::uint32_t code = 0;             // C: the I/O control
    std::uint32_t maxOutput = 0;        // C: the most the answer may carry
    std::span<const std::uint8_t> data; // C: the input; W: the transfer
};
// False for a datagram of another type or of a wrong size.
bool ReadFromHost(std::span<const std::uint8_t> datagram, FromHost& read);

// The device's datagrams after H, as the host reads them.
struct FromDevice
{
    std::uint8_t type = 0;              // kControlAnswer, kBulkOutDone, kBulkIn or kEvent
    std::uint32_t tag = 0;              // c, w
    std::uint32_t status = 0;           // c, w
    std::uint32_t count = 0;            // w: the bytes written
    std::span<const std::uint8_t> data; // c: the output; R: the transfer; E: the record
};
// False for a datagram of another type or of a wrong size.
bool ReadFromDevice(std::span<const std::uint8_t> datagram, FromDevice& read);
// What the device's first datagram grants: 0, EACCES (held by another host), EPROTO for one that
// is no H, or the error of its status.
int HelloError(std::span<const std::uint8_t> datagram);

// Headers (and whole datagrams, for those without a body).
std::array<std::uint8_t, kHelloSize> Hello(std::uint32_t status);
std::array<std::uint8_t, kControlHeaderSize> ControlHeader(std::uint32_t tag, std::uint32_t code,
                                                           std::uint32_t maxOutput);
std::array<std::uint8_t, kControlAnswerHeaderSize> ControlAnswerHeader(std::uint32_t tag,
                                                                       std::uint32_t status);
std::array<std::uint8_t, kBulkOutHeaderSize> BulkOutHeader(std::uint32_t tag);
std::array<std::uint8_t, kBulkOutDoneSize> BulkOutDone(std::uint32_t tag, std::uint32_t status,
                                                       std::uint32_t count);

} // namespace Platform::Envelope
