#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/common/HandleCore.h"
#include "platform/linux/UsbUdev.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct libusb_device_handle;
struct libusb_transfer;

namespace Platform::Linux::Usb
{

class CUsbService;

// An open USB interface behind CDeviceHandle, with the same promises (see DeviceHandle.h): the
// interface claimed for exclusive use, the driver's I/O controls answered from the descriptors,
// the udev properties and control transfers, the event pipe fed by an interrupt IN transfer that
// is submitted again on each completion, one bulk read and one bulk write in flight. Every
// transfer completes on the libusb service's event thread, which queues the completions of bulk
// transfers into the associated completion queue. The event pipe, Result, Cancel and Associate
// are the core's.
class CUsbDevice final : public std::enable_shared_from_this<CUsbDevice>, public CHandleCore
{
public:
    static constexpr std::size_t kMaxRead = CDeviceHandle::kMaxTransfer;

    static int Open(const std::string& path, DeviceAccess access,
                    std::shared_ptr<CUsbDevice>& device);

    // Closes (see Close). Owners call Close first, while they still hold the device.
    ~CUsbDevice() override;
    CUsbDevice(const CUsbDevice&) = delete;
    CUsbDevice& operator=(const CUsbDevice&) = delete;

    int ReadAsync(std::span<std::uint8_t> buffer) override EXCLUDES(mutex);
    int WriteAsync(std::span<const std::uint8_t> data) override EXCLUDES(mutex);
    void Close() override EXCLUDES(mutex);

    // One libusb transfer in flight and what it carries; owned by the device until its callback.
    struct Submission;

    explicit CUsbDevice(DeviceAccess access) : CHandleCore(access) {}

private:
    static void OnTransfer(libusb_transfer* transfer);
    void Finished(Submission& submission, int status, std::span<const std::uint8_t> data)
        REQUIRES(mutex);
    int Submit(std::unique_ptr<Submission> submission) REQUIRES(mutex);
    void SubmitEventPipe() REQUIRES(mutex);
    // The driver's I/O controls other than the event pipe's.
    int Control(std::uint32_t code, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::size_t& returned) override EXCLUDES(mutex);
    void CancelLocked(int error) override REQUIRES(mutex);
    void Fail(int error) REQUIRES(mutex);

    int ControlTransfer(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                        std::size_t& returned) EXCLUDES(mutex);
    int Answer(std::span<const std::uint8_t> value, std::span<std::uint8_t> output,
               std::size_t& returned);

    // Set by Open before the device is shared, and cleared by Close once nothing is in flight.
    std::shared_ptr<CUsbService> m_service;
    libusb_device_handle* m_handle = nullptr;
    UsbPath m_path;
    std::string m_driverName;
    std::array<std::uint8_t, 4> m_stringIndices{}; // manufacturer, product, serial, interface
    std::uint8_t m_bulkOut = 0;
    std::uint8_t m_bulkIn = 0;
    std::uint8_t m_interruptIn = 0;

    // The interface and the libusb handle are let go.
    bool m_released GUARDED_BY(mutex) = false;
    int m_inFlight GUARDED_BY(mutex) = 0; // submissions whose callback has not run
    // The interrupt IN transfer, while in flight.
    Submission* m_eventPipe GUARDED_BY(mutex) = nullptr;
    // The transfers carrying the read and the write, while they are pending.
    Submission* m_readSubmission GUARDED_BY(mutex) = nullptr;
    Submission* m_writeSubmission GUARDED_BY(mutex) = nullptr;
    std::vector<Submission*> m_controls GUARDED_BY(mutex);
};

} // namespace Platform::Linux::Usb
