#include "platform/linux/DeviceBackend.h"

namespace Platform::Linux
{

std::span<const IDeviceBackend* const> Backends()
{
    static const IDeviceBackend* const backends[] = {&NodeBackend(), &UsbBackend()};
    return backends;
}

const IDeviceBackend* BackendOf(std::string_view path)
{
    for (const IDeviceBackend* backend : Backends())
    {
        if (backend->Owns(path))
        {
            return backend;
        }
    }
    return nullptr;
}

} // namespace Platform::Linux
