#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceChangeWatch.h"
#include "platform/DeviceHandle.h"
#include "tools/sim/EmulatedUsb.h"
#include "tools/sim/SimOptions.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Sim
{

// The simulated instrument on emulated USB: the instrument serves its device node in a private
// device directory, and this front-end, its only host, shows it on a umockdev testbed as the USB
// device that the driver's udev rule would class: VID 0xC3DA, the product type as PID, one
// vendor interface (0xFF/0x00) with bulk OUT 0x01, bulk IN 0x81 and interrupt IN 0x82, and the
// rule's udev properties. Each start of the node is a plug-in at a new address and each leave an
// unplug, so restarts, faults and power cycles of the instrument show as they would on a port.
//
// - Claiming the interface opens the node for data (held elsewhere: EBUSY); releasing it, or the
//   host closing the USB node, closes it.
// - Control transfers become the node's control-transfer I/O control.
// - Bulk OUT URBs are gathered into frames (a frame ends with a short packet or when its own
//   length field is reached, so libusb may split it into URBs of any size); a frame's last URB
//   ends when the instrument has taken the frame.
// - Bulk IN URBs take the instrument's transfers in order (one transfer may fill several URBs).
// - The instrument sends no interrupt records: interrupt URBs wait until cancelled or unplugged.
class CUsbFrontEnd final : private IUsbFunction
{
public:
    using LineSink = std::function<void(const std::string& line)>;

    // Makes the testbed; throws std::runtime_error when that fails (not under the preload).
    CUsbFrontEnd(const Options& options, LineSink print);
    ~CUsbFrontEnd() override;
    CUsbFrontEnd(const CUsbFrontEnd&) = delete;
    CUsbFrontEnd& operator=(const CUsbFrontEnd&) = delete;

    // Where the instrument is to serve its node: a private directory made here.
    const std::string& NodeDirectory() const { return m_nodeDirectory; }
    // UMOCKDEV_DIR for the programs that are to see the device.
    std::string Root() const { return m_bus.Root(); }

    // Starts following the node directory. Answers 0 or an errno value.
    int Start();

private:
    int OnClaim(UsbClient client, unsigned interface) override;
    void OnRelease(UsbClient client, unsigned interface) override;
    void OnGone(UsbClient client) override;
    void OnSubmit(const UsbRequest& request) override;
    void OnDiscard(const UsbRequest& request) override;

    struct Ending
    {
        std::uint64_t id;
        int status;
        std::vector<std::uint8_t> in;
        std::size_t done;
    };

    void Run();
    void Plug(const std::string& nodePath);
    void Unplug();
    void LetGo();
    void Control(const UsbRequest& request);
    void BulkOut(const UsbRequest& request);
    void Pump();
    void Finish(std::vector<Ending>& endings);

    const Options m_options;
    const LineSink m_print;
    CEmulatedUsbBus m_bus;
    std::string m_nodeDirectory;
    Platform::CCompletionQueue m_queue;
    std::unique_ptr<Platform::CDeviceChangeWatch> m_watch;
    std::thread m_thread;
    unsigned m_address = 1;

    std::mutex m_mutex; // guards the members below; never held while calling the device
    std::deque<Platform::DeviceChange> m_changes;
    std::unique_ptr<CEmulatedUsbDevice> m_device; // replaced on the front-end's thread only
    std::string m_nodePath;
    UsbClient m_holder = nullptr;
    std::unique_ptr<Platform::CDeviceHandle> m_handle;
    std::uintptr_t m_generation = 1;
    std::vector<std::uint8_t> m_frame;
    std::vector<std::uint64_t> m_frameUrbs;
    std::optional<std::uint64_t> m_writeUrb;
    std::deque<UsbRequest> m_inUrbs;
    std::vector<std::uint8_t> m_readBuffer;
    bool m_reading = false;
    std::deque<std::vector<std::uint8_t>> m_received;
    std::vector<Ending> m_endings; // ends decided under the lock, handed to the device after it
};

} // namespace Sim
