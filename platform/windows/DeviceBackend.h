#pragma once

#include "platform/DeviceHandle.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <windows.h>

namespace Platform::Windows
{

// One way of reaching devices: its entries in enumeration and in CDeviceHandle::Open, which then
// leaves the handle to the operations that Open answers (CDeviceHandle::IOperations,
// platform/common/DeviceOperations.h). Device changes of every backend reach the program as
// WM_DEVICECHANGE on the hidden window (DeviceChangeWatch.cpp), so a backend has no watch of its
// own. A backend keeps no state of its own; each entry may be called on any thread, with no lock
// held.
class IDeviceBackend
{
public:
    virtual ~IDeviceBackend() = default;

    // Whether path names one of this backend's devices, from the text alone. No path is owned by
    // two backends.
    virtual bool Owns(std::string_view path) const = 0;
    // Appends the paths of its present devices of the interface class, sorted, and to skipped the
    // error of each present device whose path the system could not give. 0, or the error that
    // EnumerateDevices answers.
    virtual int Enumerate(const GUID& interfaceClass, std::vector<std::string>& paths,
                          std::vector<int>& skipped) const = 0;
    // Opens the device at path (one that it owns) as CDeviceHandle::Open promises: 0 and the
    // operations that serve the handle, or the error that Open answers.
    virtual int Open(const std::string& path, DeviceAccess access,
                     std::shared_ptr<CDeviceHandle::IOperations>& operations) const = 0;
};

// The maker's driver: interfaces found with SetupAPI, opened with CreateFileW (DriverBackend.cpp).
const IDeviceBackend& DriverBackend();

// Device nodes of the simulated instrument: message-mode named pipes listed by their markers
// (PipeBackend.cpp).
const IDeviceBackend& PipeBackend();

// Every backend, in the order in which EnumerateDevices lists their devices.
std::span<const IDeviceBackend* const> Backends();

} // namespace Platform::Windows
