#pragma once

#include "tools/sim/SimFlash.h"
#include "tools/sim/SimOptions.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The instrument's USB face as the driver shows it to the host: the I/O controls that the
// capability query asks, and the descriptors and vendor requests behind the control transfer.
namespace Sim
{

inline constexpr std::uint32_t kIoDriverName = 0x222080;
inline constexpr std::uint32_t kIoManufacturerIndex = 0x2220C0;
inline constexpr std::uint32_t kIoProductIndex = 0x2220C4;
inline constexpr std::uint32_t kIoSerialIndex = 0x2220C8;
inline constexpr std::uint32_t kIoInterfaceIndex = 0x2220CC;
inline constexpr std::uint32_t kIoInterfaceNumber = 0x2220D0;
inline constexpr std::uint32_t kIoControlTransfer = 0x222100;

inline constexpr std::uint16_t kVendorId = 0x2E1A;
inline constexpr std::uint16_t kInterfaceNumber = 0;
inline constexpr const char* kDriverName = "HarrikUsb";
inline constexpr const char* kLegacyDriverName = "HARRKUSB";
inline constexpr const char* kManufacturer = "Harrikon";
inline constexpr const char* kProduct = "Cendra";
inline constexpr const char* kInterfaceString = "Control";

// String descriptor indices.
inline constexpr std::uint8_t kManufacturerString = 1;
inline constexpr std::uint8_t kProductString = 2;
inline constexpr std::uint8_t kSerialString = 3;
inline constexpr std::uint8_t kInterfaceStringIndex = 4;

// Vendor requests: device requests (bmRequestType 0xC0) and interface requests (0xC1).
inline constexpr std::uint8_t kRequestValue0 = 0;
inline constexpr std::uint8_t kRequestHardwareVersion = 1;
inline constexpr std::uint8_t kRequestImageKind = 2;
inline constexpr std::uint8_t kRequestBuildKind = 3;
inline constexpr std::uint8_t kRequestOsVersion = 4;
inline constexpr std::uint8_t kRequestOsBuild = 5;
inline constexpr std::uint8_t kRequestDeviceInfo = 6;
inline constexpr std::uint8_t kRequestMaxFrameSize = 8;
inline constexpr std::uint8_t kRequestRole = 9;

// Vendor requests 4 and 5 while the flash holds no valid OS image.
inline constexpr std::uint16_t kNoOsVersion = 0xFFFF;

// The display names of the image kinds 0 to 5.
std::string_view ImageKindName(std::uint32_t kind);

// What the answers are made from at the moment of the question.
struct DeviceState
{
    std::uint32_t image = 0;
    std::optional<OsVersion> os;
};

// Answers one I/O control as the device does: the status (0, EINVAL for an unknown code, EPIPE
// for a control request the device does not know) and the output, of at most maxOutput bytes.
// note describes a fault that shaped the answer, and is empty otherwise.
std::uint32_t AnswerControl(const Options& options, const DeviceState& state, std::uint32_t code,
                            std::span<const std::uint8_t> input, std::uint32_t maxOutput,
                            std::vector<std::uint8_t>& output, std::string& note);

} // namespace Sim
