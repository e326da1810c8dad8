#pragma once

// Device interfaces that a test registers itself, as a driver's installation would: a device, an
// interface of a class on it, made present by the system's "Linked" value of the interface. And
// the one failure of the interface detail call that the system does not show on its own.
#include "platform/windows/Text.h"

#include <cwchar>
#include <cwctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

// The program's own entry of the detail call in its import table: every call of the program goes
// through it.
extern "C" decltype(&::SetupDiGetDeviceInterfaceDetailW) __imp_SetupDiGetDeviceInterfaceDetailW;

namespace WindowsTest
{

// Devices of the given instance ids, one interface each of interfaceClass on it. Whatever an
// earlier run left of them goes when this is made and when it goes.
class CRegisteredInterfaces
{
public:
    CRegisteredInterfaces(const GUID& interfaceClass, std::vector<std::wstring> instances)
        : m_class(interfaceClass), m_instances(std::move(instances))
    {
        wchar_t text[39];
        std::swprintf(text, 39, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                      m_class.Data1, m_class.Data2, m_class.Data3, m_class.Data4[0],
                      m_class.Data4[1], m_class.Data4[2], m_class.Data4[3], m_class.Data4[4],
                      m_class.Data4[5], m_class.Data4[6], m_class.Data4[7]);
        m_classText = text;
        RemoveDevices();
        m_set = ::SetupDiCreateDeviceInfoList(&m_class, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, m_set);
    }
    ~CRegisteredInterfaces()
    {
        ::SetupDiDestroyDeviceInfoList(m_set);
        RemoveDevices();
    }
    CRegisteredInterfaces(const CRegisteredInterfaces&) = delete;
    CRegisteredInterfaces& operator=(const CRegisteredInterfaces&) = delete;

    // The set that holds the registered devices.
    HDEVINFO Set() const { return m_set; }

    // Registers the device with one interface of the class.
    void Add(const std::wstring& instance, SP_DEVICE_INTERFACE_DATA& interfaceData)
    {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        ASSERT_TRUE(::SetupDiCreateDeviceInfoW(m_set, instance.c_str(), &m_class, nullptr, nullptr,
                                               0, &device));
        ASSERT_TRUE(::SetupDiRegisterDeviceInfo(m_set, &device, 0, nullptr, nullptr, nullptr));
        interfaceData.cbSize = sizeof interfaceData;
        ASSERT_TRUE(
            ::SetupDiCreateDeviceInterfaceW(m_set, &device, &m_class, nullptr, 0, &interfaceData));
    }

    // Registers the device with its interface and makes it present.
    void AddPresent(const std::wstring& instance)
    {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        Add(instance, interfaceData);
        Link(PathOf(instance));
    }

    // What the system sets when the driver enables the interface: then it is present.
    void Link(const std::string& path) const
    {
        std::wstring key = Platform::Windows::Widen(path);
        for (wchar_t& c : key)
        {
            c = c == L'\\' ? L'#' : c;
        }
        key = ClassKey() + L"\\" + key + L"\\#\\Control";
        HKEY control = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, &control, nullptr));
        const DWORD linked = 1;
        EXPECT_EQ(ERROR_SUCCESS,
                  ::RegSetValueExW(control, L"Linked", 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&linked), sizeof linked));
        ::RegCloseKey(control);
    }

    // The path that the system gives an interface of the class without reference text on the
    // device.
    std::string PathOf(std::wstring instance) const
    {
        for (wchar_t& c : instance)
        {
            c = c == L'\\' ? L'#' : static_cast<wchar_t>(std::towlower(c));
        }
        std::wstring guid = m_classText;
        for (wchar_t& c : guid)
        {
            c = static_cast<wchar_t>(std::towlower(c));
        }
        return "\\\\?\\" + Platform::Windows::Narrow(instance + L"#" + guid);
    }

    // The class as "{1A2B3C4D-...}".
    std::string ClassText() const { return Platform::Windows::Narrow(m_classText); }

private:
    std::wstring ClassKey() const
    {
        return L"System\\CurrentControlSet\\Control\\DeviceClasses\\" + m_classText;
    }

    void RemoveDevices() const
    {
        const HDEVINFO set = ::SetupDiCreateDeviceInfoList(&m_class, nullptr);
        for (const std::wstring& instance : m_instances)
        {
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof device;
            if (::SetupDiOpenDeviceInfoW(set, instance.c_str(), nullptr, 0, &device))
            {
                ::SetupDiRemoveDevice(set, &device);
            }
        }
        ::SetupDiDestroyDeviceInfoList(set);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassKey().c_str());
    }

    GUID m_class;
    std::wstring m_classText;
    std::vector<std::wstring> m_instances;
    HDEVINFO m_set = INVALID_HANDLE_VALUE;
};

// While it lives, the program's interface detail call fails with error for the interface at path
// and answers as the system does for every other. Wine's own call fails only for a set or an
// interface record that is not valid, never for an interface that it has listed, so the failure
// that a device gone between the listing and the detail call gives on Windows is made here, in
// the program's import table. One at a time.
class CDetailCallFault
{
public:
    CDetailCallFault(std::string path, DWORD error)
    {
        Target() = std::move(path);
        Error() = error;
        Failures() = 0;
        Real() = __imp_SetupDiGetDeviceInterfaceDetailW;
        Swap(&Answer);
    }
    ~CDetailCallFault() { Swap(Real()); }
    CDetailCallFault(const CDetailCallFault&) = delete;
    CDetailCallFault& operator=(const CDetailCallFault&) = delete;

    // How many times the call failed for the target.
    static int& Failures()
    {
        static int failures = 0;
        return failures;
    }

private:
    using Call = decltype(&::SetupDiGetDeviceInterfaceDetailW);

    static std::string& Target()
    {
        static std::string target;
        return target;
    }
    static DWORD& Error()
    {
        static DWORD error = 0;
        return error;
    }
    static Call& Real()
    {
        static Call real = nullptr;
        return real;
    }

    // The system answers first; a path that it gives for the target becomes the failure.
    static BOOL WINAPI Answer(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA member,
                              PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                              PDWORD required, PSP_DEVINFO_DATA device)
    {
        const BOOL answered = Real()(set, member, detail, size, required, device);
        if (answered && detail && Platform::Windows::Narrow(detail->DevicePath) == Target())
        {
            ++Failures();
            detail->DevicePath[0] = L'\0';
            ::SetLastError(Error());
            return FALSE;
        }
        return answered;
    }

    static void Swap(Call call)
    {
        DWORD previous = 0;
        ASSERT_TRUE(::VirtualProtect(&__imp_SetupDiGetDeviceInterfaceDetailW, sizeof(Call),
                                     PAGE_READWRITE, &previous));
        __imp_SetupDiGetDeviceInterfaceDetailW = call;
        ::VirtualProtect(&__imp_SetupDiGetDeviceInterfaceDetailW, sizeof(Call), previous,
                         &previous);
    }
};

} // namespace WindowsTest
