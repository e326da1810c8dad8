/*
 * Lists the Windows backends and opens a path by passing that list to OpenWithOwner.
 */
#include "platform/windows/DeviceBackend.h"

#include "platform/common/DeviceOperations.h"

namespace Platform::Windows
{

std::span<const IDeviceBackend* const> Backends()
{
    // Static, because the returned span only points at the array and must stay valid after the
    // call.
    static const IDeviceBackend* const backends[] = {&DriverBackend(), &PipeBackend()};
    return backends;
}

} // namespace Platform::Windows

namespace Platform
{

int OpenDeviceOperations(const std::string& path, DeviceAccess access,
                         std::shared_ptr<CDeviceHandle::IOperations>& operations)
{
    return OpenWithOwner(Windows::Backends(), path, access, operations);
}

} // namespace Platform
