/*
 * Holds the fixed list of Linux backends, built once on first use, and passes it to the common
 * OpenWithOwner whenever a device path is to be opened.
 */
#include "platform/linux/DeviceBackend.h"

#include "platform/common/DeviceOperations.h"

namespace Platform::Linux
{

std::span<const IDeviceBackend* const> Backends()
{
    static const IDeviceBackend* const backends[] = {&NodeBackend(), &UsbBackend()};
    return backends;
}

} // namespace Platform::Linux

namespace Platform
{

int OpenDeviceOperations(const std::string& path, DeviceAccess access,
                         std::shared_ptr<CDeviceHandle::IOperations>& operations)
{
    return OpenWithOwner(Linux::Backends(), path, access, operations);
}

} // namespace Platform
