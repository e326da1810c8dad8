#include "platform/linux/DeviceBackend.h"
#include "platform/linux/UsbDevice.h"
#include "platform/linux/UsbUdev.h"

namespace Platform::Linux
{
namespace
{

// USB interfaces that the driver's udev rule gives a class, reached through libusb.
class CUsbBackend final : public IDeviceBackend
{
public:
    bool Owns(std::string_view path) const override { return Usb::IsUsbPath(path); }

    int Enumerate(const std::string& wanted, std::vector<std::string>& paths) const override
    {
        return Usb::AppendDevices(wanted, paths);
    }

    int Open(const std::string& path, DeviceAccess access,
             std::shared_ptr<CDeviceHandle::IOperations>& operations) const override
    {
        std::shared_ptr<Usb::CUsbDevice> device;
        const int error = Usb::CUsbDevice::Open(path, access, device);
        operations = std::move(device);
        return error;
    }

    std::unique_ptr<IChangeSource> Watch() const override
    {
        return std::make_unique<Usb::CUsbMonitor>();
    }
};

} // namespace

const IDeviceBackend& UsbBackend()
{
    static const CUsbBackend backend;
    return backend;
}

} // namespace Platform::Linux
