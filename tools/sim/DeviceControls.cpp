/*
 * Answers the driver's I/O controls purely from the options and state passed in, keeping nothing
 * between calls. AnswerControl settles the fixed questions itself and hands control transfers to
 * ControlTransfer, which splits the setup packet and asks Descriptor, VendorAnswer or
 * InterfaceAnswer, depending on the request type. These return nullopt for what they do not know,
 * and ControlTransfer turns that into EPIPE. An answer can be cut three times, in this order: by a
 * configured short answer, by the length in the setup packet, and by the caller's maxOutput.
 */
#include "tools/sim/DeviceControls.h"

#include "usb/DriverInterface.h"

#include <algorithm>
#include <cerrno>

namespace Sim
{
namespace
{

using namespace Kelm::USB;
namespace Request = Kelm::USB::VendorRequest;

// A USB setup packet has this fixed size: type, request, then value, index and length of two bytes
// each.
constexpr std::size_t kSetupSize = 8;

using Bytes = std::vector<std::uint8_t>;

// Appends the low `bytes` bytes of value, lowest first, and drops the rest: 0x1234 with 2 bytes
// appends 34 12. bytes must not exceed 4, because shifting a 32-bit value by 32 or more is
// undefined.
void PutLE(Bytes& to, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes DeviceDescriptor(const Options& options)
{
    // Fields follow the order the USB standard lays down: USB 2.00 as 00 02, the vendor-specific
    // class FF, and 64-byte packets on endpoint 0. With the three 2-byte ids and the last four
    // bytes this makes 18 bytes; the final 1 is the number of configurations.
    Bytes d = {kDeviceDescriptorLength, kDeviceDescriptor, 0x00, 0x02, 0xFF, 0x00, 0x00, 64};
    PutLE(d, kMakerVendorId, 2);
    PutLE(d, options.productType, 2);
    PutLE(d, options.hardwareVersion, 2);
    d.insert(d.end(), {kManufacturerString, kProductString, kSerialString, 1});
    return d;
}

// The string's bytes, each one UTF-16 unit: Latin-1 text, as the host reads it back.
Bytes StringDescriptor(std::string_view text)
{
    // The length byte counts itself, the type byte and two bytes per character, so "Control" gives
    // 2 + 2 * 7 = 16.
    Bytes d = {static_cast<std::uint8_t>(2 + 2 * text.size()), kStringDescriptor};
    for (char c : text)
        d.insert(d.end(), {static_cast<std::uint8_t>(c), 0});
    return d;
}

// The high byte of value is the descriptor type and the low byte its index, so 0x0302 asks for
// string 2, the product name. Configuration descriptors are among those that get nullopt.
std::optional<Bytes> Descriptor(const Options& options, std::uint16_t value)
{
    const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(value);
    if (type == kDeviceDescriptor && index == 0)
        return DeviceDescriptor(options);
    if (type != kStringDescriptor)
        return std::nullopt;
    switch (index)
    {
    case 0:
        // String 0 is not text but the list of languages; with one language it is 4 bytes long,
        // the id low byte first.
        return Bytes{4, kStringDescriptor, kLanguageEnglishUS & 0xFF, kLanguageEnglishUS >> 8};
    case kManufacturerString:
        return StringDescriptor(kManufacturer);
    case kProductString:
        return StringDescriptor(options.product);
    case kSerialString:
        return StringDescriptor(options.serial);
    case kInterfaceStringIndex:
        return StringDescriptor(kInterfaceString);
    default:
        return std::nullopt;
    }
}

// Numbers go out low byte first in two bytes, except the maximum frame size, which takes four. The
// host has to read the same widths.
std::optional<Bytes> VendorAnswer(const Options& options, const DeviceState& state,
                                  std::uint8_t request)
{
    Bytes answer;
    switch (request)
    {
    case Request::kValue0:
        PutLE(answer, 0, 2);
        break;
    case Request::kHardwareVersion:
        PutLE(answer, options.hardwareVersion, 2);
        break;
    case Request::kImageKind:
        PutLE(answer, state.image, 2);
        break;
    case Request::kBuildKind:
        PutLE(answer, options.buildKind, 2);
        break;
    case Request::kOSVersion:
        PutLE(answer, state.os ? state.os->version : kNoOsVersion, 2);
        break;
    case Request::kOSBuild:
        PutLE(answer, state.os ? state.os->build : kNoOsVersion, 2);
        break;
    case Request::kMaxFrameSize:
        PutLE(answer, options.maxFrameSize, 4);
        break;
    default:
        return std::nullopt;
    }
    return answer;
}

// The role is a 2-byte number, but the device info is plain text with neither terminator nor
// length prefix, so its size is the only sign of where it ends.
std::optional<Bytes> InterfaceAnswer(const Options& options, const DeviceState& state,
                                     std::uint8_t request)
{
    Bytes answer;
    if (request == Request::kRole)
    {
        PutLE(answer, options.role, 2);
        return answer;
    }
    if (request == Request::kDeviceInfo)
    {
        const std::string info = options.product + " main processor, " +
                                 std::string(ImageKindName(state.image)) + " image, HW " +
                                 std::to_string(options.hardwareVersion);
        return Bytes(info.begin(), info.end());
    }
    return std::nullopt;
}

// Returns 0 or an errno value. output is written only on success, and note only when a short
// answer was configured and applied.
std::uint32_t ControlTransfer(const Options& options, const DeviceState& state,
                              std::span<const std::uint8_t> setup, Bytes& output, std::string& note)
{
    if (setup.size() != kSetupSize)
        return EINVAL;
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
    const std::uint16_t length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);

    std::optional<Bytes> answer;
    // Short answers are looked up by request number alone. This flag keeps a standard descriptor
    // request from being shortened because a vendor request has the same number.
    bool vendor = false;
    if (requestType == kRequestStandardIn && request == kGetDescriptor)
        answer = Descriptor(options, value);
    else if (requestType == kRequestVendorDevice)
    {
        answer = VendorAnswer(options, state, request);
        vendor = true;
    }
    else if (requestType == kRequestVendorInterface && index == kInterfaceNumber)
    {
        answer = InterfaceAnswer(options, state, request);
        vendor = true;
    }
    // Covers an unknown request type, an unknown request, and an interface request for another
    // interface. EPIPE is how Linux reports a stalled control request.
    if (!answer)
        return EPIPE;

    const auto shortened = options.shortAnswers.find(request);
    if (vendor && shortened != options.shortAnswers.end() && shortened->second < answer->size())
    {
        // The note is made before the resize, while the full size is still known. A configured
        // size of 0 gives an empty but successful answer; one at or above the real size changes
        // nothing.
        note = "short answer to vendor request " + std::to_string(request) + ": " +
               std::to_string(shortened->second) + " of " + std::to_string(answer->size()) +
               " bytes";
        answer->resize(shortened->second);
    }
    // The host's length is a limit, not a demand: a request for 8 bytes of the 18-byte device
    // descriptor succeeds with the first 8, and a longer one gets 18.
    if (answer->size() > length)
        answer->resize(length);
    output = std::move(*answer);
    return 0;
}

} // namespace

std::string_view ImageKindName(std::uint32_t kind)
{
    // Static, so the returned views stay valid. Kinds from 6 up read "Unknown" instead of indexing
    // past the table.
    static constexpr std::string_view kNames[] = {"OS",        "TP",     "Reserved1",
                                                  "Reserved2", "Update", "Boot"};
    return kind < std::size(kNames) ? kNames[kind] : "Unknown";
}

std::uint32_t AnswerControl(const Options& options, const DeviceState& state, std::uint32_t code,
                            std::span<const std::uint8_t> input, std::uint32_t maxOutput,
                            std::vector<std::uint8_t>& output, std::string& note)
{
    std::uint32_t status = 0;
    switch (code)
    {
    case IoControl::kDriverName:
    {
        // The name is sent without a terminating null; its length is the size of output.
        const std::string_view name = options.legacyDriver ? kLegacyDriverPrefix : kDriverName;
        output.assign(name.begin(), name.end());
        break;
    }
    case IoControl::kManufacturerIndex:
        output = {kManufacturerString};
        break;
    case IoControl::kProductIndex:
        output = {kProductString};
        break;
    case IoControl::kSerialNumberIndex:
        output = {kSerialString};
        break;
    case IoControl::kInterfaceIndex:
        output = {kInterfaceStringIndex};
        break;
    case IoControl::kInterfaceNumber:
        output = {kInterfaceNumber & 0xFF, kInterfaceNumber >> 8};
        break;
    case IoControl::kControlTransfer:
        status = ControlTransfer(options, state, input, output, note);
        break;
    default:
        status = EINVAL;
        break;
    }
    // output belongs to the caller and may still hold an earlier answer, which a failed control
    // must not appear to return.
    if (status != 0)
        output.clear();
    // Too small a limit cuts the answer without an error: the status stays 0.
    if (output.size() > maxOutput)
        output.resize(maxOutput);
    return status;
}

} // namespace Sim
