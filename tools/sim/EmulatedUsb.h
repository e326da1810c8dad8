#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

// USB devices emulated with umockdev for programs that run under its preload library: their
// sysfs entries and udev properties, their /dev/bus/usb nodes, and answers to the usbfs ioctls
// that libusb sends (GET_CAPABILITIES, CLAIMINTERFACE, RELEASEINTERFACE, SUBMITURB, DISCARDURB,
// REAPURB, REAPURBNDELAY). What a device does with its transfers is up to its function.
namespace Sim
{

// One open of a device node by some process (libusb holds one per open device).
using UsbClient = const void*;

// A transfer request of the host, as the device sees it.
struct UsbRequest
{
    std::uint64_t id = 0;
    UsbClient client = nullptr;
    std::uint8_t type = 0;     // USBDEVFS_URB_TYPE_*
    std::uint8_t endpoint = 0; // with the direction bit
    std::uint32_t flags = 0;   // USBDEVFS_URB_*
    std::size_t length = 0;    // the host's buffer length (a control request's includes the setup)
    std::vector<std::uint8_t> out; // what the host sends: the setup packet and OUT data
};

// What the device does. Called on the testbed's thread with the device's lock held: calls back
// into the device (Complete) are allowed from here and from any other thread, but another
// thread must not hold a lock that these members take while it calls the device.
class IUsbFunction
{
public:
    virtual ~IUsbFunction() = default;
    // Answers 0 or an errno value (EBUSY: another client holds the interface).
    virtual int OnClaim(UsbClient client, unsigned interface) = 0;
    virtual void OnRelease(UsbClient client, unsigned interface) = 0;
    // The client closed the node or its process ended: what it held is free again.
    virtual void OnGone(UsbClient client) = 0;
    // A transfer: the device ends it later, or at once, with CEmulatedUsbDevice::Complete.
    virtual void OnSubmit(const UsbRequest& request) = 0;
    // The host cancelled it; the device has already ended it with -ENOENT.
    virtual void OnDiscard(const UsbRequest& request) = 0;
};

struct UsbDeviceSetup
{
    unsigned bus = 1;
    unsigned address = 2;
    std::string port = "1";                // the sysfs name is "<bus>-<port>"
    std::vector<std::uint8_t> descriptors; // the device descriptor and the configuration's
    // udev properties of interface 0 (the only one), beyond the standard ones.
    std::vector<std::pair<std::string, std::string>> interfaceProperties;
    std::uint32_t capabilities = 0; // USBDEVFS_CAP_*: none makes libusb split large transfers
};

class CEmulatedUsbDevice;

// The testbed: made before any libusb context of the process (and of the programs started under
// the preload with its directory), and kept while any of its devices may be used.
class CEmulatedUsbBus
{
public:
    // Throws std::runtime_error when the testbed cannot be made (not under the preload).
    CEmulatedUsbBus();
    ~CEmulatedUsbBus();
    CEmulatedUsbBus(const CEmulatedUsbBus&) = delete;
    CEmulatedUsbBus& operator=(const CEmulatedUsbBus&) = delete;

    // The value of UMOCKDEV_DIR for programs that are to see these devices.
    std::string Root() const { return m_root; }

    // Plugs a device in: its node, its sysfs entries, then the "add" events. Throws
    // std::runtime_error when umockdev refuses the description.
    std::unique_ptr<CEmulatedUsbDevice> Plug(const UsbDeviceSetup& setup, IUsbFunction& function);

    struct State;

private:
    friend class CEmulatedUsbDevice;

    UMockdevTestbed* m_testbed;
    std::string m_root;
    std::mutex m_mutex;
    // Every device's ioctl state lives as long as the testbed: a process may still send ioctls
    // to a device that has left, and the testbed's thread may be answering one while it leaves.
    std::vector<std::shared_ptr<State>> m_states;
};

// One plugged-in device. Its destructor unplugs it.
class CEmulatedUsbDevice
{
public:
    ~CEmulatedUsbDevice();
    CEmulatedUsbDevice(const CEmulatedUsbDevice&) = delete;
    CEmulatedUsbDevice& operator=(const CEmulatedUsbDevice&) = delete;

    // Ends a transfer with status (0 or a negative errno value, as the kernel reports it):
    // `in` is what an IN transfer received, `done` the bytes of an OUT transfer taken. Unknown
    // or already ended transfers are ignored. Any thread.
    void Complete(std::uint64_t id, int status, std::span<const std::uint8_t> in,
                  std::size_t done = 0);

    // Unplugs it: the "remove" events first, then every transfer still in flight ends with
    // -ESHUTDOWN (umockdev cannot raise POLLERR, so this is how libusb learns that the device
    // has gone), then its entries go. Later ioctls answer ENODEV. The function is not called
    // again once this returns. Any thread except the testbed's.
    void Unplug();

    const std::string& NodePath() const { return m_node; } // "/dev/bus/usb/BBB/DDD"

private:
    friend class CEmulatedUsbBus;
    CEmulatedUsbDevice(CEmulatedUsbBus& bus, std::shared_ptr<CEmulatedUsbBus::State> state,
                       std::string node, std::string devicePath, std::string interfacePath);

    CEmulatedUsbBus& m_bus;
    std::shared_ptr<CEmulatedUsbBus::State> m_state;
    std::string m_node;
    std::string m_devicePath;
    std::string m_interfacePath;
    bool m_plugged = true;
};

} // namespace Sim
