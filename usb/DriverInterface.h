#pragma once

#include "platform/DeviceHandle.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// What the program hands to the maker's USB driver and what it takes from the driver's answers.
namespace Kelm::USB
{

// Device interface classes, in the order in which they are enumerated.
enum class InterfaceClass
{
    GenericControl,
    GenericTrace,
    OmbrelControl,
    QuessaControl
};

inline constexpr std::array<std::string_view, 4> kInterfaceClassGuids = {
    "{CB3ED981-6125-4047-BC2A-292E370CC89A}",
    "{5A4DCD0E-A5FA-4778-BF05-A02574BF7341}",
    "{6CDCE742-8951-4892-8234-6EF16A70DD04}",
    "{00873FDF-61A8-11D1-AA5E-00C04FB1728B}",
};

inline constexpr std::string_view ClassGuid(InterfaceClass which)
{
    return kInterfaceClassGuids[static_cast<std::size_t>(which)];
}

// One bulk IN transfer at most; also the size of a slot's read buffer.
inline constexpr std::size_t kTransferBufferSize = Platform::CDeviceHandle::kMaxTransfer;
// One bulk OUT transfer at most: a 65,536-byte block in its frame.
inline constexpr std::size_t kMaxWriteSize = Platform::CDeviceHandle::kMaxWriteTransfer;
inline constexpr std::size_t kEventRecordSize = Platform::DriverControl::kEventRecordSize;

// The driver's I/O controls.
namespace IoControl = Platform::DriverControl;

inline constexpr std::uint8_t kRequestStandardIn = 0x80;
inline constexpr std::uint8_t kRequestVendorDevice = 0xC0;
inline constexpr std::uint8_t kRequestVendorInterface = 0xC1;
inline constexpr std::uint8_t kGetDescriptor = 6;
inline constexpr std::uint8_t kDeviceDescriptor = 1;
inline constexpr std::uint8_t kStringDescriptor = 3;
inline constexpr std::uint16_t kLanguageEnglishUS = 0x0409;
inline constexpr std::uint16_t kDeviceDescriptorLength = 18;

// The vendor requests of the instrument (bRequest).
namespace VendorRequest
{
inline constexpr std::uint8_t kValue0 = 0;
inline constexpr std::uint8_t kHardwareVersion = 1;
inline constexpr std::uint8_t kImageKind = 2;
inline constexpr std::uint8_t kBuildKind = 3;
inline constexpr std::uint8_t kOSVersion = 4;
inline constexpr std::uint8_t kOSBuild = 5;
inline constexpr std::uint8_t kDeviceInfo = 6; // interface request
inline constexpr std::uint8_t kMaxFrameSize = 8;
inline constexpr std::uint8_t kRole = 9; // interface request
} // namespace VendorRequest

// The 8 bytes that precede a control transfer, little-endian on the wire.
struct SetupPacket
{
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    std::array<std::uint8_t, 8> Bytes() const
    {
        return {requestType,
                request,
                static_cast<std::uint8_t>(value),
                static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(index),
                static_cast<std::uint8_t>(index >> 8),
                static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(length >> 8)};
    }
};

// Drivers whose name begins with this are answered from defaults, without control transfers.
inline constexpr std::string_view kLegacyDriverPrefix = "HARRKUSB";

// The maker's USB vendor ID. Only a legacy driver's record carries it (the device descriptor
// gives everyone else's), and nothing decides anything by it; the value lies outside the range
// handed out so far, so that it cannot be mistaken for another maker's.
inline constexpr std::uint16_t kMakerVendorId = 0xC3DA;

} // namespace Kelm::USB
