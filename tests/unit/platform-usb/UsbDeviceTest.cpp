// The libusb backend behind CDeviceHandle, tested as libusb tests itself: scripted devices on a
// umockdev testbed owned by this process, which also runs under umockdev's preload library. Each
// device answers from a small script and records every request (URB) that libusb sends it.

#include "platform/CompletionQueue.h"
#include "platform/DeviceChangeWatch.h"
#include "platform/DeviceEnumeration.h"
#include "platform/DeviceHandle.h"
#include "platform/WaitableEvent.h"
#include "tools/sim/EmulatedUsb.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <mutex>
#include <numeric>
#include <sys/ioctl.h>

namespace
{

using namespace Platform;
using Bytes = std::vector<std::uint8_t>;

// The class that Plug gives to every scripted device. No device carries kTraceClass, so a listing
// by that class must not contain the test's path.
constexpr const char* kControlClass = "{CB3ED981-6125-4047-BC2A-292E370CC89A}";
constexpr const char* kTraceClass = "{5A4DCD0E-A5FA-4778-BF05-A02574BF7341}";
// Takes a setup packet as its input and returns the data that the device answers.
constexpr std::uint32_t kControlTransfer = 0x222100;

// The tests' expected string indices and interface number, and the endpoints 0x01, 0x81 and 0x82
// that they watch, have to agree with these bytes; change them together.
Bytes Descriptors()
{
    return {18,   1, 0x00, 0x02, 0xFF, 0,  0, 64,   0xDA, 0xC3, 46,   0,    2, 0, 1,
            2,    3, 1,    9,    2,    39, 0, 1,    1,    0,    0x80, 50,   9, 4, 0,
            0,    3, 0xFF, 0,    0,    4,  7, 5,    0x01, 2,    0x00, 0x02, 0, 7, 5,
            0x81, 2, 0x00, 0x02, 0,    7,  5, 0x82, 3,    16,   0,    1};
}

// USB sends the 16-bit fields low byte first: SetupPacket(0x80, 6, 0x0302, 0x0409, 2) gives 80 06
// 02 03 09 04 02 00. The result serves both as input to an I/O control and as key in the script's
// table.
Bytes SetupPacket(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::uint16_t length)
{
    return {type,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

// A device that answers control requests from a table, takes bulk OUT at once, and keeps IN and
// interrupt requests until the test ends them.
class CScriptedDevice : public Sim::IUsbFunction
{
public:
    // The status is that of a finished URB: 0 or a negative errno value, as in the kernel.
    struct Answer
    {
        int status;
        Bytes data;
    };

    // Setup packet and answer; others stall. A list, not a map: GCC 12 at -O3 sees an overread in
    // the ordering of byte vectors that cannot happen.
    std::vector<std::pair<Bytes, Answer>> controls;
    int claimResult = 0;  // what a claim by a client that holds nothing answers
    bool holdOut = false; // bulk OUT requests wait for the test

    // A claim by a second client is refused before claimResult is looked at. The holder is
    // recorded only when the claim succeeds, so a scripted refusal leaves the interface free.
    int OnClaim(Sim::UsbClient client, unsigned) override
    {
        std::lock_guard lock(mutex);
        if (holder && holder != client)
            return EBUSY;
        if (claimResult == 0)
            holder = client;
        return claimResult;
    }
    void OnRelease(Sim::UsbClient client, unsigned) override { OnGone(client); }
    // Also ends a release. The comparison matters: a client that was refused the claim and then
    // goes away must not free the interface for which another client still holds the claim.
    void OnGone(Sim::UsbClient client) override
    {
        std::lock_guard lock(mutex);
        if (holder == client)
            holder = nullptr;
    }
    // Records the request first and answers it afterwards, outside the lock. A test that has seen
    // a completion can therefore rely on the request being in the list. Bulk IN and interrupt
    // requests match neither branch below and stay pending until the test completes them; so does
    // bulk OUT while holdOut is set.
    void OnSubmit(const Sim::UsbRequest& request) override
    {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        changed.notify_all();
        if (request.type == USBDEVFS_URB_TYPE_CONTROL)
        {
            // The whole setup packet is compared, length field included, so a request that asks
            // for a different number of bytes than scripted ends in a stall (-EPIPE).
            const auto found = std::find_if(controls.begin(), controls.end(),
                                            [&](const auto& c) { return c.first == request.out; });
            if (found == controls.end())
                device->Complete(request.id, -EPIPE, {});
            else
                device->Complete(request.id, found->second.status, found->second.data);
        }
        else if (!(request.endpoint & 0x80) && !holdOut)
            device->Complete(request.id, 0, {}, request.out.size());
    }
    // Only notes the id, for WaitDiscarded; the script itself sends no completion for a discarded
    // request.
    void OnDiscard(const Sim::UsbRequest& request) override
    {
        {
            std::lock_guard lock(mutex);
            discarded.push_back(request.id);
        }
        changed.notify_all();
    }

    // The requests on an endpoint so far, waiting up to 5 s until there are at least count.
    std::vector<Sim::UsbRequest> On(std::uint8_t endpoint, std::size_t count = 0)
    {
        std::unique_lock lock(mutex);
        std::vector<Sim::UsbRequest> found;
        // The wait may evaluate its condition several times, so each pass rebuilds the list from
        // empty; otherwise earlier finds would be counted twice. With count 0 it returns at once
        // with what is there. After a timeout the list is shorter than asked for, so callers check
        // its size.
        changed.wait_for(lock, std::chrono::seconds(5),
                         [&]
                         {
                             found.clear();
                             for (const Sim::UsbRequest& r : requests)
                                 if (r.endpoint == endpoint && r.type != USBDEVFS_URB_TYPE_CONTROL)
                                     found.push_back(r);
                             return found.size() >= count;
                         });
        return found;
    }
    // Returns false if the discard has not arrived within 5 s. A wait is needed because the
    // discard is seen on the emulation's side, not in the test's own flow.
    bool WaitDiscarded(std::uint64_t id)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, std::chrono::seconds(5),
            [&] { return std::find(discarded.begin(), discarded.end(), id) != discarded.end(); });
    }

    // Not owned: the fixture holds the device and sets this pointer after plugging it in. OnSubmit
    // uses it unchecked, so no request may come earlier.
    Sim::CEmulatedUsbDevice* device = nullptr;
    // Guards requests, discarded and holder. The scripted settings controls, claimResult and
    // holdOut are read without it in OnSubmit, so tests change them only while no request is on
    // its way.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sim::UsbRequest> requests;
    std::vector<std::uint64_t> discarded;
    Sim::UsbClient holder = nullptr;
};

// One bus for the whole process, created at the first Plug and shared by all tests, which is why
// each device needs an address of its own.
Sim::CEmulatedUsbBus& Bus()
{
    static Sim::CEmulatedUsbBus bus;
    return bus;
}

class UsbDeviceTest : public ::testing::Test
{
protected:
    // May be called more than once in a test; the new device then replaces the old one, while the
    // script with its recorded requests stays the same.
    void Plug(std::uint32_t capabilities = 0)
    {
        static unsigned address = 1;
        Sim::UsbDeviceSetup setup;
        // Counts on across tests, so no address is used twice in a run. The first device gets 2.
        setup.address = ++address;
        setup.descriptors = Descriptors();
        setup.capabilities = capabilities;
        setup.interfaceProperties = {{"HARRIK_USB_CLASS", kControlClass},
                                     {"HARRIK_USB_DRIVER", "harrik-usb"}};
        device = Bus().Plug(setup, script);
        script.device = device.get();
        char path[64];
        // Has to match the path that the enumeration builds for the interface, since the tests
        // compare the two as text. Address 2 gives "usb:001/002/1-1:1.0".
        std::snprintf(path, sizeof path, "usb:001/%03u/1-1:1.0", setup.address);
        this->path = path;
    }
    void TearDown() override
    {
        // A test that has unplugged its device leaves the pointer set, so Unplug is then called a
        // second time here.
        if (device)
            device->Unplug();
    }

    std::unique_ptr<CDeviceHandle> OpenData()
    {
        std::unique_ptr<CDeviceHandle> handle;
        EXPECT_EQ(CDeviceHandle::Open(path, DeviceAccess::Data, handle), 0);
        return handle;
    }

    // Declared before the device, and so destroyed after it: the device reports to the script for
    // as long as it exists.
    CScriptedDevice script;
    std::unique_ptr<Sim::CEmulatedUsbDevice> device;
    std::string path;
};

TEST_F(UsbDeviceTest, ListsClassedInterfacesByClassAndBusAddress)
{
    Plug();
    std::vector<std::string> paths;
    // The listing covers the whole bus, so the test looks for its own path instead of comparing
    // the complete list.
    ASSERT_EQ(EnumerateDevices(kControlClass, paths), 0);
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    ASSERT_EQ(EnumerateDevices(kTraceClass, paths), 0);
    EXPECT_EQ(std::find(paths.begin(), paths.end(), path), paths.end());
    device->Unplug();
    ASSERT_EQ(EnumerateDevices(kControlClass, paths), 0);
    EXPECT_EQ(std::find(paths.begin(), paths.end(), path), paths.end());
}

TEST_F(UsbDeviceTest, WatchReportsArrivalAndRemovalWithThePath)
{
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<DeviceChange> changes;
    // Declared after the mutex, the condition and the list that its callback uses, so that it is
    // destroyed before them.
    CDeviceChangeWatch watch(
        [&](const DeviceChange& change)
        {
            std::lock_guard lock(mutex);
            changes.push_back(change);
            seen.notify_all();
        });
    // Started before the device is plugged in, so that its appearance counts as a change.
    ASSERT_EQ(watch.Start(), 0);
    Plug();
    std::unique_lock lock(mutex);
    // An interface gone before its arrival is read can no longer be described: the watch then
    // reports an unknown change, which the manager answers with a scan.
    ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(5), [&] { return changes.size() >= 1; }));
    // The callback takes this mutex as well. Holding it while unplugging would keep the watch from
    // delivering the removal.
    lock.unlock();
    device->Unplug();
    lock.lock();
    ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(5), [&] { return changes.size() >= 2; }));
    EXPECT_EQ(changes[0].kind, DeviceChange::Kind::Arrival);
    EXPECT_EQ(changes[0].path, path);
    EXPECT_EQ(changes[1].kind, DeviceChange::Kind::Removal);
    EXPECT_EQ(changes[1].path, path);
}

TEST_F(UsbDeviceTest, IoControlsFromDescriptorsPropertiesAndControlTransfers)
{
    Plug();
    const Bytes stringLength = SetupPacket(0x80, 6, 0x0302, 0x0409, 2);
    const Bytes vendorVersion = SetupPacket(0xC0, 4, 0, 0, 2);
    const Bytes vendorShort = SetupPacket(0xC0, 5, 0, 0, 2);
    // The third answer has one byte where two are asked for: a short answer must come back as a
    // success with the shorter length, not as an error.
    script.controls = {
        {stringLength, {0, {14, 3}}}, {vendorVersion, {0, {98, 0}}}, {vendorShort, {0, {6}}}};
    std::unique_ptr<CDeviceHandle> handle;
    ASSERT_EQ(CDeviceHandle::Open(path, DeviceAccess::Query, handle), 0);
    struct Case
    {
        const char* what;
        std::uint32_t code;
        Bytes input;
        int error;
        Bytes output;
    };
    // The string and interface codes have no entry in the script, so their answers must come from
    // the descriptors. The two-byte setup packet must fail with EINVAL; had it reached the device,
    // the stall would show as EPIPE instead.
    const Case cases[] = {
        {"driver name", 0x222080, {}, 0, {'h', 'a', 'r', 'r', 'i', 'k', '-', 'u', 's', 'b'}},
        {"manufacturer string", 0x2220C0, {}, 0, {1}},
        {"product string", 0x2220C4, {}, 0, {2}},
        {"serial string", 0x2220C8, {}, 0, {3}},
        {"interface string", 0x2220CC, {}, 0, {4}},
        {"interface number", 0x2220D0, {}, 0, {0, 0}},
        {"string length", kControlTransfer, stringLength, 0, {14, 3}},
        {"vendor request", kControlTransfer, vendorVersion, 0, {98, 0}},
        {"short answer", kControlTransfer, vendorShort, 0, {6}},
        {"stall", kControlTransfer, SetupPacket(0xC0, 77, 0, 0, 2), EPIPE, {}},
        {"setup too short", kControlTransfer, {0xC0, 4}, EINVAL, {}},
        {"unknown code", 0x222FFC, {}, EINVAL, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes output(255);
        // A value that no case expects. If a successful call forgot to set the length, 99 bytes
        // would be compared with the expected output and the case would fail.
        std::size_t returned = 99;
        EXPECT_EQ(handle->IoControl(c.code, c.input, output, returned), c.error);
        if (c.error == 0)
        {
            EXPECT_EQ(Bytes(output.begin(), output.begin() + returned), c.output);
        }
    }
    // Bulk transfers need a data handle.
    Bytes buffer(64);
    EXPECT_EQ(handle->ReadAsync(buffer), EBADF);
}

TEST_F(UsbDeviceTest, OpenIsExclusiveAndAHeldInterfaceIsBusy)
{
    Plug();
    std::unique_ptr<CDeviceHandle> first = OpenData();
    std::unique_ptr<CDeviceHandle> second;
    EXPECT_EQ(CDeviceHandle::Open(path, DeviceAccess::Query, second), EACCES);
    // Closed but not destroyed: closing alone has to give up the exclusive hold.
    first->Close();
    // A holder that has closed no longer counts.
    EXPECT_EQ(CDeviceHandle::Open(path, DeviceAccess::Query, second), 0);
    // Lets go of the path, so that the next EACCES can only come from the refused claim and not
    // from a handle still open in this process.
    second.reset();

    script.claimResult = EBUSY; // claimed by another process, or bound to a kernel driver
    EXPECT_EQ(CDeviceHandle::Open(path, DeviceAccess::Data, second), EACCES);
    EXPECT_EQ(CDeviceHandle::Open("usb:001/200/1-9:1.0", DeviceAccess::Data, second), ENOENT);
}

TEST_F(UsbDeviceTest, BulkWriteSplitIntoUrbsOrSentWhole)
{
    struct Case
    {
        const char* what;
        std::uint32_t capabilities;
        std::vector<std::size_t> urbs;
    };
    // 65558 bytes are four URBs of 16384, together 65536, and a rest of 22. A device that reports
    // scatter-gather gets them in a single URB.
    const Case cases[] = {
        {"no capabilities: libusb splits", 0, {16384, 16384, 16384, 16384, 22}},
        {"scatter-gather", USBDEVFS_CAP_BULK_SCATTER_GATHER, {65558}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The script outlives each round's device; without this the second round would also count
        // the first round's five URBs.
        script.requests.clear();
        Plug(c.capabilities);
        std::unique_ptr<CDeviceHandle> handle = OpenData();
        CCompletionQueue queue;
        ASSERT_EQ(queue.Associate(*handle, 7), 0);
        Bytes frame(65558);
        std::iota(frame.begin(), frame.end(), 0);
        ASSERT_EQ(handle->WriteAsync(frame), 0);
        const Completion done = queue.Get();
        EXPECT_EQ(done.key, 7u);
        EXPECT_EQ(done.kind, CompletionKind::Write);
        EXPECT_EQ(done.error, 0);
        EXPECT_EQ(done.bytes, frame.size());
        Bytes received;
        std::vector<std::size_t> sizes;
        // No waiting count is needed: the write has completed, and the script records each URB
        // before it answers it.
        for (const Sim::UsbRequest& urb : script.On(0x01))
        {
            sizes.push_back(urb.out.size());
            received.insert(received.end(), urb.out.begin(), urb.out.end());
        }
        EXPECT_EQ(sizes, c.urbs);
        EXPECT_EQ(received, frame);
        // One byte more than the largest write. It is refused by the call itself, so nothing is
        // queued for it.
        Bytes tooLarge(65559);
        EXPECT_EQ(handle->WriteAsync(tooLarge), EMSGSIZE);
        handle.reset();
        device->Unplug();
    }
}

TEST_F(UsbDeviceTest, ReadEndsWithTheDevicesShortTransfer)
{
    Plug();
    std::unique_ptr<CDeviceHandle> handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(queue.Associate(*handle, 3), 0);
    Bytes buffer(49152);
    ASSERT_EQ(handle->ReadAsync(buffer), 0);
    // libusb asks for the 48 KiB in URBs of 16 KiB; a short first one ends the transfer.
    const std::vector<Sim::UsbRequest> urbs = script.On(0x81, 3);
    ASSERT_EQ(urbs.size(), 3u);
    const Bytes frame = {0, 0, 0, 18, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 4, 0xAB, 0xCD};
    device->Complete(urbs[0].id, 0, frame);
    const Completion done = queue.Get();
    EXPECT_EQ(done.kind, CompletionKind::Read);
    EXPECT_EQ(done.error, 0);
    ASSERT_EQ(done.bytes, frame.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 18), frame);
    // The last of the three can no longer deliver anything that belongs to this transfer; left
    // pending, it would swallow data meant for the next read.
    EXPECT_TRUE(script.WaitDiscarded(urbs[2].id));
    std::size_t bytes = 0;
    // The outcome can also be asked of the handle, and must agree with the one taken from the
    // queue.
    EXPECT_EQ(handle->Result(Transfer::Read, bytes), 0);
    EXPECT_EQ(bytes, frame.size());
}

TEST_F(UsbDeviceTest, CancelEndsPendingTransfersAndTheHandleGoesOn)
{
    Plug();
    // Without this the script would answer the write at once and there would be nothing left to
    // cancel.
    script.holdOut = true;
    std::unique_ptr<CDeviceHandle> handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(queue.Associate(*handle, 5), 0);
    Bytes buffer(1024);
    ASSERT_EQ(handle->ReadAsync(buffer), 0);
    ASSERT_EQ(handle->WriteAsync(Bytes(100, 1)), 0);
    // Waits until both requests have reached the device, so that Cancel meets transfers that are
    // really in flight.
    const std::vector<Sim::UsbRequest> in = script.On(0x81, 1);
    const std::vector<Sim::UsbRequest> out = script.On(0x01, 1);
    ASSERT_FALSE(in.empty());
    ASSERT_FALSE(out.empty());
    handle->Cancel();
    int ended = 0;
    for (int i = 0; i < 2; ++i)
    {
        const Completion c = queue.Get();
        EXPECT_EQ(c.error, ECANCELED);
        // The two ends may arrive in either order. A read sets bit 1 and a write bit 2, so 3 means
        // one of each, whereas two reads would leave 1.
        ended |= c.kind == CompletionKind::Read ? 1 : 2;
    }
    EXPECT_EQ(ended, 3);
    EXPECT_TRUE(script.WaitDiscarded(in[0].id));
    EXPECT_TRUE(script.WaitDiscarded(out[0].id));
    // Still usable.
    script.holdOut = false;
    ASSERT_EQ(handle->WriteAsync(Bytes(10, 2)), 0);
    const Completion again = queue.Get();
    EXPECT_EQ(again.kind, CompletionKind::Write);
    EXPECT_EQ(again.error, 0);
    EXPECT_EQ(again.bytes, 10u);
}

TEST_F(UsbDeviceTest, DeviceVanishingEndsEverythingPendingWithENODEV)
{
    Plug();
    script.holdOut = true;
    std::unique_ptr<CDeviceHandle> handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(queue.Associate(*handle, 9), 0);
    Bytes buffer(49152);
    ASSERT_EQ(handle->ReadAsync(buffer), 0);
    ASSERT_EQ(handle->WriteAsync(Bytes(65558, 3)), 0);
    // Waits for all five URBs of the write (four of 16384 bytes and one of 22), so that the device
    // vanishes in the middle of a fully submitted transfer.
    script.On(0x01, 5);
    device->Unplug();
    // One end for each transfer, not for each URB: eight URBs are pending here, yet just two
    // completions are expected.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(queue.Get().error, ENODEV);
    Bytes output(2);
    std::size_t returned = 0;
    EXPECT_EQ(handle->IoControl(kControlTransfer, SetupPacket(0xC0, 4, 0, 0, 2), output, returned),
              ENODEV);
    // Once the device is gone, a new transfer fails in the call itself instead of through the
    // queue.
    EXPECT_EQ(handle->WriteAsync(Bytes(1)), ENODEV);
    handle->Close();
}

TEST_F(UsbDeviceTest, InterruptRecordsFeedTheEventPipe)
{
    Plug();
    std::unique_ptr<CDeviceHandle> handle = OpenData();
    CWaitableEvent event(EventReset::Auto);
    const std::uint64_t value = event.Handle();
    std::size_t returned = 0;
    // The input is the event's handle value as 8 raw bytes. With it the interrupt endpoint starts
    // to be read: the next lines expect the first request there.
    ASSERT_EQ(handle->IoControl(0x222000,
                                std::span(reinterpret_cast<const std::uint8_t*>(&value), 8), {},
                                returned),
              0);
    const std::vector<Sim::UsbRequest> first = script.On(0x82, 1);
    ASSERT_EQ(first.size(), 1u);
    Bytes record(16);
    std::iota(record.begin(), record.end(), 0x40);
    device->Complete(first[0].id, 0, record);
    std::size_t index = 0;
    CWaitableEvent* events[] = {&event};
    // Waiting on the event first makes sure that the record has arrived before it is fetched.
    ASSERT_EQ(WaitForAny(events, index), 0);
    Bytes output(16);
    ASSERT_EQ(handle->IoControl(0x22200C, {}, output, returned), 0);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(output, record);
    // The first fetch has emptied the pipe. Finding nothing is a success with length 0, not an
    // error, so a caller can fetch until it gets 0.
    ASSERT_EQ(handle->IoControl(0x22200C, {}, output, returned), 0);
    EXPECT_EQ(returned, 0u);
    // Submitted again for the next record.
    EXPECT_EQ(script.On(0x82, 2).size(), 2u);
}

} // namespace
