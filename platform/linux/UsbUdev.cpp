/*
 * Builds "usb:" paths from the classed interfaces that udev knows, takes such paths apart again,
 * and watches the interfaces come and go. AppendDevices and CUsbMonitor both get their paths from
 * PathOf, so a listed path and a reported one have the same text for the same interface.
 * InterfaceProperty goes the other way, from the name in a parsed path back to the udev device.
 * CUsbMonitor fills m_known from a scan in Start and keeps it up to date in Receive, because a
 * removal can be named only from there.
 */
#include "platform/linux/UsbUdev.h"

#include "platform/linux/DeviceNode.h"
#include "platform/linux/UsbService.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <libudev.h>

namespace Platform::Linux::Usb
{
namespace
{

// The whole text must be one decimal number: "007" gives 7, while "", "7a", "-1" and a number too
// large for unsigned fail. A failure can still change value, as "7a" stores 7 before the end
// check.
bool ParseNumber(std::string_view text, unsigned& value)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// The path of an interface device, or empty when it is no classed interface of class wanted
// (any class when wanted is empty).
std::string PathOf(udev_device* interface, const std::string& wanted)
{
    const char* type = udev_device_get_devtype(interface);
    const char* classGuid = udev_device_get_property_value(interface, kClassProperty);
    std::string normalised;
    // The type is tested because the monitor's filter lets usb_device events through as well.
    if (!type || std::strcmp(type, "usb_interface") != 0 || !classGuid ||
        !Node::NormaliseClassGuid(classGuid, normalised) ||
        (!wanted.empty() && normalised != wanted))
    {
        return {};
    }
    // Bus number and address are attributes of the parent usb_device. The parent belongs to
    // interface, so it gets no unref of its own.
    udev_device* device =
        udev_device_get_parent_with_subsystem_devtype(interface, "usb", "usb_device");
    const char* bus = device ? udev_device_get_sysattr_value(device, "busnum") : nullptr;
    const char* address = device ? udev_device_get_sysattr_value(device, "devnum") : nullptr;
    unsigned busNumber = 0;
    unsigned addressNumber = 0;
    if (!bus || !address || !ParseNumber(bus, busNumber) || !ParseNumber(address, addressNumber))
    {
        return {};
    }
    // The longest result, with two ten-digit numbers, takes 27 bytes including the terminator. Bus
    // 1 and address 7 give "usb:001/007/"; the padding makes the text sort in AppendDevices follow
    // number order up to 999.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "usb:%03u/%03u/", busNumber, addressNumber);
    return prefix + std::string(udev_device_get_sysname(interface));
}

} // namespace

bool IsUsbPath(std::string_view path)
{
    return path.starts_with(kPathPrefix);
}

// Cuts at the first two slashes and reads the interface number from the end of the name:
// "usb:001/007/1-1.2:1.0" gives bus 1, address 7, name "1-1.2:1.0" and interface 0. When it
// answers false, parsed may be partly filled and must not be used.
bool ParseUsbPath(std::string_view path, UsbPath& parsed)
{
    if (!IsUsbPath(path))
    {
        return false;
    }
    path.remove_prefix(kPathPrefix.size());
    const std::size_t first = path.find('/');
    const std::size_t second = first == std::string_view::npos ? first : path.find('/', first + 1);
    if (second == std::string_view::npos)
    {
        return false;
    }
    const std::string_view name = path.substr(second + 1);
    // The last dot counts, since the port path of a device behind a hub has dots of its own.
    const std::size_t dot = name.rfind('.');
    // InterfaceProperty hands this name to udev as a sysname, so it has to be a single path
    // component.
    const bool plainName = !name.empty() && name.find('/') == std::string_view::npos &&
                           name.find("..") == std::string_view::npos;
    if (!ParseNumber(path.substr(0, first), parsed.bus) ||
        !ParseNumber(path.substr(first + 1, second - first - 1), parsed.address) || !plainName ||
        dot == std::string_view::npos || !ParseNumber(name.substr(dot + 1), parsed.interfaceNumber))
    {
        return false;
    }
    parsed.interfaceName = std::string(name);
    return parsed.bus <= 255 && parsed.address <= 255 && parsed.interfaceNumber <= 255;
}

int AppendDevices(const std::string& wanted, std::vector<std::string>& paths)
{
    udev* context = udev_new();
    if (!context)
    {
        return 0;
    }
    udev_enumerate* enumeration = udev_enumerate_new(context);
    if (!enumeration)
    {
        udev_unref(context);
        return ENOMEM;
    }
    udev_enumerate_add_match_subsystem(enumeration, "usb");
    udev_enumerate_add_match_property(enumeration, "DEVTYPE", "usb_interface");
    const int scanned = udev_enumerate_scan_devices(enumeration);
    // Collected apart from paths, so that the sort does not move entries that the caller already
    // had.
    std::vector<std::string> found;
    if (scanned >= 0)
    {
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration))
        {
            udev_device* interface =
                udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            // An interface can go between the scan and this lookup; it is left out and the rest
            // are still listed.
            if (!interface)
            {
                continue;
            }
            std::string path = PathOf(interface, wanted);
            if (!path.empty())
            {
                found.push_back(std::move(path));
            }
            udev_device_unref(interface);
        }
    }
    udev_enumerate_unref(enumeration);
    udev_unref(context);
    std::sort(found.begin(), found.end());
    paths.insert(paths.end(), found.begin(), found.end());
    // A machine without USB has no usb subsystem to scan: that is no device, not a failure.
    return scanned < 0 && scanned != -ENOENT ? -scanned : 0;
}

bool InterfaceProperty(const UsbPath& path, const char* name, std::string& value)
{
    udev* context = udev_new();
    if (!context)
    {
        return false;
    }
    udev_device* interface =
        udev_device_new_from_subsystem_sysname(context, "usb", path.interfaceName.c_str());
    const char* found = interface ? udev_device_get_property_value(interface, name) : nullptr;
    // The string belongs to the udev device, so it is copied before the unref. Without the
    // property, value stays as it was.
    if (found)
    {
        value = found;
    }
    if (interface)
    {
        udev_device_unref(interface);
    }
    udev_unref(context);
    return found != nullptr;
}

CUsbMonitor::CUsbMonitor() = default;

CUsbMonitor::~CUsbMonitor()
{
    // Start can leave m_udev set without a monitor, so each is tested separately.
    if (m_monitor)
    {
        udev_monitor_unref(m_monitor);
    }
    if (m_udev)
    {
        udev_unref(m_udev);
    }
}

int CUsbMonitor::Start()
{
    m_udev = udev_new();
    // The "udev" source sends events after the rules have run, so an arriving interface already
    // carries kClassProperty when PathOf looks for it.
    m_monitor = m_udev ? udev_monitor_new_from_netlink(m_udev, "udev") : nullptr;
    // A failure in any of these steps leaves m_monitor null, which AddDescriptors and Receive take
    // as closed. m_udev is kept for the destructor.
    if (!m_monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", nullptr) < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0)
    {
        if (m_monitor)
        {
            udev_monitor_unref(m_monitor);
            m_monitor = nullptr;
        }
        return 0;
    }
    // Failing to make a context only means that no USB device can be opened; the watch goes on.
    CUsbService::Acquire(m_service);
    // The interfaces present now, so that their removals can be named.
    std::vector<std::string> present;
    // Scanned only after receiving is enabled, so an interface that arrives meanwhile is not
    // missed. It may then be both in m_known and in a later "add", which just writes the same
    // entry again. The scan itself reports nothing to the callback.
    udev_enumerate* enumeration = udev_enumerate_new(m_udev);
    if (!enumeration)
    {
        return 0;
    }
    udev_enumerate_add_match_subsystem(enumeration, "usb");
    udev_enumerate_add_match_property(enumeration, "DEVTYPE", "usb_interface");
    if (udev_enumerate_scan_devices(enumeration) >= 0)
    {
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration))
        {
            udev_device* interface =
                udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry));
            if (interface)
            {
                std::string path = PathOf(interface, {});
                if (!path.empty())
                {
                    m_known[udev_device_get_syspath(interface)] = std::move(path);
                }
                udev_device_unref(interface);
            }
        }
    }
    udev_enumerate_unref(enumeration);
    return 0;
}

void CUsbMonitor::AddDescriptors(std::vector<pollfd>& watched) const
{
    // One entry is added in either state; Receive looks at it as ready[0].
    watched.push_back({m_monitor ? udev_monitor_get_fd(m_monitor) : -1, POLLIN, 0});
}

bool CUsbMonitor::Receive(std::span<const pollfd> ready,
                          const CDeviceChangeWatch::Callback& callback)
{
    if (!m_monitor || !ready[0].revents)
    {
        return true;
    }
    // Reads until the monitor has nothing more, as one wake-up can stand for several events.
    // Actions other than "add" and "remove" are read and dropped.
    while (udev_device* device = udev_monitor_receive_device(m_monitor))
    {
        const char* action = udev_device_get_action(device);
        const char* syspath = udev_device_get_syspath(device);
        if (action && syspath && std::strcmp(action, "add") == 0)
        {
            std::string path = PathOf(device, {});
            if (!path.empty())
            {
                // Stored before the callback, while path still holds its text; the next line moves
                // it away.
                m_known[syspath] = path;
                callback(DeviceChange{DeviceChange::Kind::Arrival, std::move(path)});
            }
        }
        else if (action && syspath && std::strcmp(action, "remove") == 0)
        {
            const auto known = m_known.find(syspath);
            // The entry is erased after the callback, because the reported path is read from it.
            if (known != m_known.end())
            {
                callback(DeviceChange{DeviceChange::Kind::Removal, known->second});
                m_known.erase(known);
            }
            else if (udev_device_get_property_value(device, kClassProperty))
            {
                callback(DeviceChange{DeviceChange::Kind::Unknown, {}});
            }
        }
        udev_device_unref(device);
    }
    return true;
}

} // namespace Platform::Linux::Usb
