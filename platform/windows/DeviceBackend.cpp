#include "platform/windows/DeviceBackend.h"

namespace Platform::Windows
{

std::span<const IDeviceBackend* const> Backends()
{
    // Device nodes, the simulated instrument's way in, join the maker's driver here.
    static const IDeviceBackend* const backends[] = {&DriverBackend()};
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

} // namespace Platform::Windows
