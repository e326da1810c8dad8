// Enumeration through SetupAPI of interfaces that the test registers itself, as a driver's
// installation would: a device, an interface of the test's own class on it, made present by the
// system's "Linked" value of the interface.
#include "platform/DeviceEnumeration.h"
#include "platform/DeviceHandle.h"
#include "platform/windows/Text.h"

#include <cerrno>
#include <cwctype>
#include <gtest/gtest.h>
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
constexpr const wchar_t* kTestClassKey = L"System\\CurrentControlSet\\Control\\DeviceClasses\\"
                                         L"{1A2B3C4D-C0DE-4E5D-A11C-E0D0CE5D0A7A}";
constexpr const wchar_t* kInstances[] = {L"ROOT\\CENDRATEST\\0001", L"ROOT\\CENDRATEST\\0000"};

// The path that the system gives an interface without reference text on a device.
std::string InterfacePath(std::wstring instance)
{
    for (wchar_t& c : instance)
    {
        c = c == L'\\' ? L'#' : static_cast<wchar_t>(std::towlower(c));
    }
    return "\\\\?\\" + Platform::Windows::Narrow(instance) +
           "#{1a2b3c4d-c0de-4e5d-a11c-e0d0ce5d0a7a}";
}

class EnumerationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RemoveDevices();
        m_set = ::SetupDiCreateDeviceInfoList(&kTestClass, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, m_set);
    }
    void TearDown() override
    {
        ::SetupDiDestroyDeviceInfoList(m_set);
        RemoveDevices();
    }

    // Registers the device with one interface of the test class; 0 or the system's error.
    void AddInterface(const wchar_t* instance, SP_DEVICE_INTERFACE_DATA& interfaceData)
    {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        ASSERT_TRUE(
            ::SetupDiCreateDeviceInfoW(m_set, instance, &kTestClass, nullptr, nullptr, 0, &device));
        ASSERT_TRUE(::SetupDiRegisterDeviceInfo(m_set, &device, 0, nullptr, nullptr, nullptr));
        interfaceData.cbSize = sizeof interfaceData;
        ASSERT_TRUE(::SetupDiCreateDeviceInterfaceW(m_set, &device, &kTestClass, nullptr, 0,
                                                    &interfaceData));
    }

    // What the system sets when the driver enables the interface: then it is present.
    static void Link(const std::string& path)
    {
        std::wstring key = Platform::Windows::Widen(path);
        for (wchar_t& c : key)
        {
            c = c == L'\\' ? L'#' : c;
        }
        key = std::wstring(kTestClassKey) + L"\\" + key + L"\\#\\Control";
        HKEY control = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, &control, nullptr));
        const DWORD linked = 1;
        EXPECT_EQ(ERROR_SUCCESS,
                  ::RegSetValueExW(control, L"Linked", 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&linked), sizeof linked));
        ::RegCloseKey(control);
    }

    static void RemoveDevices()
    {
        const HDEVINFO set = ::SetupDiCreateDeviceInfoList(&kTestClass, nullptr);
        for (const wchar_t* instance : kInstances)
        {
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof device;
            if (::SetupDiOpenDeviceInfoW(set, instance, nullptr, 0, &device))
            {
                ::SetupDiRemoveDevice(set, &device);
            }
        }
        ::SetupDiDestroyDeviceInfoList(set);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTestClassKey);
    }

    HDEVINFO m_set = INVALID_HANDLE_VALUE;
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
    for (const wchar_t* instance : kInstances)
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

} // namespace
