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

inline constexpr std::uint16_t kInterfaceNumber = 0;
inline constexpr const char* kDriverName = "HarrikUsb";
inline constexpr const char* kManufacturer = "Harrikon";
inline constexpr const char* kInterfaceString = "Control";

// String descriptor indices.
inline constexpr std::uint8_t kManufacturerString = 1;
inline constexpr std::uint8_t kProductString = 2;
inline constexpr std::uint8_t kSerialString = 3;
inline constexpr std::uint8_t kInterfaceStringIndex = 4;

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
