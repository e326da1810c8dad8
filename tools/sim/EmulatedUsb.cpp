/*
 * Stands in for the kernel's usbfs behind an emulated device node: the host's ioctls arrive in
 * HandleIoctl, which passes submitted transfers to the IUsbFunction. A transfer stays in urbs
 * under its id from SUBMITURB until its client reaps it or goes away. End records its outcome and
 * queues the id in ended, where a reap takes the client's oldest one. State's mutex guards both
 * containers and the FIFO behind the node, which has room just while something waits to be reaped.
 * Plug makes the node and its sysfs description; Unplug ends what is in flight and detaches the
 * node.
 */
#include "tools/sim/EmulatedUsb.h"

#include "platform/linux/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <map>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

namespace Sim
{

using Platform::Linux::CUniqueFd;

// The umockdev signal handlers hold a bare pointer to this, so it has to outlive the device
// object; the bus's m_states keeps it alive.
struct CEmulatedUsbBus::State
{
    // Owns one reference to data, which is given up on a reap, in Forget or in ~State. The buffer
    // is only borrowed and must not be released on its own.
    struct Urb
    {
        UsbRequest request;
        UMockdevIoctlData* data = nullptr;   // the host's usbdevfs_urb, resolved
        UMockdevIoctlData* buffer = nullptr; // its buffer, resolved (a child of data)
        bool ended = false;
    };

    ~State()
    {
        for (auto& [id, urb] : urbs)
            g_object_unref(urb.data);
        if (base)
            g_object_unref(base);
    }

    void End(Urb& urb, int status, std::span<const std::uint8_t> in, std::size_t done);
    void UpdateFifo();
    bool HandleIoctl(UMockdevIoctlClient* client);
    void Forget(UsbClient client);

    // Recursive because the function is called with it held and may answer at once through
    // Complete, which locks it again.
    std::recursive_mutex mutex;
    IUsbFunction* function = nullptr; // null once unplugged
    bool gone = false;
    std::uint32_t capabilities = 0;
    UMockdevIoctlBase* base = nullptr;
    // The node is a FIFO of one pipe slot that stays full while no transfer waits to be
    // reaped: libusb polls the node for POLLOUT, which a plain file always gives.
    CUniqueFd fifo;
    bool fifoFull = false;
    std::map<std::uint64_t, Urb> urbs;
    // Each id here must also be a key of urbs: the reap looks it up with urbs.at, which throws if
    // an URB was erased without its id.
    std::deque<std::uint64_t> ended; // in the order they ended
    std::uint64_t nextId = 1;
};

namespace
{

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state)
{
    return static_cast<CEmulatedUsbBus::State*>(state)->HandleIoctl(client);
}

void OnConnectedChanged(GObject* object, GParamSpec*, gpointer state)
{
    auto* client = UMOCKDEV_IOCTL_CLIENT(object);
    if (!umockdev_ioctl_client_get_connected(client))
        static_cast<CEmulatedUsbBus::State*>(state)->Forget(client);
}

void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state)
{
    // Disconnection is a property of the single client, so each new one gets its own watch;
    // without it, Forget would not run when a process closes the node.
    g_signal_connect(client, "notify::connected", G_CALLBACK(OnConnectedChanged), state);
}

std::string Hex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    char digits[3];
    for (std::uint8_t byte : bytes)
    {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

unsigned ReadUnsigned(UMockdevIoctlData* data)
{
    unsigned value = 0;
    // Bounded by what the host's data holds; bytes that are missing stay zero.
    std::memcpy(&value, data->data, std::min<std::size_t>(sizeof value, data->data_len));
    return value;
}

} // namespace

// Writes the outcome into the host's usbdevfs_urb and queues the transfer for a reap. The caller
// holds the mutex. The entry stays in urbs, so callers may go on iterating over the map or using
// the request afterwards.
void CEmulatedUsbBus::State::End(Urb& urb, int status, std::span<const std::uint8_t> in,
                                 std::size_t done)
{
    // The first outcome stands: a Complete that arrives after a discard or an unplug must not
    // change the status or queue the id a second time.
    if (urb.ended)
        return;
    urb.ended = true;
    auto* fields = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    const bool control = urb.request.type == USBDEVFS_URB_TYPE_CONTROL;
    std::size_t actual = done;
    if (urb.buffer && !in.empty())
    {
        // A control transfer's data stage follows its setup packet.
        const std::size_t offset = control ? 8 : 0;
        // The host's buffer for a control read includes the setup packet: for 18 bytes of data it
        // has 26, which leaves room for 26 - 8 = 18.
        const std::size_t room = static_cast<std::size_t>(urb.buffer->data_len) - offset;
        actual = std::min(in.size(), room);
        std::memcpy(urb.buffer->data + offset, in.data(), actual);
        // What fits is delivered even so: 600 bytes for a 512-byte bulk buffer give an actual
        // length of 512 and -EOVERFLOW. An error the function reported itself is kept.
        if (in.size() > room && status == 0)
            status = -EOVERFLOW;
    }
    fields->status = status;
    fields->actual_length = static_cast<int>(actual);
    ended.push_back(urb.request.id);
    UpdateFifo();
}

// Poll reports POLLOUT only while the pipe has a free slot, so taking the filler byte out
// announces a waiting transfer and putting it back silences the node. The flag changes only when
// the read or write succeeded, so a failed one is tried again at the next call.
void CEmulatedUsbBus::State::UpdateFifo()
{
    const bool waiting = !ended.empty();
    std::uint8_t byte = 0;
    if (waiting && fifoFull && ::read(fifo.Get(), &byte, 1) == 1)
        fifoFull = false;
    else if (!waiting && !fifoFull && ::write(fifo.Get(), &byte, 1) == 1)
        fifoFull = true;
}

void CEmulatedUsbBus::State::Forget(UsbClient client)
{
    std::lock_guard lock(mutex);
    for (auto it = urbs.begin(); it != urbs.end();)
    {
        if (it->second.request.client == client)
        {
            // The id is read from the entry, so this has to come before the erase below.
            std::erase(ended, it->first);
            g_object_unref(it->second.data);
            it = urbs.erase(it);
        }
        else
            ++it;
    }
    UpdateFifo();
    // Told only after the client's transfers have left the map, so a Complete for one of them from
    // inside OnGone finds nothing and does no harm.
    if (function)
        function->OnGone(client);
}

// Serves one ioctl. The cases set error and break, so that all of them reach the one completion at
// the end; the calling process waits in its ioctl until then. Returning TRUE tells umockdev that
// the request was handled.
bool CEmulatedUsbBus::State::HandleIoctl(UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex);
    long result = 0;
    int error = 0;
    switch (request)
    {
    case USBDEVFS_GET_CAPABILITIES:
    {
        UMockdevIoctlData* value =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
        if (value)
        {
            std::memcpy(value->data, &capabilities, sizeof capabilities);
            g_object_unref(value);
        }
        break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    {
        UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        const unsigned interface = value ? ReadUnsigned(value) : 0;
        if (value)
            g_object_unref(value);
        if (gone || !function)
            error = ENODEV;
        else if (request == USBDEVFS_CLAIMINTERFACE)
            error = function->OnClaim(client, interface);
        else
            function->OnRelease(client, interface);
        break;
    }
    case USBDEVFS_SUBMITURB:
    {
        if (gone || !function)
        {
            error = ENODEV;
            break;
        }
        Urb urb;
        urb.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!urb.data)
        {
            error = EFAULT;
            break;
        }
        const auto* fields = reinterpret_cast<const usbdevfs_urb*>(urb.data->data);
        // The field is signed; a negative length counts as 0 instead of turning into a huge
        // unsigned one.
        const std::size_t length = fields->buffer_length > 0 ? fields->buffer_length : 0;
        if (length > 0)
        {
            urb.buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer),
                                                     length, nullptr);
            if (urb.buffer)
                g_object_unref(urb.buffer); // the URB's data keeps it
        }
        urb.request.id = nextId++;
        urb.request.client = client;
        urb.request.type = fields->type;
        urb.request.endpoint = fields->endpoint;
        urb.request.flags = fields->flags;
        urb.request.length = length;
        const bool control = fields->type == USBDEVFS_URB_TYPE_CONTROL;
        const bool out = !(fields->endpoint & 0x80);
        // A control transfer is included whatever its endpoint's direction bit says, because its
        // setup packet comes from the host in both directions.
        if (urb.buffer && (control || out))
        {
            // Bit 0x80 of the first setup byte marks a read: then only the 8 setup bytes are the
            // host's, and the rest of the buffer is space for the answer. A control write passes
            // on the whole buffer.
            const std::size_t sent =
                control && (urb.buffer->data[0] & 0x80) ? std::min<std::size_t>(8, length) : length;
            urb.request.out.assign(urb.buffer->data, urb.buffer->data + sent);
        }
        const UsbRequest copy = urb.request;
        // Entered before OnSubmit, because the function may end the transfer at once and Complete
        // looks it up by id. The function gets the copy, as urb has been moved from.
        urbs.emplace(copy.id, std::move(urb));
        function->OnSubmit(copy);
        break;
    }
    case USBDEVFS_DISCARDURB:
    {
        gulong address = 0;
        // The ioctl's argument is itself the address of the host's URB, so it is compared with the
        // address each URB was read from. One that has already ended does not match: the host gets
        // EINVAL and reaps it as usual.
        std::memcpy(&address, arg->data, sizeof address);
        const auto found = std::find_if(urbs.begin(), urbs.end(),
                                        [&](const auto& entry)
                                        {
                                            return entry.second.request.client == client &&
                                                   !entry.second.ended &&
                                                   entry.second.data->client_addr == address;
                                        });
        if (found == urbs.end())
        {
            error = EINVAL;
            break;
        }
        // Ended before the function hears of it, so that -ENOENT stands even if OnDiscard calls
        // Complete for this transfer.
        End(found->second, -ENOENT, {}, 0);
        if (function)
            function->OnDiscard(found->second.request);
        break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
    {
        const auto found =
            std::find_if(ended.begin(), ended.end(),
                         [&](std::uint64_t id) { return urbs.at(id).request.client == client; });
        // Ended transfers are handed out before the device's absence is reported: after an unplug
        // the host first reaps each -ESHUTDOWN and only then gets ENODEV.
        if (found == ended.end())
        {
            // Nothing is waiting: a blocking reap would wait, which no libusb version asks for.
            error = gone ? ENODEV : EAGAIN;
            break;
        }
        Urb& urb = urbs.at(*found);
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        if (!pointer)
        {
            error = EFAULT;
            break;
        }
        umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
        g_object_unref(pointer);
        g_object_unref(urb.data);
        // This order matters: found points into ended and supplies the key, so the queue entry
        // goes last. The reference urb is dead from here on.
        urbs.erase(*found);
        ended.erase(found);
        UpdateFifo();
        break;
    }
    default:
        error = ENOTTY;
        break;
    }
    if (error != 0)
        result = -1;
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

CEmulatedUsbBus::CEmulatedUsbBus() : m_testbed(umockdev_testbed_new())
{
    // The destructor does not run for an object whose constructor throws, so the testbed is
    // released by hand.
    if (!umockdev_in_mock_environment())
    {
        g_object_unref(m_testbed);
        throw std::runtime_error("not running under umockdev's preload library");
    }
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    m_root = root;
    g_free(root);
}

CEmulatedUsbBus::~CEmulatedUsbBus()
{
    g_object_unref(m_testbed);
    // The testbed's thread is told to stop but not waited for, and may still be answering a
    // process: the states it uses are left to the end of the process.
    static auto* const lingering = new std::vector<std::shared_ptr<State>>();
    std::lock_guard lock(m_mutex);
    lingering->insert(lingering->end(), m_states.begin(), m_states.end());
}

// The node, its FIFO and the ioctl handlers are in place before the description is added, because
// adding it announces the device and a host may open the node right away.
std::unique_ptr<CEmulatedUsbDevice> CEmulatedUsbBus::Plug(const UsbDeviceSetup& setup,
                                                          IUsbFunction& function)
{
    auto state = std::make_shared<State>();
    state->function = &function;
    state->capabilities = setup.capabilities;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", setup.bus, setup.address);
    const std::string real = m_root + node;
    const std::string folder = real.substr(0, real.rfind('/'));
    g_mkdir_with_parents(folder.c_str(), 0755);
    ::unlink(real.c_str());
    if (::mkfifo(real.c_str(), 0666) != 0)
        throw std::runtime_error("cannot make the device node " + real);
    // O_RDWR holds both ends of the FIFO open, so the filler byte can be written without another
    // reader. O_NONBLOCK keeps UpdateFifo from hanging on it with the mutex held.
    state->fifo = CUniqueFd(::open(real.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ::fcntl(state->fifo.Get(), F_SETPIPE_SZ, 4096);
    // Nothing has ended yet, so this fills the pipe and the node starts out without POLLOUT.
    state->UpdateFifo();

    state->base = umockdev_ioctl_base_new();
    g_signal_connect(state->base, "handle-ioctl", G_CALLBACK(OnIoctl), state.get());
    g_signal_connect(state->base, "client-connected", G_CALLBACK(OnClientConnected), state.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(m_testbed, node, state->base, &error))
    {
        const std::string why = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot attach to " + std::string(node) + ": " + why);
    }

    const std::string name = std::to_string(setup.bus) + "-" + setup.port;
    const std::string devicePath =
        "/sys/devices/cendra-usb/usb" + std::to_string(setup.bus) + "/" + name;
    const std::string interfacePath = devicePath + "/" + name + ":1.0";
    // Linux numbers USB nodes with 128 minors for each bus, both counts starting at 1: bus 1
    // address 2 is minor 1, bus 2 address 3 is 128 + 2 = 130.
    const unsigned minor = (setup.bus - 1) * 128 + setup.address - 1;
    const auto& d = setup.descriptors;
    char ids[64];
    // The descriptor holds the vendor ID at offset 8 and the product ID at 10, low byte first,
    // while sysfs prints the high byte first: bytes 34 12 become "1234". A descriptor too short
    // for them gives zeros.
    std::snprintf(ids, sizeof ids, "%02x%02x", d.size() > 9 ? d[9] : 0, d.size() > 8 ? d[8] : 0);
    const std::string vendor = ids;
    std::snprintf(ids, sizeof ids, "%02x%02x", d.size() > 11 ? d[11] : 0,
                  d.size() > 10 ? d[10] : 0);
    const std::string product = ids;
    // The "P:" lines want the path without "/sys", hence substr(4). Offsets 13 and 17 pick the two
    // numbers out of "/dev/bus/usb/001/002", which works while bus and address have at most three
    // digits.
    std::string description =
        "P: " + devicePath.substr(4) + "\n" + "E: DEVNAME=" + node + "\n" +
        "E: DEVTYPE=usb_device\n" + "E: DRIVER=usb\nE: SUBSYSTEM=usb\n" +
        "E: BUSNUM=" + std::string(node + 13, 3) + "\nE: DEVNUM=" + std::string(node + 17, 3) +
        "\nE: MAJOR=189\nE: MINOR=" + std::to_string(minor) + "\n" +
        "A: busnum=" + std::to_string(setup.bus) + "\nA: devnum=" + std::to_string(setup.address) +
        "\nA: dev=189:" + std::to_string(minor) + "\nA: speed=480\n" +
        "A: bConfigurationValue=1\nA: bNumInterfaces= 1\n" + "A: idVendor=" + vendor +
        "\nA: idProduct=" + product + "\n" + "H: descriptors=" + Hex(d) + "\n\n" +
        "P: " + interfacePath.substr(4) + "\n" + "E: DEVTYPE=usb_interface\n" +
        "E: SUBSYSTEM=usb\nE: INTERFACE=255/0/0\n";
    for (const auto& [key, value] : setup.interfaceProperties)
        description += "E: " + key + "=" + value + "\n";
    description += "A: bInterfaceNumber=00\nA: bInterfaceClass=ff\nA: bAlternateSetting= 0\n";
    {
        std::lock_guard lock(m_mutex);
        // Stored before the device is announced, since from then on the testbed may call the
        // handlers with their bare pointer at any moment.
        m_states.push_back(state);
    }
    if (!umockdev_testbed_add_from_string(m_testbed, description.c_str(), &error))
    {
        const std::string why = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("umockdev refused the device: " + why);
    }
    // The constructor is private to the bus, so std::make_unique cannot reach it.
    return std::unique_ptr<CEmulatedUsbDevice>(
        new CEmulatedUsbDevice(*this, std::move(state), node, devicePath, interfacePath));
}

CEmulatedUsbDevice::CEmulatedUsbDevice(CEmulatedUsbBus& bus,
                                       std::shared_ptr<CEmulatedUsbBus::State> state,
                                       std::string node, std::string devicePath,
                                       std::string interfacePath)
    : m_bus(bus), m_state(std::move(state)), m_node(std::move(node)),
      m_devicePath(std::move(devicePath)), m_interfacePath(std::move(interfacePath))
{
}

CEmulatedUsbDevice::~CEmulatedUsbDevice()
{
    Unplug();
}

void CEmulatedUsbDevice::Complete(std::uint64_t id, int status, std::span<const std::uint8_t> in,
                                  std::size_t done)
{
    std::lock_guard lock(m_state->mutex);
    const auto found = m_state->urbs.find(id);
    if (found != m_state->urbs.end())
        m_state->End(found->second, status, in, done);
}

void CEmulatedUsbDevice::Unplug()
{
    // Makes a second call harmless, above all the destructor's after an explicit Unplug.
    if (!m_plugged)
        return;
    m_plugged = false;
    {
        std::lock_guard lock(m_state->mutex);
        // Cleared under the lock: a callback that is running finishes first and no new one starts,
        // so the function object may be destroyed once Unplug has returned.
        m_state->function = nullptr;
        m_state->gone = true;
        for (auto& [id, urb] : m_state->urbs)
            m_state->End(urb, -ESHUTDOWN, {}, 0);
    }
    umockdev_testbed_uevent(m_bus.m_testbed, m_interfacePath.c_str(), "remove");
    umockdev_testbed_uevent(m_bus.m_testbed, m_devicePath.c_str(), "remove");
    umockdev_testbed_remove_device(m_bus.m_testbed, m_interfacePath.c_str());
    umockdev_testbed_remove_device(m_bus.m_testbed, m_devicePath.c_str());
    // Processes that still have the node open keep being answered (ENODEV) by the state.
    umockdev_testbed_detach_ioctl(m_bus.m_testbed, m_node.c_str(), nullptr);
}

} // namespace Sim
