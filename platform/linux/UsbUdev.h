#pragma once

#include "platform/DeviceChangeWatch.h"
#include "platform/linux/DeviceBackend.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct udev;
struct udev_device;
struct udev_monitor;

// USB devices as udev shows them: the interfaces that the driver's udev rule gives an interface
// class (property HARRIK_USB_CLASS), named by device paths of their own.
namespace Platform::Linux::Usb
{

class CUsbService;

// A USB device path: "usb:<bus>/<address>/<interface's sysfs name>", e.g. "usb:001/007/1-1:1.0".
// The address changes at every plug-in and restart of the device, so a device that leaves and
// comes back within one rescan still shows as another path.
inline constexpr std::string_view kPathPrefix = "usb:";

struct UsbPath
{
    unsigned bus = 0;
    unsigned address = 0;
    std::string interfaceName; // the sysfs name, "<port path>:<configuration>.<interface>"
    unsigned interfaceNumber = 0;
};

bool IsUsbPath(std::string_view path);
bool ParseUsbPath(std::string_view path, UsbPath& parsed);

// The udev property that the rule sets on each interface, and the driver-name one.
inline constexpr const char* kClassProperty = "HARRIK_USB_CLASS";
inline constexpr const char* kDriverProperty = "HARRIK_USB_DRIVER";

// Appends the paths of the present interfaces of class wanted (normalised, upper case), sorted.
// Answers 0 also when udev is not there (no USB devices then), or the system's error.
int AppendDevices(const std::string& wanted, std::vector<std::string>& paths);

// The value of a udev property of the interface named by a path; false when it has none.
bool InterfaceProperty(const UsbPath& path, const char* name, std::string& value);

// Arrivals and removals of classed USB interfaces, read from a udev monitor on subsystem "usb":
// the USB devices' share of a device-change watch. While it is started it also holds the libusb
// service, so that an idle program runs the same USB event thread that an open device uses.
class CUsbMonitor final : public IChangeSource
{
public:
    CUsbMonitor();
    ~CUsbMonitor() override;
    CUsbMonitor(const CUsbMonitor&) = delete;
    CUsbMonitor& operator=(const CUsbMonitor&) = delete;

    // Always 0: without udev the monitor stays closed and the watch sees the other backends only.
    int Start() override;
    // The monitor's descriptor, or -1 when closed (poll leaves that out).
    void AddDescriptors(std::vector<pollfd>& watched) const override;
    // Reads what the monitor has and reports each change of a classed interface; always true.
    bool Receive(std::span<const pollfd> ready,
                 const CDeviceChangeWatch::Callback& callback) override;

private:
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    std::shared_ptr<CUsbService> m_service;
    // The paths reported for present interfaces, by sysfs path: a removal's device is gone
    // from sysfs when its notice is read, so its bus address is no longer there to look up.
    std::map<std::string, std::string> m_known;
};

} // namespace Platform::Linux::Usb
