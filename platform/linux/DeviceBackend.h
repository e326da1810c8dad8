#pragma once

#include "platform/DeviceChangeWatch.h"
#include "platform/DeviceHandle.h"

#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Linux
{

// One backend's notices of devices that appear and go, read by the device-change watch's thread
// together with the other backends' notices.
class IChangeSource
{
public:
    virtual ~IChangeSource() = default;

    // Starts listening, on the owner's thread and before the watch's thread runs; changes from
    // now on are reported. 0, or the error that fails CDeviceChangeWatch::Start.
    virtual int Start() = 0;
    // Appends the descriptors that the watch's thread polls for input; called once, after Start.
    virtual void AddDescriptors(std::vector<pollfd>& watched) const = 0;
    // On the watch's thread after each poll, with the entries that AddDescriptors appended: reads
    // what is ready and reports each change to callback. false when the source cannot go on,
    // which ends the watch.
    virtual bool Receive(std::span<const pollfd> ready,
                         const CDeviceChangeWatch::Callback& callback) = 0;
};

// One way of reaching devices: its entries in enumeration, in the device-change watch and in
// CDeviceHandle::Open, which then leaves the handle to the operations that Open answers
// (CDeviceHandle::IOperations, HandleCore.h). A backend keeps no state of its own; each entry may
// be called on any thread, with no lock held.
class IDeviceBackend
{
public:
    virtual ~IDeviceBackend() = default;

    // Whether path names one of this backend's devices, from the text alone. No path is owned by
    // two backends.
    virtual bool Owns(std::string_view path) const = 0;
    // Appends the paths of its present devices of class wanted (normalised, upper case), sorted.
    // 0, or the error that EnumerateDevices answers.
    virtual int Enumerate(const std::string& wanted, std::vector<std::string>& paths) const = 0;
    // Opens the device at path (one that it owns) as CDeviceHandle::Open promises: 0 and the
    // operations that serve the handle, or the error that Open answers.
    virtual int Open(const std::string& path, DeviceAccess access,
                     std::shared_ptr<CDeviceHandle::IOperations>& operations) const = 0;
    // A source of its device changes for a new watch, not started yet.
    virtual std::unique_ptr<IChangeSource> Watch() const = 0;
};

// Device nodes (NodeBackend.cpp) and USB interfaces through libusb (UsbBackend.cpp).
const IDeviceBackend& NodeBackend();
const IDeviceBackend& UsbBackend();

// Every backend, in the order in which EnumerateDevices lists their devices.
std::span<const IDeviceBackend* const> Backends();

} // namespace Platform::Linux
