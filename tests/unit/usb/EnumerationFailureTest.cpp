// The manager's scan on Windows when the system lists a device but cannot give its path: the
// interfaces are registered in the Wine prefix under the maker's control class, and the detail
// call fails for one of them (RegisteredInterfaces.h).
#include "tests/support/EventLoop.h"
#include "tests/support/TraceCapture.h"
#include "tests/unit/platform-windows/RegisteredInterfaces.h"
#include "usb/DriverInterface.h"
#include "usb/ErrorCodes.h"
#include "usb/USBMan.h"
#include "usb/USBTrace.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using namespace Kelm::USB;
using namespace std::chrono_literals;

// {CB3ED981-6125-4047-BC2A-292E370CC89A}, the maker's control class.
constexpr GUID kControlClass = {
    0xcb3ed981, 0x6125, 0x4047, {0xbc, 0x2a, 0x29, 0x2e, 0x37, 0x0c, 0xc8, 0x9a}};
const std::vector<std::wstring> kInstances = {L"ROOT\\CENDRAUSB\\0000", L"ROOT\\CENDRAUSB\\0001",
                                              L"ROOT\\CENDRAUSB\\0002"};

class CManagerErrors : public IFactoryCallback
{
public:
    void OnArrival(int slot) override { arrivals.push_back(slot); }
    void OnRemoval(int) override {}
    void OnDeviceError(int, const USBResult&) override {}
    void OnManagerError(const USBResult& result) override { errors.push_back(result); }

    std::vector<int> arrivals;
    std::vector<USBResult> errors;
};

TEST(EnumerationFailure, IsReportedWithCode16AndTheOtherDevicesStillTakeTheirSlots)
{
    ASSERT_EQ("{CB3ED981-6125-4047-BC2A-292E370CC89A}", ClassGuid(InterfaceClass::GenericControl));
    WindowsTest::CRegisteredInterfaces interfaces(kControlClass, kInstances);
    for (const std::wstring& instance : kInstances)
    {
        interfaces.AddPresent(instance);
    }
    WindowsTest::CDetailCallFault fault(interfaces.PathOf(kInstances[1]), ERROR_NO_SUCH_DEVINST);
    TestSupport::CTraceCapture trace({kTraceUSB});

    CManagerErrors owner;
    CUSBMan manager(&owner, 20);
    manager.StartScan();
    // No driver serves the registered interfaces: each that is listed takes a slot and cannot be
    // opened, which reports nothing.
    ASSERT_TRUE(TestSupport::RunUntil([&] { return manager.IsSlotUsed(1); }, 10s));
    TestSupport::RunFor(300ms);

    ASSERT_EQ(1u, owner.errors.size());
    EXPECT_EQ(std::uint32_t{Result::kEnumerationFailed}, owner.errors.front().code);
    EXPECT_EQ(ERROR_NO_SUCH_DEVINST, owner.errors.front().error);
    EXPECT_EQ(1, WindowsTest::CDetailCallFault::Failures());
    EXPECT_FALSE(manager.IsSlotUsed(2));
    EXPECT_TRUE(owner.arrivals.empty());
    std::vector<std::string> arrived;
    for (const std::string& line : trace.lines)
    {
        if (line.find("arrival ") != std::string::npos)
        {
            arrived.push_back(line);
        }
    }
    ASSERT_EQ(2u, arrived.size());
    EXPECT_NE(std::string::npos, arrived[0].find(interfaces.PathOf(kInstances[0]) + " in slot 0"))
        << arrived[0];
    EXPECT_NE(std::string::npos, arrived[1].find(interfaces.PathOf(kInstances[2]) + " in slot 1"))
        << arrived[1];
}

} // namespace
