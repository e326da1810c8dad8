// Enumeration through SetupAPI of interfaces that the test registers itself
// (RegisteredInterfaces.h).
#include "platform/DeviceEnumeration.h"
#include "platform/DeviceHandle.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"
#include "tests/unit/platform-windows/RegisteredInterfaces.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>
// After windows.h, which it needs; initguid.h after it, so that only the test's class is defined.
#include <setupapi.h>
// clang-format off
#include <initguid.h>
// clang-format on

namespace
{

using Platform::EnumerateDevices;

// {1A2B3C4D-C0DE-4E5D-A11C-E0D0CE5D0A7A}: no driver publishes it.
DEFINE_GUID(kTestClass, 0x1a2b3c4d, 0xc0de, 0x4e5d, 0xa1, 0x1c, 0xe0, 0xd0, 0xce, 0x5d, 0x0a, 0x7a);
constexpr const char* kTestClassText = "{1A2B3C4D-C0DE-4E5D-A11C-E0D0CE5D0A7A}";
const std::vector<std::wstring> kInstances = {L"ROOT\\CENDRATEST\\0001", L"ROOT\\CENDRATEST\\0000",
                                              L"ROOT\\CENDRATEST\\0002"};

class EnumerationTest : public ::testing::Test
{
protected:
    std::string InterfacePath(const std::wstring& instance) const
    {
        return m_interfaces.PathOf(instance);
    }
    void AddInterface(const std::wstring& instance, SP_DEVICE_INTERFACE_DATA& interfaceData)
    {
        m_interfaces.Add(instance, interfaceData);
    }
    void Link(const std::string& path) const { m_interfaces.Link(path); }

    WindowsTest::CRegisteredInterfaces m_interfaces{kTestClass, kInstances};
    const HDEVINFO m_set = m_interfaces.Set();
};

TEST_F(EnumerationTest, NoDeviceOfAClassThatNoDriverPublishes)
{
    std::vector<std::string> paths = {"stale"};
    EXPECT_EQ(0, EnumerateDevices(kTestClassText, paths));
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(0, EnumerateDevices("{CB3ED981-6125-4047-BC2A-292E370CC89A}", paths));
    EXPECT_TRUE(paths.empty());
}

TEST_F(EnumerationTest, AMalformedClassIsRefused)
{
    for (const char* text :
         {"", "CB3ED981-6125-4047-BC2A-292E370CC89A", "{CB3ED981-6125-4047-BC2A-292E370CC89}",
          "{CB3ED981+6125-4047-BC2A-"
          "292E370CC89A}",
          "{CB3ED981-6125-4047-BC2A-292E370CC89G}",
          "(CB3ED981-6125-4047-BC2A-"
          "292E370CC89A)"})
    {
        SCOPED_TRACE(text);
        std::vector<std::string> paths = {"stale"};
        EXPECT_EQ(EINVAL, EnumerateDevices(text, paths));
        EXPECT_TRUE(paths.empty());
    }
}

// The system's own behaviour that the enumeration is written for: the detail call names the size
// it needs first, then gives the path.
TEST_F(EnumerationTest, TheDetailCallAsksForRoomFirstThenGivesThePath)
{
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    AddInterface(kInstances[1], interfaceData);
    DWORD required = 0;
    EXPECT_FALSE(
        ::SetupDiGetDeviceInterfaceDetailW(m_set, &interfaceData, nullptr, 0, &required, nullptr));
    EXPECT_EQ(DWORD{ERROR_INSUFFICIENT_BUFFER}, ::GetLastError());
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof *detail;
    ASSERT_TRUE(::SetupDiGetDeviceInterfaceDetailW(m_set, &interfaceData, detail, required, nullptr,
                                                   nullptr));
    EXPECT_EQ(InterfacePath(kInstances[1]), Platform::Windows::Narrow(detail->DevicePath));
}

TEST_F(EnumerationTest, ARegisteredInterfaceIsListedOnceItIsPresent)
{
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    AddInterface(kInstances[1], interfaceData);
    std::vector<std::string> paths;
    ASSERT_EQ(0, EnumerateDevices(kTestClassText, paths));
    EXPECT_TRUE(paths.empty()) << "not present before the driver enables it";

    Link(InterfacePath(kInstances[1]));
    for (const char* text : {kTestClassText, "{1a2b3c4d-c0de-4e5d-a11c-e0d0ce5d0a7a}"})
    {
        SCOPED_TRACE(text);
        ASSERT_EQ(0, EnumerateDevices(text, paths));
        EXPECT_EQ(std::vector<std::string>{InterfacePath(kInstances[1])}, paths);
    }

    // No driver serves it here: opening it finds no device.
    std::unique_ptr<Platform::CDeviceHandle> handle;
    EXPECT_EQ(ENOENT,
              Platform::CDeviceHandle::Open(paths.front(), Platform::DeviceAccess::Query, handle));
}

TEST_F(EnumerationTest, SeveralInterfacesAreListedSortedByPath)
{
    for (const std::wstring& instance : {kInstances[0], kInstances[1]})
    {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        AddInterface(instance, interfaceData);
        Link(InterfacePath(instance));
    }
    std::vector<std::string> paths;
    ASSERT_EQ(0, EnumerateDevices(kTestClassText, paths));
    EXPECT_EQ(
        (std::vector<std::string>{InterfacePath(kInstances[1]), InterfacePath(kInstances[0])}),
        paths);
}

// A device that went between the listing and the detail call (the call's failure is made in the
// program, RegisteredInterfaces.h): its error is handed up, in SetupAPI's own code, and the other
// devices are listed all the same.
TEST_F(EnumerationTest, AnInterfaceWhoseDetailCallFailsIsLeftOutAndItsErrorHandedUp)
{
    for (const std::wstring& instance : kInstances)
    {
        m_interfaces.AddPresent(instance);
    }
    const std::vector<std::string> others = {InterfacePath(kInstances[1]),
                                             InterfacePath(kInstances[2])};
    std::vector<std::string> paths;
    std::vector<int> skipped = {EINVAL};
    {
        WindowsTest::CDetailCallFault fault(InterfacePath(kInstances[0]), ERROR_NO_SUCH_DEVINST);
        ASSERT_EQ(0, EnumerateDevices(kTestClassText, paths, &skipped));
        EXPECT_EQ(1, WindowsTest::CDetailCallFault::Failures());
        EXPECT_EQ(
            (std::vector<std::string>{InterfacePath(kInstances[1]), InterfacePath(kInstances[2])}),
            paths);
        ASSERT_EQ(std::vector<int>{static_cast<int>(ERROR_NO_SUCH_DEVINST)}, skipped);
        EXPECT_EQ(std::optional<std::uint32_t>{ERROR_NO_SUCH_DEVINST},
                  Platform::Windows::SystemCodeOf(skipped.front()));
    }

    // Asked for more room than the buffer already has, the enumeration does not ask again.
    {
        WindowsTest::CDetailCallFault fault(InterfacePath(kInstances[1]),
                                            ERROR_INSUFFICIENT_BUFFER);
        ASSERT_EQ(0, EnumerateDevices(kTestClassText, paths, &skipped));
        EXPECT_EQ(1, WindowsTest::CDetailCallFault::Failures());
        EXPECT_EQ(
            (std::vector<std::string>{InterfacePath(kInstances[0]), InterfacePath(kInstances[2])}),
            paths);
        ASSERT_EQ(1u, skipped.size());
        EXPECT_EQ(std::optional<std::uint32_t>{ERROR_INSUFFICIENT_BUFFER},
                  Platform::Windows::SystemCodeOf(skipped.front()));
    }

    // A failure that the mapping table names arrives as its portable code.
    WindowsTest::CDetailCallFault gone(InterfacePath(kInstances[2]), ERROR_DEV_NOT_EXIST);
    ASSERT_EQ(0, EnumerateDevices(kTestClassText, paths, &skipped));
    EXPECT_EQ(
        (std::vector<std::string>{InterfacePath(kInstances[1]), InterfacePath(kInstances[0])}),
        paths);
    EXPECT_EQ(std::vector<int>{ENODEV}, skipped);

    // Asked without a place for them, the same devices are listed.
    ASSERT_EQ(0, EnumerateDevices(kTestClassText, paths));
    EXPECT_EQ(2u, paths.size());

    // A class that cannot be asked for leaves none from before.
    EXPECT_EQ(EINVAL, EnumerateDevices("{1A2B3C4D}", paths, &skipped));
    EXPECT_EQ(std::vector<int>(), skipped);
}

} // namespace
