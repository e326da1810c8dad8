#include "usb/DeviceCapabilities.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

namespace Kelm::USB
{

namespace
{

// The driver promises at most 254 bytes; a longer name is cut there.
constexpr std::size_t kDriverNameBuffer = 255;
constexpr std::size_t kDriverNameLimit = 254;
// String descriptors and the device-info answer: one byte of length caps them at 255.
constexpr std::size_t kTextBuffer = 255;

constexpr std::array<InterfaceClassDefaults, 4> kClassTable = {{
    {InterfaceClass::GenericControl, "Harrik Generic USB Driver", "Control", 3, true},
    {InterfaceClass::GenericTrace, "Harrik Generic Trace USB Driver", "Trace", 65535, true},
    {InterfaceClass::OmbrelControl, "Ombrel", "Control", 2, true},
    {InterfaceClass::QuessaControl, "Quessa", "Control", 1, false},
}};

// The sizes are compared first because the three-iterator std::equal takes b to be at least as
// long as a.
bool SameGuid(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y)
                      {
                          // toupper is undefined for negative values other than EOF, which a plain
                          // char above 0x7F could give, hence the casts.
                          return std::toupper(static_cast<unsigned char>(x)) ==
                                 std::toupper(static_cast<unsigned char>(y));
                      });
}

// Needs two readable bytes; DA C3 gives 0xC3DA.
std::uint16_t Little16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Asks the device, until one request times out: a device that has stopped answering would
// otherwise hold the caller for the time limit of every request left.
class CQuery
{
public:
    explicit CQuery(IControlChannel& device) : m_device(device) {}

    bool TimedOut() const { return m_timedOut; }

    int Call(std::uint32_t code, std::span<const std::uint8_t> input,
             std::span<std::uint8_t> output, std::size_t& returned)
    {
        // Returned is left as it was here, so callers set it to 0 beforehand.
        if (m_timedOut)
        {
            return ETIMEDOUT;
        }
        const int error = m_device.IoControl(code, input, output, returned);
        // Plain assignment cannot clear an earlier timeout, because the check above returns before
        // this line once the flag is set.
        m_timedOut = error == ETIMEDOUT;
        return error;
    }

    // A control transfer; answers the bytes received, or nullopt when it failed.
    std::optional<std::size_t> Control(const SetupPacket& setup, std::span<std::uint8_t> data)
    {
        const auto packet = setup.Bytes();
        std::size_t returned = 0;
        // The output is cut to wLength, so a string read with length 18 offers the device 18 of
        // the 255 buffer bytes.
        if (Call(IoControl::kControlTransfer, packet,
                 data.first(std::min<std::size_t>(data.size(), setup.length)), returned) != 0)
        {
            return std::nullopt;
        }
        return returned;
    }

    // A vendor request that counts only when all of its wLength came back.
    bool Vendor(std::uint8_t requestType, std::uint8_t request, std::uint16_t index,
                std::span<std::uint8_t> data)
    {
        const SetupPacket setup{requestType, request, 0, index,
                                static_cast<std::uint16_t>(data.size())};
        const auto received = Control(setup, data);
        // A short answer may already have changed data, so callers use it only after true.
        return received && *received == data.size();
    }

    bool Vendor16(std::uint8_t request, std::uint16_t& value)
    {
        std::array<std::uint8_t, 2> data{};
        if (!Vendor(kRequestVendorDevice, request, 0, data))
        {
            // On failure value is untouched, which lets the 0xFFFF set by DescribeDevice stand for
            // "not answered".
            return false;
        }
        value = Little16(data.data());
        return true;
    }

    // An I/O control that answers at least `needed` bytes into data.
    bool Ask(std::uint32_t code, std::span<std::uint8_t> data, std::size_t needed)
    {
        std::size_t returned = 0;
        return Call(code, {}, data, returned) == 0 && returned >= needed;
    }

    // The string whose descriptor index the I/O control names: its length first, then the
    // descriptor itself, whose UTF-16 units are taken by their low bytes.
    bool String(std::uint32_t indexCode, std::string& text)
    {
        std::array<std::uint8_t, 1> index{};
        if (!Ask(indexCode, index, 1))
        {
            return false;
        }
        // Descriptor type in the high byte, index in the low one: index 2 gives 0x0302.
        const std::uint16_t value = kStringDescriptor << 8 | index[0];
        std::array<std::uint8_t, 2> head{};
        const auto first = Control(
            SetupPacket{kRequestStandardIn, kGetDescriptor, value, kLanguageEnglishUS, 2}, head);
        // One byte is enough, since only the length in head[0] is used. A length of 0 makes the
        // second transfer return nothing, which fails below.
        if (!first || *first == 0)
        {
            return false;
        }
        std::array<std::uint8_t, kTextBuffer> buffer{};
        const auto count = Control(
            SetupPacket{kRequestStandardIn, kGetDescriptor, value, kLanguageEnglishUS, head[0]},
            buffer);
        if (!count || *count == 0)
        {
            return false;
        }
        // Cleared only once both transfers have succeeded, so a failed read keeps the caller's
        // default text.
        text.clear();
        // Starts behind the length and type bytes: 08 03 41 00 42 00 43 00 gives "ABC". An answer
        // of one or two bytes gives an empty string and still counts as success.
        for (std::size_t i = 2; i < *count; i += 2)
        {
            text.push_back(static_cast<char>(buffer[i]));
        }
        return true;
    }

private:
    IControlChannel& m_device;
    bool m_timedOut = false;
};

} // namespace

bool CDeviceCapabilities::Matches(const CDeviceFilter& filter) const
{
    const auto type = static_cast<std::int32_t>(productType);
    const bool typeMatches = std::any_of(
        filter.productTypes.begin(), filter.productTypes.end(),
        [type](std::int32_t wanted) { return wanted == CDeviceFilter::kAny || wanted == type; });
    return typeMatches && (filter.role == CDeviceFilter::kAny || filter.role == role) &&
           (filter.serialNumber.empty() || filter.serialNumber == serialNumber);
}

std::optional<InterfaceClassDefaults> FindInterfaceClass(std::string_view classGuid)
{
    for (const InterfaceClassDefaults& row : kClassTable)
    {
        if (SameGuid(ClassGuid(row.interfaceClass), classGuid))
        {
            // The copy's string views point at literals, so they stay valid for the caller.
            return row;
        }
    }
    return std::nullopt;
}

CapsResult DescribeDevice(IControlChannel& device, const InterfaceClassDefaults& defaults,
                          CDeviceCapabilities& record)
{
    // Filled here and stored at the end, so that the record sees either all of it or nothing.
    CDeviceCapabilities found(record.slot);
    // The assignment at the end replaces the whole record, so slot and busy, which the device is
    // not asked for, are carried over first.
    found.busy = record.busy;
    found.productType = defaults.productType;
    found.hasEventPipe = defaults.hasEventPipe;
    found.product = defaults.product;
    found.interfaceName = defaults.interfaceName;
    found.manufacturer = "Harrikon";
    found.serialNumber = "(unknown)";
    found.deviceInfo = "(unknown)";
    found.vendorId = kMakerVendorId;
    found.interfaceNumber = 0xFFFF;
    found.value0 = found.hardwareVersion = found.imageKind = found.buildKind = found.osVersion =
        found.osBuild = 0xFFFF;

    CQuery query(device);
    std::array<std::uint8_t, kDriverNameBuffer> name{};
    std::size_t nameLength = 0;
    const int nameError = query.Call(IoControl::kDriverName, {}, name, nameLength);
    // A device that does not answer in time is not a legacy driver: it has stopped answering.
    found.legacyDriver =
        (nameError != 0 && !query.TimedOut()) ||
        (nameError == 0 && std::string_view(reinterpret_cast<const char*>(name.data()),
                                            std::min(nameLength, kDriverNameLimit))
                               .starts_with(kLegacyDriverPrefix));
    bool complete = true;
    if (!found.legacyDriver)
    {
        std::array<std::uint8_t, kDeviceDescriptorLength> descriptor{};
        const auto received =
            query.Control(SetupPacket{kRequestStandardIn, kGetDescriptor, kDeviceDescriptor << 8, 0,
                                      kDeviceDescriptorLength},
                          descriptor);
        // idVendor and idProduct end at byte 12; a shorter answer cannot hold them.
        if (received && *received >= 12)
        {
            found.vendorId = Little16(&descriptor[8]);
            found.productType = Little16(&descriptor[10]);
        }
        else
        {
            found.vendorId = 0;
            complete = false;
        }

        // &= evaluates its right side even when complete is already false, so one refused request
        // does not keep the later ones from being asked; && would stop there.
        complete &= query.String(IoControl::kManufacturerIndex, found.manufacturer);
        complete &= query.String(IoControl::kProductIndex, found.product);
        complete &= query.String(IoControl::kInterfaceIndex, found.interfaceName);
        std::array<std::uint8_t, 2> number{};
        if (query.Ask(IoControl::kInterfaceNumber, number, 2))
        {
            found.interfaceNumber = Little16(number.data());
        }
        else
        {
            complete = false;
        }

        std::array<std::uint8_t, 2> role{};
        // An interface request carries the interface number as its index, so that number has to be
        // read before this.
        if (query.Vendor(kRequestVendorInterface, VendorRequest::kRole, found.interfaceNumber,
                         role))
        {
            // The answer is widened from 16 unsigned bits, so a role of -1 can only mean that none
            // was read.
            found.role = Little16(role.data());
        }
        else
        {
            complete = false;
        }
        std::array<std::uint8_t, 4> frame{};
        if (query.Vendor(kRequestVendorDevice, VendorRequest::kMaxFrameSize, 0, frame))
        {
            // The top byte is made unsigned before its shift, as 0x80 or more would reach the sign
            // bit of an int. 00 00 01 00 gives 65536.
            found.maxFrameSize =
                static_cast<std::uint32_t>(frame[0] | frame[1] << 8 | frame[2] << 16) |
                static_cast<std::uint32_t>(frame[3]) << 24;
        }
        else
        {
            complete = false;
        }
        complete &= query.String(IoControl::kSerialNumberIndex, found.serialNumber);
        complete &= query.Vendor16(VendorRequest::kOSVersion, found.osVersion);
        complete &= query.Vendor16(VendorRequest::kOSBuild, found.osBuild);
        complete &= query.Vendor16(VendorRequest::kImageKind, found.imageKind);
        complete &= query.Vendor16(VendorRequest::kBuildKind, found.buildKind);
        complete &= query.Vendor16(VendorRequest::kHardwareVersion, found.hardwareVersion);
        complete &= query.Vendor16(VendorRequest::kValue0, found.value0);

        // The device tells as much as it has: any byte count is an answer.
        std::array<std::uint8_t, kTextBuffer> info{};
        const auto infoLength =
            query.Control(SetupPacket{kRequestVendorInterface, VendorRequest::kDeviceInfo, 0,
                                      found.interfaceNumber, kTextBuffer},
                          info);
        if (infoLength)
        {
            // Copied by count, so the answer needs no terminator and may contain zero bytes.
            found.deviceInfo.assign(reinterpret_cast<const char*>(info.data()), *infoLength);
        }
        else
        {
            complete = false;
        }
    }
    // Runs after the descriptor may have replaced the product type, and for legacy drivers too: a
    // legacy GenericControl device has type 3 and loses the true of its class row. Other types
    // keep the class's value.
    if (found.productType == 3 || found.productType == 4 || found.productType == 5)
    {
        found.hasEventPipe = false;
    }
    // Stored whatever the result, so after NotSupported the record still holds the answers that
    // did arrive.
    record = found;
    // When the driver name itself times out, legacyDriver stays false and each later request is
    // refused in Call; the record then holds the class defaults with vendorId 0.
    if (query.TimedOut())
    {
        return CapsResult::NotSupported;
    }
    return found.legacyDriver || complete ? CapsResult::Supported : CapsResult::NotSupported;
}

} // namespace Kelm::USB
