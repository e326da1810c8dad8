/*
 * Plugs in a simulated USB instrument and checks what it answers to driver calls and control
 * transfers from a client that opened the node with query access. ReadString() and
 * DeviceDescriptor() wrap the transfers that several checks need, and the tests cover the default
 * answers, refusals, shortened reads and the effect of single options. The fixture's options and
 * sim are the shared state: options must be set before Plug(), and the node path is asked for only
 * after it.
 */
#include "tests/integration/sim/SimTestSupport.h"

#include <functional>

namespace SimTest
{
namespace
{

namespace Request = USB::VendorRequest;

// The string procedure of the capability query: index, length, then the whole descriptor.
std::string ReadString(CClient& client, std::uint32_t code)
{
    // The driver call gives one byte, the index of the wanted string, which differs from device to
    // device and so has to be asked for first.
    Bytes index;
    EXPECT_EQ(0, client.Io(code, {}, index, 1));
    if (index.size() != 1)
        return {};
    // A descriptor request carries the type in the high byte and the index in the low byte: string
    // type 3 and index 2 give 0x0302.
    const std::uint16_t value = static_cast<std::uint16_t>(USB::kStringDescriptor << 8 | index[0]);
    // The first two bytes of a descriptor are its total length and its type, enough to know how
    // much to ask for next.
    Bytes head;
    EXPECT_EQ(0, client.Control(USB::kRequestStandardIn, USB::kGetDescriptor, value,
                                USB::kLanguageEnglishUS, 2, head));
    // The expectations above do not stop the function, so the size is tested again before head is
    // indexed; a caller then compares against an empty string.
    if (head.size() != 2 || head[1] != USB::kStringDescriptor)
        return {};
    Bytes whole;
    EXPECT_EQ(0, client.Control(USB::kRequestStandardIn, USB::kGetDescriptor, value,
                                USB::kLanguageEnglishUS, head[0], whole));
    EXPECT_EQ(head[0], whole.size());
    std::string text;
    // The text is UTF-16, low byte first, behind the two header bytes. "Cendra" takes 2 + 6 * 2 =
    // 14 bytes, read at 2, 4 and so on up to 12. Only low bytes are kept, which suits ASCII text,
    // and an odd last byte is dropped.
    for (std::size_t i = 2; i + 1 < whole.size(); i += 2)
        text += static_cast<char>(whole[i]);
    return text;
}

// Asks for the descriptor at index 0 with no language. A failed transfer is recorded but still
// returns whatever arrived, so callers check the size before they index the result.
Bytes DeviceDescriptor(CClient& client)
{
    Bytes descriptor;
    EXPECT_EQ(0, client.Control(USB::kRequestStandardIn, USB::kGetDescriptor,
                                USB::kDeviceDescriptor << 8, 0, USB::kDeviceDescriptorLength,
                                descriptor));
    return descriptor;
}

class CapabilityTest : public SimFixture
{
};

TEST_F(CapabilityTest, AnswersTheCapabilityQueryOfAHealthyInstrument)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath(), Platform::DeviceAccess::Query));

    Bytes name;
    ASSERT_EQ(0, client.Io(USB::IoControl::kDriverName, {}, name, 254));
    EXPECT_FALSE(std::string(name.begin(), name.end()).starts_with(USB::kLegacyDriverPrefix));
    // An empty name would also pass the prefix check above, so it is ruled out separately.
    EXPECT_FALSE(name.empty());

    const Bytes descriptor = DeviceDescriptor(client);
    // Stops the test on a short descriptor, since the checks below read up to byte 11.
    ASSERT_EQ(18u, descriptor.size());
    EXPECT_EQ(18, descriptor[0]);
    EXPECT_EQ(USB::kDeviceDescriptor, descriptor[1]);
    EXPECT_EQ(46, descriptor[10] | descriptor[11] << 8); // idProduct: the product type

    EXPECT_EQ("Harrikon", ReadString(client, USB::IoControl::kManufacturerIndex));
    EXPECT_EQ("Cendra", ReadString(client, USB::IoControl::kProductIndex));
    EXPECT_EQ(options.serial, ReadString(client, USB::IoControl::kSerialNumberIndex));
    EXPECT_FALSE(ReadString(client, USB::IoControl::kInterfaceIndex).empty());

    Bytes number;
    // The number comes as two bytes, low byte first, and addresses the interface requests below.
    ASSERT_EQ(0, client.Io(USB::IoControl::kInterfaceNumber, {}, number, 2));
    ASSERT_EQ(2u, number.size());
    const std::uint16_t interfaceNumber = static_cast<std::uint16_t>(number[0] | number[1] << 8);

    // One vendor request: its recipient, its number, the byte count that is both asked for and
    // expected, and the decoded value.
    struct Case
    {
        std::uint8_t type;
        std::uint8_t request;
        std::uint16_t length;
        std::uint32_t value;
    };
    const Case cases[] = {
        {USB::kRequestVendorDevice, Request::kValue0, 2, 0},
        {USB::kRequestVendorDevice, Request::kHardwareVersion, 2, 2},
        {USB::kRequestVendorDevice, Request::kImageKind, 2, 0},
        {USB::kRequestVendorDevice, Request::kBuildKind, 2, 0},
        {USB::kRequestVendorDevice, Request::kOSVersion, 2, 97},
        {USB::kRequestVendorDevice, Request::kOSBuild, 2, 5},
        {USB::kRequestVendorDevice, Request::kMaxFrameSize, 4, 1024},
        {USB::kRequestVendorInterface, Request::kRole, 2, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("request " + std::to_string(c.request));
        Bytes answer;
        ASSERT_EQ(0, client.Control(c.type, c.request, 0, interfaceNumber, c.length, answer));
        ASSERT_EQ(c.length, answer.size());
        std::uint32_t value = 0;
        // Goes from the last byte to the first because the answer is little-endian: 1024 arrives
        // as 00 04 00 00 and builds up as 0, 0, 4, 1024. The test comes before the decrement, so
        // the unsigned index ends cleanly at 0.
        for (std::size_t i = answer.size(); i-- > 0;)
            value = value << 8 | answer[i];
        EXPECT_EQ(c.value, value);
    }

    Bytes info;
    ASSERT_EQ(0, client.Control(USB::kRequestVendorInterface, Request::kDeviceInfo, 0,
                                interfaceNumber, 255, info));
    EXPECT_NE(std::string::npos, std::string(info.begin(), info.end()).find("Cendra"));
}

TEST_F(CapabilityTest, RefusesWhatTheDeviceDoesNotKnow)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath(), Platform::DeviceAccess::Query));
    Bytes answer;
    // A request that the device rejects gives EPIPE, the error of a stalled transfer. The same
    // client goes on after it, so one refusal must not spoil the next request.
    EXPECT_EQ(EPIPE, client.Control(USB::kRequestVendorDevice, 7, 0, 0, 2, answer));
    EXPECT_EQ(EPIPE, client.Control(USB::kRequestStandardIn, USB::kGetDescriptor,
                                    USB::kStringDescriptor << 8 | 9, USB::kLanguageEnglishUS, 255,
                                    answer));
    // An interface request for another interface reaches no one.
    EXPECT_EQ(EPIPE, client.Control(USB::kRequestVendorInterface, Request::kRole, 0, 5, 2, answer));
    // These calls fail with EINVAL instead of EPIPE: first a control code that is not served, then
    // a control transfer with only two bytes of input.
    EXPECT_EQ(EINVAL, client.Io(0x222FFC, {}, answer));
    EXPECT_EQ(EINVAL, client.Io(USB::IoControl::kControlTransfer, {0xC0, 4}, answer));
}

TEST_F(CapabilityTest, AnswersNoMoreThanAsked)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath(), Platform::DeviceAccess::Query));
    Bytes head;
    // Eight of the descriptor's 18 bytes are asked for, and the transfer succeeds with exactly
    // those.
    ASSERT_EQ(0, client.Control(USB::kRequestStandardIn, USB::kGetDescriptor,
                                USB::kDeviceDescriptor << 8, 0, 8, head));
    EXPECT_EQ(8u, head.size());
    std::uint32_t size = 0;
    std::size_t received = 0;
    // The frame size is a four-byte answer, so asking for two cuts it in half without an error.
    ASSERT_EQ(0, client.Vendor(Request::kMaxFrameSize, size, 2, &received));
    EXPECT_EQ(2u, received);
    Bytes name;
    ASSERT_EQ(0, client.Io(USB::IoControl::kDriverName, {}, name, 3));
    EXPECT_EQ(3u, name.size());
}

// Each option changes exactly the answer it names.
TEST_F(CapabilityTest, OptionsShapeTheAnswers)
{
    // The set function runs before Plug(), the check function on the freshly opened client, so a
    // case describes its change and the effect side by side.
    struct Case
    {
        const char* name;
        std::function<void(Sim::Options&)> set;
        std::function<void(CClient&)> check;
    };
    const Case cases[] = {
        {"product type", [](Sim::Options& o) { o.productType = 47; },
         [](CClient& c)
         {
             const Bytes d = DeviceDescriptor(c);
             ASSERT_EQ(18u, d.size());
             EXPECT_EQ(47, d[10] | d[11] << 8);
         }},
        {"role", [](Sim::Options& o) { o.role = 1; },
         [](CClient& c)
         {
             std::uint32_t role = 0;
             ASSERT_EQ(0, c.Vendor(Request::kRole, role, 2, nullptr, USB::kRequestVendorInterface));
             EXPECT_EQ(1u, role);
         }},
        {"hardware version", [](Sim::Options& o) { o.hardwareVersion = 7; },
         [](CClient& c)
         {
             std::uint32_t version = 0;
             ASSERT_EQ(0, c.Vendor(Request::kHardwareVersion, version));
             EXPECT_EQ(7u, version);
         }},
        {"frame size", [](Sim::Options& o) { o.maxFrameSize = 65558; },
         [](CClient& c)
         {
             std::uint32_t size = 0;
             // All four bytes are needed here: 65558 is 0x10016, and its low two bytes alone would
             // read as 22.
             ASSERT_EQ(0, c.Vendor(Request::kMaxFrameSize, size, 4));
             EXPECT_EQ(65558u, size);
         }},
        {"legacy driver", [](Sim::Options& o) { o.legacyDriver = true; },
         [](CClient& c)
         {
             Bytes name;
             ASSERT_EQ(0, c.Io(USB::IoControl::kDriverName, {}, name, 254));
             EXPECT_TRUE(std::string(name.begin(), name.end()).starts_with("HARRKUSB"));
         }},
        {"short answer", [](Sim::Options& o) { o.shortAnswers[Request::kOSVersion] = 1; },
         [](CClient& c)
         {
             std::uint32_t version = 0;
             std::size_t received = 0;
             ASSERT_EQ(0, c.Vendor(Request::kOSVersion, version, 2, &received));
             EXPECT_EQ(1u, received);
             EXPECT_EQ(97u, version); // the low byte of 97
             // Another request still gets its full two bytes, so the shortening holds for the
             // named request only.
             ASSERT_EQ(0, c.Vendor(Request::kOSBuild, version, 2, &received));
             EXPECT_EQ(2u, received);
         }},
        {"serial number", [](Sim::Options& o) { o.serial = "SIDE-B"; },
         [](CClient& c)
         { EXPECT_EQ("SIDE-B", ReadString(c, USB::IoControl::kSerialNumberIndex)); }},
        {"no OS image", [](Sim::Options& o) { o.seed = Sim::Seed::None; },
         [](CClient& c)
         {
             // With nothing seeded the device runs image kind 4 and gives 0xFFFF where the OS
             // version would be.
             std::uint32_t value = 0;
             ASSERT_EQ(0, c.Vendor(Request::kImageKind, value));
             EXPECT_EQ(4u, value);
             ASSERT_EQ(0, c.Vendor(Request::kOSVersion, value));
             EXPECT_EQ(0xFFFFu, value);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case changes the fixture's options in place, so the defaults are kept here and put
        // back at the end of the round.
        const Sim::Options defaults = options;
        // The flash file of the case before must go, or its contents would carry over; removing a
        // file that does not exist is no error.
        std::filesystem::remove(options.flashPath);
        c.set(options);
        Plug();
        CClient client;
        ASSERT_EQ(0, client.Open(sim->NodePath(), Platform::DeviceAccess::Query));
        // A failed ASSERT inside a check leaves only that lambda, so the clean-up below still runs
        // and the remaining cases follow.
        c.check(client);
        client.Close();
        sim.reset();
        options = defaults;
    }
}

} // namespace
} // namespace SimTest
