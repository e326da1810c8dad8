#include "usb/DeviceCapabilities.h"
#include "usb/DeviceDriverList.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>

namespace
{

using namespace Kelm::USB;
using Bytes = std::vector<std::uint8_t>;

// A device in memory: answers the query's I/O controls from a healthy instrument's values, with
// per-request overrides, and records every setup packet.
class CFakeDevice : public IControlChannel
{
public:
    // One prepared reply. A non-zero error is returned as it stands and the bytes are then
    // ignored.
    struct Answer
    {
        int error = 0;
        Bytes bytes;
    };

    // Without a value the control fails with EINVAL, as a code the fake does not know would.
    std::optional<Answer> driverName = Answer{0, Bytes{'c', 'e', 'n', 'd', 'r', 'a'}};
    Bytes deviceDescriptor = Descriptor(0x1F2E, 46);
    int descriptorError = 0;
    // Keyed by string descriptor index. The index controls below hand out these keys, so the
    // answer 2 for the product leads to "Cendra".
    std::map<std::uint8_t, std::string> strings = {
        {1, "Harrik"}, {2, "Cendra"}, {3, "SN0001"}, {4, "Control Interface"}};
    // A string index is one byte; the interface number is two with the low byte first, so {2, 0}
    // is 2.
    std::map<std::uint32_t, Answer> controls = {{IoControl::kManufacturerIndex, {0, {1}}},
                                                {IoControl::kProductIndex, {0, {2}}},
                                                {IoControl::kSerialNumberIndex, {0, {3}}},
                                                {IoControl::kInterfaceIndex, {0, {4}}},
                                                {IoControl::kInterfaceNumber, {0, {2, 0}}}};
    // Looked up by request number alone. Type, value and index are not examined here, so a wrong
    // one shows only in setups. Numbers have the low byte first: {0x62, 0x01} is 0x0162 and {0x00,
    // 0xC0, 0x00, 0x00} is 0xC000.
    std::map<std::uint8_t, Answer> vendor = {
        {VendorRequest::kValue0, {0, {7, 0}}},
        {VendorRequest::kHardwareVersion, {0, {3, 0}}},
        {VendorRequest::kImageKind, {0, {4, 0}}},
        {VendorRequest::kBuildKind, {0, {1, 0}}},
        {VendorRequest::kOSVersion, {0, {0x62, 0x01}}},
        {VendorRequest::kOSBuild, {0, {12, 0}}},
        {VendorRequest::kDeviceInfo, {0, Bytes{'i', 'n', 'f', 'o'}}},
        {VendorRequest::kMaxFrameSize, {0, {0x00, 0xC0, 0x00, 0x00}}},
        {VendorRequest::kRole, {0, {0, 0}}}};
    // Replaces the answer to a string descriptor's first (length) request.
    std::optional<Answer> stringLength;

    // Holds the control transfers only, in order of arrival, whereas ioControls also counts the
    // driver name, index and interface number controls.
    std::vector<SetupPacket> setups;
    int ioControls = 0;

    // Builds an 18-byte device descriptor with its length, its type and the two ids; the rest
    // stays zero. The ids lie at offsets 8 and 10 with the low byte first, so 0x1F2E is stored as
    // 0x2E, 0x1F.
    static Bytes Descriptor(std::uint16_t vendorId, std::uint16_t productId)
    {
        Bytes d(18, 0);
        d[0] = 18;
        d[1] = 1;
        d[8] = static_cast<std::uint8_t>(vendorId);
        d[9] = static_cast<std::uint8_t>(vendorId >> 8);
        d[10] = static_cast<std::uint8_t>(productId);
        d[11] = static_cast<std::uint8_t>(productId >> 8);
        return d;
    }

    int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned) override
    {
        // Counted before anything can fail, so a request that times out is included.
        ++ioControls;
        returned = 0;
        std::optional<Answer> answer;
        if (code == IoControl::kDriverName)
        {
            answer = driverName;
        }
        else if (code == IoControl::kControlTransfer && input.size() == 8)
        {
            // Reached only with the 8 bytes of a setup packet; a transfer with another input size
            // ends in EINVAL, since controls has no entry for this code.
            answer = Transfer(input);
        }
        else if (const auto found = controls.find(code); found != controls.end())
        {
            answer = found->second;
        }
        if (!answer)
        {
            return EINVAL;
        }
        if (answer->error)
        {
            return answer->error;
        }
        // A long answer is cut to the caller's buffer, and a short one still returns 0, so the
        // caller has to judge by returned. A 300-byte device info read into 255 bytes gives 255;
        // an empty one gives 0 and success.
        returned = std::min(answer->bytes.size(), output.size());
        std::copy_n(answer->bytes.begin(), returned, output.begin());
        return 0;
    }

private:
    std::optional<Answer> Transfer(std::span<const std::uint8_t> in)
    {
        // The 16-bit fields arrive with the low byte first: 0x09 and 0x04 in bytes 4 and 5 make
        // the index 0x0409.
        const SetupPacket setup{in[0], in[1], static_cast<std::uint16_t>(in[2] | in[3] << 8),
                                static_cast<std::uint16_t>(in[4] | in[5] << 8),
                                static_cast<std::uint16_t>(in[6] | in[7] << 8)};
        setups.push_back(setup);
        if (setup.requestType == kRequestStandardIn && setup.request == kGetDescriptor)
        {
            // The high byte of value is the descriptor type and the low byte the index, so 0x0301
            // asks for string 1. Any type other than the device descriptor is answered as a
            // string.
            if (setup.value >> 8 == kDeviceDescriptor)
            {
                return Answer{descriptorError, deviceDescriptor};
            }
            const auto text = strings.find(static_cast<std::uint8_t>(setup.value));
            if (text == strings.end())
            {
                // EPIPE is how Linux reports a stalled control request.
                return Answer{EPIPE, {}};
            }
            // A length byte, a type byte and two bytes for each character: "Harrik" gives 2 + 2 *
            // 6 = 14. The length must fit into one byte, so a test string may have at most 126
            // characters.
            Bytes d{static_cast<std::uint8_t>(2 + 2 * text->second.size()), kStringDescriptor};
            for (char c : text->second)
            {
                d.push_back(static_cast<std::uint8_t>(c));
                d.push_back(0x04); // a high byte that must not show in the text
            }
            // A length of 2 marks the first of the two requests for a string, which fetches only
            // the header to learn the full length. The override applies to every string, whatever
            // its index.
            if (setup.length == 2 && stringLength)
            {
                return stringLength;
            }
            return Answer{0, d};
        }
        if (const auto found = vendor.find(setup.request); found != vendor.end())
        {
            return found->second;
        }
        return Answer{EPIPE, {}};
    }
};

// The enumerator serves as an index into kInterfaceClassGuids, so the two must keep the same
// order. The result is dereferenced without a check, so each class used here must be found in the
// table.
InterfaceClassDefaults Class(InterfaceClass which)
{
    return *FindInterfaceClass(kInterfaceClassGuids[static_cast<std::size_t>(which)]);
}

// --- A healthy device and the fields it fills -----------------------------------------------

TEST(DescribeDevice, HealthyDeviceFillsEveryField)
{
    CFakeDevice device;
    CDeviceCapabilities record(4);
    ASSERT_EQ(CapsResult::Supported,
              DescribeDevice(device, Class(InterfaceClass::GenericControl), record));
    EXPECT_EQ(0, record.role);
    EXPECT_EQ(2, record.interfaceNumber);
    EXPECT_EQ(7, record.value0);
    EXPECT_EQ(3, record.hardwareVersion);
    EXPECT_EQ(4, record.imageKind);
    EXPECT_EQ(1, record.buildKind);
    EXPECT_EQ("info", record.deviceInfo);
    EXPECT_EQ(0x1F2E, record.vendorId);
    // The product type is the product id of the device descriptor.
    EXPECT_EQ(46u, record.productType);
    EXPECT_EQ(0x162, record.osVersion);
    EXPECT_EQ(12, record.osBuild);
    EXPECT_EQ(0xC000u, record.maxFrameSize);
    // No request asks for this. It goes with the product type: a later case that swaps in a
    // descriptor of type 4 turns it false.
    EXPECT_TRUE(record.hasEventPipe);
    EXPECT_EQ("Control Interface", record.interfaceName);
    EXPECT_EQ("Harrik", record.manufacturer);
    EXPECT_EQ("Cendra", record.product);
    EXPECT_EQ("SN0001", record.serialNumber);
    // The slot comes from the record's constructor and not from the device.
    EXPECT_EQ(4, record.slot);
    EXPECT_FALSE(record.legacyDriver);
}

TEST(DescribeDevice, RequestsCarryTheirSetupPacketsInOrder)
{
    CFakeDevice device;
    CDeviceCapabilities record(0);
    DescribeDevice(device, Class(InterfaceClass::GenericControl), record);
    struct Expected
    {
        std::uint8_t type, request;
        std::uint16_t value, index, length;
    };
    // After the three strings (two requests each): role, frame size, serial, six values, info.
    const std::vector<Expected> expected = {{0x80, 6, 0x0100, 0, 18},
                                            {0x80, 6, 0x0301, 0x0409, 2},
                                            {0x80, 6, 0x0301, 0x0409, 14},
                                            {0x80, 6, 0x0302, 0x0409, 2},
                                            {0x80, 6, 0x0302, 0x0409, 14},
                                            {0x80, 6, 0x0304, 0x0409, 2},
                                            {0x80, 6, 0x0304, 0x0409, 36},
                                            {0xC1, 9, 0, 2, 2},
                                            {0xC0, 8, 0, 0, 4},
                                            {0x80, 6, 0x0303, 0x0409, 2},
                                            {0x80, 6, 0x0303, 0x0409, 14},
                                            {0xC0, 4, 0, 0, 2},
                                            {0xC0, 5, 0, 0, 2},
                                            {0xC0, 2, 0, 0, 2},
                                            {0xC0, 3, 0, 0, 2},
                                            {0xC0, 1, 0, 0, 2},
                                            {0xC0, 0, 0, 0, 2},
                                            {0xC1, 6, 0, 2, 255}};
    // An ASSERT, because the loop below indexes setups up to the size of expected.
    ASSERT_EQ(expected.size(), device.setups.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        const SetupPacket& s = device.setups[i];
        EXPECT_EQ(expected[i].type, s.requestType);
        EXPECT_EQ(expected[i].request, s.request);
        EXPECT_EQ(expected[i].value, s.value);
        // String requests carry the language id 0x0409 here, the two 0xC1 requests the interface
        // number 2, and the rest 0.
        EXPECT_EQ(expected[i].index, s.index);
        // Strings are asked for in pairs, 2 bytes and then the length learned from them: "Control
        // Interface" has 17 characters, hence 2 + 2 * 17 = 36.
        EXPECT_EQ(expected[i].length, s.length);
    }
}

// --- Faults: what is kept and what the verdict is -------------------------------------------

struct FaultCase
{
    const char* name;
    // Changes one thing on a fresh, healthy device before the query; check then looks at the
    // finished record.
    std::function<void(CFakeDevice&)> fault;
    CapsResult result;
    std::function<void(const CDeviceCapabilities&)> check;
};

TEST(DescribeDevice, FaultsLeaveDefaultsWhereTheyStrikeAndKeepTheRest)
{
    // NotSupported is a verdict and not an abort: the query goes on after these faults and the
    // other fields are filled. For the device info, failing and being empty differ. A stalled
    // request leaves "(unknown)" and NotSupported, while an answer of no bytes is a value and
    // gives "" and Supported. The 300-byte answer is cut to the 255 bytes asked for and also
    // counts as success.
    const std::vector<FaultCase> cases = {
        {"request 4 answers one byte",
         [](CFakeDevice& d) { d.vendor[VendorRequest::kOSVersion].bytes = {0x62}; },
         CapsResult::NotSupported,
         [](const CDeviceCapabilities& r)
         {
             // One byte out of two is not taken as a value, so the default stays instead of 0x62.
             EXPECT_EQ(0xFFFF, r.osVersion);
             EXPECT_EQ(12, r.osBuild);
             EXPECT_EQ(3, r.hardwareVersion);
             EXPECT_EQ(46u, r.productType);
             EXPECT_EQ(0xC000u, r.maxFrameSize);
         }},
        {"frame size answers three bytes",
         [](CFakeDevice& d) { d.vendor[VendorRequest::kMaxFrameSize].bytes.pop_back(); },
         CapsResult::NotSupported,
         [](const CDeviceCapabilities& r) { EXPECT_EQ(0u, r.maxFrameSize); }},
        {"role request stalls",
         [](CFakeDevice& d) { d.vendor[VendorRequest::kRole].error = EPIPE; },
         CapsResult::NotSupported, [](const CDeviceCapabilities& r) { EXPECT_EQ(-1, r.role); }},
        {"device descriptor fails", [](CFakeDevice& d) { d.deviceDescriptor = Bytes(11, 0); },
         CapsResult::NotSupported,
         [](const CDeviceCapabilities& r)
         {
             EXPECT_EQ(0, r.vendorId);
             // Eleven bytes end before offset 11, the high byte of the product id, so the product
             // type falls back to 3, the default of the GenericControl class. The event pipe
             // follows that fallback.
             EXPECT_EQ(3u, r.productType);
             EXPECT_FALSE(r.hasEventPipe);
             EXPECT_EQ(12, r.osBuild);
         }},
        {"string length 0",
         [](CFakeDevice& d) {
             d.stringLength = CFakeDevice::Answer{0, {0}};
         },
         CapsResult::NotSupported,
         [](const CDeviceCapabilities& r)
         {
             // A zero length byte stops each string after its first request, and all four keep
             // their defaults. Manufacturer, product and interface name have defaults of their
             // own; the serial number has only "(unknown)".
             EXPECT_EQ("Harrikon", r.manufacturer);
             EXPECT_EQ("Harrik Generic USB Driver", r.product);
             EXPECT_EQ("Control", r.interfaceName);
             EXPECT_EQ("(unknown)", r.serialNumber);
         }},
        {"string index fails",
         [](CFakeDevice& d) { d.controls[IoControl::kProductIndex].error = EIO; },
         CapsResult::NotSupported,
         [](const CDeviceCapabilities& r)
         {
             // A failed index costs only its own string; the manufacturer is still read.
             EXPECT_EQ("Harrik Generic USB Driver", r.product);
             EXPECT_EQ("Harrik", r.manufacturer);
         }},
        {"interface number fails",
         [](CFakeDevice& d) { d.controls[IoControl::kInterfaceNumber].bytes = {2}; },
         CapsResult::NotSupported,
         [](const CDeviceCapabilities& r) { EXPECT_EQ(0xFFFF, r.interfaceNumber); }},
        {"device info fails",
         [](CFakeDevice& d) { d.vendor[VendorRequest::kDeviceInfo].error = EPIPE; },
         CapsResult::NotSupported,
         [](const CDeviceCapabilities& r) { EXPECT_EQ("(unknown)", r.deviceInfo); }},
        {"device info empty",
         [](CFakeDevice& d) { d.vendor[VendorRequest::kDeviceInfo].bytes.clear(); },
         CapsResult::Supported, [](const CDeviceCapabilities& r) { EXPECT_EQ("", r.deviceInfo); }},
        {"device info of 255 bytes",
         [](CFakeDevice& d) { d.vendor[VendorRequest::kDeviceInfo].bytes = Bytes(300, 'x'); },
         CapsResult::Supported,
         [](const CDeviceCapabilities& r) { EXPECT_EQ(std::string(255, 'x'), r.deviceInfo); }},
        {"product type 4 has no event pipe",
         [](CFakeDevice& d) { d.deviceDescriptor = CFakeDevice::Descriptor(1, 4); },
         CapsResult::Supported,
         [](const CDeviceCapabilities& r)
         {
             EXPECT_EQ(4u, r.productType);
             EXPECT_FALSE(r.hasEventPipe);
         }},
    };
    for (const FaultCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new device and record for each row, because a fault changes the fake's tables for
        // good.
        CFakeDevice device;
        c.fault(device);
        CDeviceCapabilities record(0);
        EXPECT_EQ(c.result, DescribeDevice(device, Class(InterfaceClass::GenericControl), record));
        c.check(record);
    }
}

// A device that stops answering costs one time limit, not one for each request left.
TEST(DescribeDevice, FirstTimedOutRequestEndsTheQueryAsNotSupported)
{
    struct Case
    {
        const char* name;
        std::function<void(CFakeDevice&)> fault;
        int ioControls; // every request up to and including the one that timed out
    };
    // A string costs three controls: its index and two transfers. The product index is therefore
    // number 6, after the driver name, the device descriptor and the manufacturer's three. The
    // role is number 13: driver name, descriptor, three strings with nine controls and the
    // interface number come before it. The frame size and the three controls of the serial number
    // follow, which makes the OS version number 18.
    const std::vector<Case> cases = {
        {"driver name",
         [](CFakeDevice& d) {
             d.driverName = CFakeDevice::Answer{ETIMEDOUT, {}};
         },
         1},
        {"device descriptor", [](CFakeDevice& d) { d.descriptorError = ETIMEDOUT; }, 2},
        {"product string index",
         [](CFakeDevice& d) { d.controls[IoControl::kProductIndex].error = ETIMEDOUT; }, 6},
        {"role", [](CFakeDevice& d) { d.vendor[VendorRequest::kRole].error = ETIMEDOUT; }, 13},
        {"OS version",
         [](CFakeDevice& d) { d.vendor[VendorRequest::kOSVersion].error = ETIMEDOUT; }, 18},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFakeDevice device;
        c.fault(device);
        CDeviceCapabilities record(0);
        EXPECT_EQ(CapsResult::NotSupported,
                  DescribeDevice(device, Class(InterfaceClass::GenericControl), record));
        // A timed-out driver name must not pass for an unavailable one: with EIO the same request
        // makes the device a legacy one, which is reported as Supported.
        EXPECT_FALSE(record.legacyDriver);
        EXPECT_EQ(c.ioControls, device.ioControls);
    }
}

TEST(DescribeDevice, InterfaceRequestsUseTheFallbackNumberWhenItIsUnknown)
{
    CFakeDevice device;
    device.controls[IoControl::kInterfaceNumber].error = EIO;
    CDeviceCapabilities record(0);
    DescribeDevice(device, Class(InterfaceClass::GenericControl), record);
    for (const SetupPacket& s : device.setups)
    {
        if (s.requestType == kRequestVendorInterface)
        {
            // The default of the number that could not be read goes into the index unchanged. The
            // interface requests are still sent, not skipped.
            EXPECT_EQ(0xFFFF, s.index);
        }
    }
}

// --- Driver names ---------------------------------------------------------------------------

TEST(DescribeDevice, LegacyDriverIsSupportedFromDefaultsWithoutControlTransfers)
{
    struct Case
    {
        const char* name;
        std::optional<CFakeDevice::Answer> driverName;
        InterfaceClass interfaceClass;
        const char* product;
        std::uint32_t productType;
        bool eventPipe;
    };
    // The first eight characters make the name a legacy one; the 400 after them show that its
    // length does not undo this.
    const std::string longLegacy = "HARRKUSB" + std::string(400, 'z');
    // Product, product type and event pipe must come from the defaults of the interface class, so
    // each row uses a different class. A name that cannot be read, through an error or for want of
    // an answer, counts as legacy too.
    const std::vector<Case> cases = {
        {"legacy name", CFakeDevice::Answer{0, Bytes{'H', 'A', 'R', 'R', 'K', 'U', 'S', 'B', '1'}},
         InterfaceClass::GenericControl, "Harrik Generic USB Driver", 3, false},
        {"name too long", CFakeDevice::Answer{0, Bytes(longLegacy.begin(), longLegacy.end())},
         InterfaceClass::GenericTrace, "Harrik Generic Trace USB Driver", 65535, true},
        {"name unavailable", CFakeDevice::Answer{EIO, {}}, InterfaceClass::OmbrelControl, "Ombrel",
         2, true},
        {"no answer at all", std::nullopt, InterfaceClass::QuessaControl, "Quessa", 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFakeDevice device;
        device.driverName = c.driverName;
        CDeviceCapabilities record(2);
        EXPECT_EQ(CapsResult::Supported, DescribeDevice(device, Class(c.interfaceClass), record));
        // The driver name is the only control issued; a legacy driver is asked nothing more.
        EXPECT_EQ(1, device.ioControls);
        EXPECT_TRUE(record.legacyDriver);
        EXPECT_EQ(c.product, record.product);
        EXPECT_EQ(c.productType, record.productType);
        EXPECT_EQ(c.eventPipe, record.hasEventPipe);
        EXPECT_EQ("Harrikon", record.manufacturer);
        EXPECT_EQ("(unknown)", record.serialNumber);
        EXPECT_EQ("(unknown)", record.deviceInfo);
        // A legacy record takes the vendor id from a constant, whereas a descriptor that fails on
        // another driver leaves it at 0.
        EXPECT_EQ(kMakerVendorId, record.vendorId);
        EXPECT_EQ(-1, record.role);
        EXPECT_EQ(0u, record.maxFrameSize);
        EXPECT_EQ(0xFFFF, record.osVersion);
        EXPECT_EQ(0xFFFF, record.interfaceNumber);
    }
}

TEST(DescribeDevice, OtherNamesAreNotLegacyHoweverLong)
{
    // The mark must stand at the very start in exact letter case: lower case, a leading space and
    // a missing last letter each break it. The 300 letters show that length alone does not make a
    // name legacy.
    for (const std::string& name : {std::string("harrkusb"), std::string(" HARRKUSB"),
                                    std::string("HARRKUS"), std::string(300, 'n')})
    {
        SCOPED_TRACE(name.substr(0, 12));
        CFakeDevice device;
        device.driverName = CFakeDevice::Answer{0, Bytes(name.begin(), name.end())};
        CDeviceCapabilities record(0);
        EXPECT_EQ(CapsResult::Supported,
                  DescribeDevice(device, Class(InterfaceClass::GenericControl), record));
        EXPECT_FALSE(record.legacyDriver);
        // 46 comes from the descriptor; the class default 3 would mean that the device had not
        // been asked.
        EXPECT_EQ(46u, record.productType);
    }
}

// --- Classes and filters --------------------------------------------------------------------

TEST(InterfaceClasses, AreFoundInEitherLetterCaseAndOnlyInTheTable)
{
    EXPECT_EQ(InterfaceClass::OmbrelControl,
              FindInterfaceClass("{6cdce742-8951-4892-8234-6ef16a70dd04}")->interfaceClass);
    EXPECT_EQ(InterfaceClass::QuessaControl,
              FindInterfaceClass("{00873FDF-61A8-11D1-AA5E-00C04FB1728B}")->interfaceClass);
    // The whole string has to agree: one different last digit or a missing closing brace is enough
    // for no match.
    EXPECT_FALSE(FindInterfaceClass("{00873FDF-61A8-11D1-AA5E-00C04FB1728C}"));
    EXPECT_FALSE(FindInterfaceClass("{00873FDF-61A8-11D1-AA5E-00C04FB1728B"));
    EXPECT_FALSE(FindInterfaceClass(""));
}

TEST(Matches, FiltersByProductTypeRoleAndSerialNumber)
{
    CDeviceCapabilities instrument(0);
    instrument.productType = 46;
    instrument.role = 0;
    instrument.serialNumber = "C46-0001";
    CDeviceCapabilities trace(1);
    trace.productType = 46;
    trace.role = 1;
    const CDeviceCapabilities initial(2);
    CDeviceCapabilities other(3);
    other.productType = 47;
    other.role = 0;
    const CDeviceFilter any{{CDeviceFilter::kAny}, CDeviceFilter::kAny};
    const CDeviceFilter window{{46}, 0};
    const CDeviceFilter several{{3, 47, 99}, CDeviceFilter::kAny};
    const CDeviceFilter none{{}, CDeviceFilter::kAny};
    const CDeviceFilter same{{46}, 0, "C46-0001"};
    // Compared whole, byte for byte.
    const CDeviceFilter longer{{46}, 0, "C46-00010"};
    const CDeviceFilter shorter{{46}, 0, "C46-000"};
    const CDeviceFilter otherCase{{46}, 0, "c46-0001"};
    struct Case
    {
        const CDeviceFilter& filter;
        const CDeviceCapabilities& record;
        bool matches;
    };
    const Case cases[] = {
        {any, instrument, true},      {any, initial, true},           {window, instrument, true},
        {window, trace, false},       {window, initial, false},       {window, other, false},
        {several, other, true},       {several, trace, false},        {none, instrument, false},
        {{{-1}, -1}, initial, true}, // the placeholder of a bound stream: initial values
        {same, instrument, true},     {same, other, false},           {longer, instrument, false},
        {shorter, instrument, false}, {otherCase, instrument, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].matches, cases[i].record.Matches(cases[i].filter));
    }
}

TEST(DeviceDriverList, ComparesPathsExactlyAndRemovesTheFirstMatch)
{
    CUSBDeviceDriverList list;
    list.Add("/d/a#{X}");
    list.Add("/d/b#{X}");
    // The same path may be in the list twice; Add does not merge them.
    list.Add("/d/a#{X}");
    EXPECT_TRUE(list.Contains("/d/a#{X}"));
    // Letter case, a missing last character and an added slash each make a different path.
    EXPECT_FALSE(list.Contains("/d/A#{X}"));
    EXPECT_FALSE(list.Contains("/d/a#{X"));
    EXPECT_FALSE(list.Contains("/d/a#{X}/"));
    // Only the first of the two equal entries goes. The rest keep their order, so the path with b
    // moves up to index 0 and the second a to index 1.
    list.Remove("/d/a#{X}");
    ASSERT_EQ(2u, list.Count());
    EXPECT_EQ("/d/b#{X}", list.Get(0));
    EXPECT_EQ("/d/a#{X}", list.Get(1));
    // Removing a path that is not in the list changes nothing.
    list.Remove("/d/c#{X}");
    EXPECT_EQ(2u, list.Count());
}

} // namespace
