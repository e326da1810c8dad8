/*
 * Presents a device node that appears in a private directory as an emulated USB device, and turns
 * the host's URBs into requests on that node. A worker thread takes both directory changes and
 * transfer completions from one queue, while the bus calls the On... methods. The two sides share
 * the state guarded by m_mutex. Under that lock, finished transfers are only noted in m_endings;
 * Finish hands them to the bus once the lock is free. The generation number ties completions to
 * the handle they came from, so that late ones from a closed handle are ignored.
 */
#include "tools/sim/UsbFrontEnd.h"

#include "tools/sim/DeviceControls.h"
#include "usb/DriverInterface.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Sim
{
namespace
{

// Bit 7 of an endpoint address marks the direction towards the host, so 0x01 and 0x81 are both
// endpoint 1.
constexpr std::uint8_t kBulkOut = 0x01;
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kInterruptIn = 0x82;
constexpr std::size_t kPacketSize = 512; // high speed bulk
constexpr std::uintptr_t kChanged = 0;   // a posted completion: the node directory changed

// Multi-byte fields are little-endian: product type 46 becomes 0x2E, 0x00. The configuration's
// total length, 39, is 9 + 9 + 3 * 7 bytes and must follow any change to the interface or
// endpoints, as must the endpoint count of 3. The bulk packet size 0x00, 0x02 is 512 and has to
// agree with kPacketSize.
std::vector<std::uint8_t> Descriptors(const Options& options)
{
    const std::uint16_t vendor = Kelm::USB::kMakerVendorId;
    const std::uint16_t product = static_cast<std::uint16_t>(options.productType);
    const std::uint16_t release = options.hardwareVersion;
    return {// device
            18, 1, 0x00, 0x02, 0xFF, 0x00, 0x00, 64, static_cast<std::uint8_t>(vendor),
            static_cast<std::uint8_t>(vendor >> 8), static_cast<std::uint8_t>(product),
            static_cast<std::uint8_t>(product >> 8), static_cast<std::uint8_t>(release),
            static_cast<std::uint8_t>(release >> 8), kManufacturerString, kProductString,
            kSerialString, 1,
            // configuration 1: one interface, bus powered
            9, 2, 39, 0, 1, 1, 0, 0x80, 50,
            // interface 0: vendor class, subclass 0 (the generic control interface)
            9, 4, 0, 0, 3, 0xFF, 0x00, 0x00, kInterfaceStringIndex,
            // endpoints
            7, 5, kBulkOut, 2, 0x00, 0x02, 0, 7, 5, kBulkIn, 2, 0x00, 0x02, 0, 7, 5, kInterruptIn,
            3, 16, 0, 1};
}

std::string MakeNodeDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/cendra-usb-XXXXXX";
    // The suffix takes 18 characters, so a TMPDIR of up to 32 is used and a longer one gives way
    // to /tmp, as does a relative or empty one.
    if (pattern.size() > 50)
        pattern = "/tmp/cendra-usb-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a private device directory");
    return pattern;
}

// The status a URB ends with when the node's request failed with error.
int UrbStatus(int error)
{
    switch (error)
    {
    // ENODEV and ECANCELED both count as the device having left. EPIPE is a stall, and any error
    // not listed is reported as a protocol error.
    case 0:
        return 0;
    case ENODEV:
    case ECANCELED:
        return -ESHUTDOWN;
    case EPIPE:
        return -EPIPE;
    case ETIMEDOUT:
        return -ETIMEDOUT;
    default:
        return -EPROTO;
    }
}

} // namespace

CUsbFrontEnd::CUsbFrontEnd(const Options& options, LineSink print)
    : m_options(options), m_print(std::move(print)), m_nodeDirectory(MakeNodeDirectory()),
      m_readBuffer(Kelm::USB::kTransferBufferSize)
{
}

// The watch goes first so that it adds no more changes, then the worker is stopped and joined, and
// only then is the device unplugged from this thread. The directory is removed last, because rmdir
// fails on one that is not empty.
CUsbFrontEnd::~CUsbFrontEnd()
{
    m_watch.reset();
    if (m_thread.joinable())
    {
        {
            std::lock_guard lock(m_mutex);
            m_changes.push_back({Platform::DeviceChange::Kind::Unknown, "stop"});
        }
        m_queue.Post(kChanged);
        m_thread.join();
    }
    Unplug();
    ::rmdir(m_nodeDirectory.c_str());
}

int CUsbFrontEnd::Start()
{
    m_watch = std::make_unique<Platform::CDeviceChangeWatch>(
        [this](const Platform::DeviceChange& change)
        {
            // The trailing slash keeps out a sibling directory whose name merely begins with this
            // one's.
            if (!change.path.starts_with(m_nodeDirectory + "/"))
                return;
            {
                std::lock_guard lock(m_mutex);
                m_changes.push_back(change);
            }
            m_queue.Post(kChanged);
        });
    ::setenv("HARRIK_USB_DIR", m_nodeDirectory.c_str(), 1);
    // A failure returns before the thread exists, which is why the destructor tests joinable.
    if (const int error = m_watch->Start())
        return error;
    m_thread = std::thread(&CUsbFrontEnd::Run, this);
    m_print("usb: emulated bus ready, UMOCKDEV_DIR=" + Root());
    return 0;
}

void CUsbFrontEnd::Run()
{
    for (;;)
    {
        const Platform::Completion completion = m_queue.Get();
        std::vector<Ending> endings;
        if (completion.kind == Platform::CompletionKind::Posted)
        {
            // Takes all the waiting changes at once. If two were queued before the worker woke,
            // the first completion handles both and the second finds an empty list.
            std::deque<Platform::DeviceChange> changes;
            {
                std::lock_guard lock(m_mutex);
                changes.swap(m_changes);
            }
            for (const Platform::DeviceChange& change : changes)
            {
                // No watched path can equal this word, since the watch callback passes on only
                // paths inside the node directory.
                if (change.path == "stop")
                    return;
                if (change.kind == Platform::DeviceChange::Kind::Removal &&
                    change.path == m_nodePath)
                    Unplug();
                else if (change.kind == Platform::DeviceChange::Kind::Arrival)
                {
                    // At most one device is plugged in at a time, so an arrival replaces the
                    // present one even if its removal has not been seen.
                    Unplug();
                    Plug(change.path);
                }
            }
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            // Completions carry the generation their handle was associated with. LetGo raises the
            // number, so a result of the old handle cannot end a transfer of the new one.
            if (completion.key != m_generation)
                continue; // a handle let go since
            if (completion.kind == Platform::CompletionKind::Read)
            {
                m_reading = false;
                if (completion.error == 0)
                {
                    // The bytes are copied out before Pump runs, because Pump may start the next
                    // read into the same buffer.
                    m_received.emplace_back(m_readBuffer.begin(),
                                            m_readBuffer.begin() + completion.bytes);
                    Pump();
                }
            }
            else if (m_writeUrb)
            {
                m_endings.push_back({*m_writeUrb,
                                     UrbStatus(completion.error),
                                     {},
                                     completion.error == 0 ? completion.bytes : 0});
                m_writeUrb.reset();
            }
        }
        Finish(endings);
    }
}

void CUsbFrontEnd::Plug(const std::string& nodePath)
{
    UsbDeviceSetup setup;
    // Cycles through 1 to 127, the addresses USB allows a configured device: 0 gives 1, 126 gives
    // 127 and 127 gives 1 again.
    m_address = m_address % 127 + 1;
    setup.address = m_address;
    setup.descriptors = Descriptors(m_options);
    const std::string driver(m_options.legacyDriver ? Kelm::USB::kLegacyDriverPrefix
                                                    : std::string_view("harrik-usb"));
    setup.interfaceProperties = {{"ID_VENDOR_ID", "c3da"}};
    // Without the rule udev gives the interface no class, and no host lists it.
    if (m_options.udevRules.empty() ||
        ::access((m_options.udevRules + "/70-harrik-usb.rules").c_str(), F_OK) == 0)
    {
        setup.interfaceProperties.push_back({"HARRIK_USB_CLASS", kControlClass});
        setup.interfaceProperties.push_back({"HARRIK_USB_DRIVER", driver});
    }
    // Held until m_device is set, because OnSubmit drops a request when it finds no device.
    std::lock_guard lock(m_mutex);
    m_nodePath = nodePath;
    try
    {
        m_device = m_bus.Plug(setup, *this);
    }
    catch (const std::runtime_error& error)
    {
        m_print(std::string("usb: cannot plug in: ") + error.what());
        return;
    }
    m_print("usb: plugged in at " + m_device->NodePath());
}

// Detaches the device from the shared state under the lock, then talks to the bus without it, so
// that callbacks made meanwhile can take m_mutex.
void CUsbFrontEnd::Unplug()
{
    std::unique_ptr<CEmulatedUsbDevice> device;
    std::vector<Ending> owed;
    {
        std::lock_guard lock(m_mutex);
        // The instrument confirms every transfer it took before it leaves (a restart request
        // is one), but its leaving may be noticed before the confirmation is read: take it now,
        // so that the host sees its last write end well, as it would on a port.
        if (m_writeUrb && m_handle)
        {
            std::size_t bytes = 0;
            const int error =
                m_handle->Result(Platform::Transfer::Write, bytes, std::chrono::seconds(1));
            // A write still unconfirmed after the second gets no ending here; unplugging the
            // device ends it.
            if (error != EINPROGRESS)
                owed.push_back({*m_writeUrb, UrbStatus(error), {}, error == 0 ? bytes : 0});
        }
        device = std::move(m_device);
        LetGo();
        m_nodePath.clear();
        m_endings.clear();
    }
    if (device)
    {
        // The owed endings must come before Unplug, which would otherwise end those transfers as
        // shut down.
        for (const Ending& ending : owed)
            device->Complete(ending.id, ending.status, ending.in, ending.done);
        device->Unplug();
        m_print("usb: unplugged from " + device->NodePath());
    }
}

// Expects m_mutex to be held. Drops the handle with everything gathered for its holder, including
// a partial frame and unread replies, so that the next claim starts afresh.
void CUsbFrontEnd::LetGo()
{
    m_handle.reset();
    m_holder = nullptr;
    ++m_generation;
    m_frame.clear();
    m_frameUrbs.clear();
    m_writeUrb.reset();
    m_inUrbs.clear();
    m_received.clear();
    m_reading = false;
}

// The swap under the lock gives each ending to one caller only, even when the worker and OnSubmit
// get here together. Complete is then called with the lock free.
void CUsbFrontEnd::Finish(std::vector<Ending>& endings)
{
    CEmulatedUsbDevice* device;
    {
        std::lock_guard lock(m_mutex);
        endings.swap(m_endings);
        device = m_device.get();
    }
    // A device unplugged meanwhile has ended every transfer itself.
    if (device)
    {
        for (const Ending& ending : endings)
            device->Complete(ending.id, ending.status, ending.in, ending.done);
    }
    endings.clear();
}

int CUsbFrontEnd::OnClaim(UsbClient client, unsigned interface)
{
    std::lock_guard lock(m_mutex);
    if (interface != 0)
        return EINVAL;
    // A repeated claim by the holder succeeds without reopening the node, which keeps its
    // transfers going.
    if (m_holder == client)
        return 0;
    if (m_holder)
        return EBUSY;
    std::unique_ptr<Platform::CDeviceHandle> handle;
    const int error =
        Platform::CDeviceHandle::Open(m_nodePath, Platform::DeviceAccess::Data, handle);
    // A node that refuses access looks to the host like an interface in use; any other failure
    // looks like a missing device.
    if (error == EACCES)
        return EBUSY;
    if (error != 0)
        return ENODEV;
    // Raised before Associate, so the new handle's completions carry a key that no earlier handle
    // had.
    ++m_generation;
    m_queue.Associate(*handle, m_generation);
    m_handle = std::move(handle);
    m_holder = client;
    return 0;
}

void CUsbFrontEnd::OnRelease(UsbClient client, unsigned)
{
    std::lock_guard lock(m_mutex);
    if (m_holder == client)
        LetGo();
}

void CUsbFrontEnd::OnGone(UsbClient client)
{
    OnRelease(client, 0);
}

void CUsbFrontEnd::OnSubmit(const UsbRequest& request)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_device)
            return; // being unplugged, which ends every transfer with -ESHUTDOWN
        // Control requests are served for any client, but the other endpoints only for the one
        // that claimed the interface. An interrupt IN request from the holder is neither answered
        // nor queued here, so it stays pending until it is discarded or the device goes.
        if (request.type == USBDEVFS_URB_TYPE_CONTROL)
            Control(request);
        else if (request.client != m_holder)
            m_endings.push_back({request.id, -EPIPE, {}, 0});
        else if (request.endpoint == kBulkOut)
            BulkOut(request);
        else if (request.endpoint == kBulkIn)
        {
            m_inUrbs.push_back(request);
            Pump();
        }
        else if (request.endpoint != kInterruptIn)
            m_endings.push_back({request.id, -EPIPE, {}, 0});
    }
    std::vector<Ending> endings;
    Finish(endings);
}

void CUsbFrontEnd::OnDiscard(const UsbRequest& request)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_inUrbs, [&](const UsbRequest& r) { return r.id == request.id; });
    // A frame that has lost one of its URBs cannot be completed, so the part gathered so far is
    // thrown away.
    if (std::erase(m_frameUrbs, request.id) != 0)
    {
        m_frame.clear();
        m_frameUrbs.clear();
    }
    // Only the link to the URB is cut: the node still carries out the write, and Run then finds no
    // URB to end.
    if (m_writeUrb == request.id)
        m_writeUrb.reset();
}

void CUsbFrontEnd::Control(const UsbRequest& request)
{
    if (request.out.size() < 8)
    {
        m_endings.push_back({request.id, -EPIPE, {}, 0});
        return;
    }
    // The request starts with the 8-byte setup packet, whose last two bytes are the data length,
    // low byte first: 0x00, 0x01 means 256. Bit 7 of the first byte marks a request that reads
    // from the device.
    const std::size_t length = request.out[6] | request.out[7] << 8;
    const bool in = (request.out[0] & 0x80) != 0;
    std::vector<std::uint8_t> answer(in ? length : 0);
    std::size_t returned = 0;
    int error = 0;
    // A device answers control requests whoever holds its interface; the node needs a handle.
    if (m_handle)
        error = m_handle->IoControl(Kelm::USB::IoControl::kControlTransfer, request.out, answer,
                                    returned);
    else
    {
        std::unique_ptr<Platform::CDeviceHandle> handle;
        error = Platform::CDeviceHandle::Open(m_nodePath, Platform::DeviceAccess::Query, handle);
        if (error == 0)
            error = handle->IoControl(Kelm::USB::IoControl::kControlTransfer, request.out, answer,
                                      returned);
        else if (error == EACCES)
            error = EPIPE;
    }
    // Cuts the buffer to what the node returned, so a short answer reaches the host as short.
    answer.resize(returned);
    m_endings.push_back(
        {request.id, UrbStatus(error), std::move(answer), in ? 0 : request.out.size() - 8});
}

// Gathers bulk packets into one frame, since the node takes a frame as a single write. OnSubmit
// calls this only for the holder, so m_handle is set.
void CUsbFrontEnd::BulkOut(const UsbRequest& request)
{
    m_frame.insert(m_frame.end(), request.out.begin(), request.out.end());
    m_frameUrbs.push_back(request.id);
    // The frame's first four bytes give its whole length, high byte first, with themselves
    // included.
    const std::size_t length = m_frame.size() >= 4
                                   ? std::size_t{m_frame[0]} << 24 | std::size_t{m_frame[1]} << 16 |
                                         std::size_t{m_frame[2]} << 8 | m_frame[3]
                                   : 0;
    // A short or empty packet ends the frame whatever its length field says. For 1,500 bytes sent
    // as 1,024 and 476, the first URB is full packets and 1,024 < 1,500, so it waits; the second
    // is short and triggers the write.
    const bool shortPacket = request.out.size() % kPacketSize != 0 || request.out.empty();
    if (!shortPacket && m_frame.size() < length)
    {
        // More of the frame is to come: these packets are taken.
        m_endings.push_back({request.id, 0, {}, request.out.size()});
        return;
    }
    const int error = m_handle->WriteAsync(m_frame);
    for (std::size_t i = 0; i + 1 < m_frameUrbs.size(); ++i)
        m_endings.push_back({m_frameUrbs[i], 0, {}, 0});
    // A write that could not start ends its URB at once. Otherwise the URB stays open until Run
    // sees the completion, so the host learns the node's own result.
    if (error != 0)
        m_endings.push_back({request.id, UrbStatus(error), {}, 0});
    else
        m_writeUrb = request.id;
    m_frame.clear();
    m_frameUrbs.clear();
}

// Expects m_mutex to be held. Pairs data read from the node with waiting IN URBs, oldest first,
// and is called whenever either side gains an entry.
void CUsbFrontEnd::Pump()
{
    while (!m_received.empty() && !m_inUrbs.empty())
    {
        std::vector<std::uint8_t> data = std::move(m_received.front());
        m_received.pop_front();
        std::size_t at = 0;
        // The body runs at least once, so that an empty read still ends one URB, with no data.
        do
        {
            const UsbRequest urb = m_inUrbs.front();
            m_inUrbs.pop_front();
            const std::size_t part = std::min(urb.length, data.size() - at);
            // 700 bytes fill a 512-byte URB and put 188 in the next. With no next URB, the first
            // ends with -EOVERFLOW and the remaining 188 bytes are dropped.
            const bool overflow = at + part < data.size() && m_inUrbs.empty();
            m_endings.push_back(
                {urb.id, overflow ? -EOVERFLOW : 0,
                 std::vector<std::uint8_t>(data.begin() + at, data.begin() + at + part), 0});
            at += part;
            // A transfer that fills its URB exactly goes on in the next one.
        } while (at < data.size() && !m_inUrbs.empty());
    }
    // The node is read only while a URB waits and nothing is left over, and one read at a time
    // because all share m_readBuffer. If the read cannot start, m_reading stays false and the next
    // call tries again.
    if (m_received.empty() && !m_inUrbs.empty() && !m_reading && m_handle)
        m_reading = m_handle->ReadAsync(m_readBuffer) == 0;
}

} // namespace Sim
