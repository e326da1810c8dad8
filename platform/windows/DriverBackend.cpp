#include "platform/windows/DeviceBackend.h"
#include "platform/windows/DriverHandle.h"
#include "platform/windows/Owned.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <algorithm>
#include <cstddef>
#include <setupapi.h>

namespace Platform::Windows
{
namespace
{

struct DeviceInfoSetTraits
{
    using Value = HDEVINFO;
    static Value None() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(Value value) { return value != INVALID_HANDLE_VALUE; }
    static void Close(Value value) { ::SetupDiDestroyDeviceInfoList(value); }
};
using CDeviceInfoSet = COwned<DeviceInfoSetTraits>;

// The path of one interface of the set: 0, or the system's error when it cannot give it (the
// device went in the meantime). The detail structure is a size field followed by the path; the
// first call learns the size that the path needs.
int InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& member, std::wstring& path)
{
    std::vector<std::byte> buffer(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
    for (;;)
    {
        std::fill(buffer.begin(), buffer.end(), std::byte{0});
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        DWORD required = 0;
        if (::SetupDiGetDeviceInterfaceDetailW(
                set, &member, detail, static_cast<DWORD>(buffer.size()), &required, nullptr))
        {
            path = detail->DevicePath;
            return 0;
        }
        const int error = LastError();
        // A size that does not grow would ask again for ever.
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= buffer.size())
        {
            return error;
        }
        buffer.resize(required);
    }
}

// The interfaces that the maker's driver publishes, found with SetupAPI and opened with
// CreateFileW.
class CDriverBackend final : public IDeviceBackend
{
public:
    // Interface paths name the system's device namespace ("\\?\usb#vid_...#{class}"), where the
    // device nodes' pipes are too: those are the pipe backend's.
    bool Owns(std::string_view path) const override
    {
        return (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) &&
               path.find('\0') == std::string_view::npos && !PipeBackend().Owns(path);
    }

    int Enumerate(const GUID& interfaceClass, std::vector<std::string>& paths,
                  std::vector<int>& skipped) const override;

    int Open(const std::string& path, DeviceAccess access,
             std::shared_ptr<CDeviceHandle::IOperations>& operations) const override
    {
        return CDriverHandle::Open(path, access, operations);
    }
};

int CDriverBackend::Enumerate(const GUID& interfaceClass, std::vector<std::string>& paths,
                              std::vector<int>& skipped) const
{
    const CDeviceInfoSet set(::SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr,
                                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set)
    {
        return LastError();
    }
    std::vector<std::string> found;
    SP_DEVICE_INTERFACE_DATA member{};
    member.cbSize = sizeof member;
    for (DWORD index = 0;
         ::SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &interfaceClass, index, &member);
         ++index)
    {
        std::wstring path;
        if (const int error = InterfacePath(set.Get(), member, path))
        {
            skipped.push_back(error);
        }
        else if (!path.empty())
        {
            found.push_back(Narrow(path));
        }
    }
    std::sort(found.begin(), found.end());
    paths.insert(paths.end(), found.begin(), found.end());
    return 0;
}

} // namespace

const IDeviceBackend& DriverBackend()
{
    static const CDriverBackend backend;
    return backend;
}

} // namespace Platform::Windows
