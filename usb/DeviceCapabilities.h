#pragma once

#include "usb/DriverInterface.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kelm::USB
{

// Which devices a stream or a port accepts. kAny in either number stands for every value, an empty
// serial number for every instrument.
struct CDeviceFilter
{
    static constexpr std::int32_t kAny = -2;

    std::vector<std::int32_t> productTypes;
    std::int32_t role = kAny;
    // As the device's serial number string descriptor holds it, one byte per character.
    std::string serialNumber{};
};

// What a device reported about itself when it took its slot. Texts hold one byte per character as
// the device sent them (Tarn::FromLatin1 reads them). Lives in the manager's slot; read on the GUI
// thread only.
struct CDeviceCapabilities
{
    explicit CDeviceCapabilities(std::uint8_t slotIndex) : slot(slotIndex) {}

    // Role of the processor behind the interface: 0 the instrument's main processor, 1 trace,
    // 2 DSP monitor, -1 unknown.
    std::int32_t role = -1;
    std::uint16_t interfaceNumber = 0;
    std::uint16_t value0 = 0; // kept, used by nothing
    std::uint16_t hardwareVersion = 0;
    std::uint16_t imageKind = 0; // 0 OS, 1 test, 4 update image running
    std::uint16_t buildKind = 0; // 0 release, 1 debug, 2 checked build
    std::string deviceInfo;
    std::uint16_t vendorId = 0;
    std::uint32_t productType = 0xFFFFFFFF;
    std::uint16_t osVersion = 0;
    std::uint16_t osBuild = 0;
    std::uint32_t maxFrameSize = 0;
    bool hasEventPipe = false;
    std::string interfaceName;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::uint8_t slot;
    bool legacyDriver = false;
    bool busy = false; // another application holds the device

    // True when the filter lists this product type (or kAny), names this role (or kAny) and this
    // serial number (or none).
    bool Matches(const CDeviceFilter& filter) const;
};

enum class CapsResult
{
    Supported,
    NotSupported,
    Busy,       // another application holds the device
    OpenFailed, // the device could not be opened for another reason
    UndefinedClass
};

// One row of the interface-class table: what a device of the class is taken to be until it says
// otherwise.
struct InterfaceClassDefaults
{
    InterfaceClass interfaceClass;
    std::string_view product;
    std::string_view interfaceName;
    std::uint32_t productType;
    bool hasEventPipe;
};

// The row of a class given as "{GUID}" (either letter case); nullopt for a class outside the
// table.
std::optional<InterfaceClassDefaults> FindInterfaceClass(std::string_view classGuid);

// What the capability query asks of an open device: an I/O control with its input, answered into
// output. Same contract as Platform::CDeviceHandle::IoControl: an errno value or 0, and never more
// than output.size() bytes, their number in returned.
class IControlChannel
{
public:
    virtual ~IControlChannel() = default;
    virtual int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, std::size_t& returned) = 0;
};

// Asks an open device of the given class for its driver name, descriptors, strings and vendor
// requests, and stores what it answers (or the defaults of its class) in record. Answers Supported
// when the driver is a legacy one or every request succeeded, NotSupported otherwise. Whatever the
// device answers, no more than the buffers hold is read: a driver name is cut at 254 bytes, and
// texts end at the byte count.
CapsResult DescribeDevice(IControlChannel& device, const InterfaceClassDefaults& defaults,
                          CDeviceCapabilities& record);

} // namespace Kelm::USB
