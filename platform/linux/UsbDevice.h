#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/linux/EventPipe.h"
#include "platform/linux/UniqueFd.h"
#include "platform/linux/UsbUdev.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
// transfers into the associated completion queue.
class CUsbDevice : public std::enable_shared_from_this<CUsbDevice>
{
public:
    static constexpr std::size_t kMaxWrite = CDeviceHandle::kMaxWriteTransfer;
    static constexpr std::size_t kMaxRead = CDeviceHandle::kMaxTransfer;

    static int Open(const std::string& path, DeviceAccess access,
                    std::shared_ptr<CUsbDevice>& device);

    // Closes (see Close). Owners call Close first, while they still hold the device.
    ~CUsbDevice();
    CUsbDevice(const CUsbDevice&) = delete;
    CUsbDevice& operator=(const CUsbDevice&) = delete;

    int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned);
    int ReadAsync(std::span<std::uint8_t> buffer);
    int WriteAsync(std::span<const std::uint8_t> data);
    int Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait);
    void Cancel();
    void Close();
    int Associate(std::shared_ptr<CCompletionQueue::Shared> queue, std::uintptr_t key);

    // One libusb transfer in flight and what it carries; owned by the device until its callback.
    struct Submission;

    CUsbDevice() = default;

private:
    struct Operation
    {
        bool pending = false;
        bool done = false;
        int error = 0;
        std::size_t bytes = 0;
        std::span<std::uint8_t> buffer{}; // reads: where the data goes
        Submission* submission = nullptr; // the transfer carrying it, while in flight
    };

    static void OnTransfer(libusb_transfer* transfer);
    void Finished(Submission& submission, int status, std::span<const std::uint8_t> data);
    int Submit(std::unique_ptr<Submission> submission);
    void SubmitEventPipe();
    void Complete(Operation& operation, CompletionKind kind, int error, std::size_t bytes);
    void CancelLocked(int error);
    void Fail(int error);

    int ControlTransfer(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                        std::size_t& returned);
    int RegisterEvent(std::span<const std::uint8_t> input);
    int UnregisterEvent(std::span<const std::uint8_t> input);
    int ReadEventRecord(std::span<std::uint8_t> output, std::size_t& returned);
    int Answer(std::span<const std::uint8_t> value, std::span<std::uint8_t> output,
               std::size_t& returned);

    std::shared_ptr<CUsbService> m_service;
    libusb_device_handle* m_handle = nullptr;
    DeviceAccess m_access = DeviceAccess::Query;
    UsbPath m_path;
    std::string m_driverName;
    std::array<std::uint8_t, 4> m_stringIndices{}; // manufacturer, product, serial, interface
    std::uint8_t m_bulkOut = 0;
    std::uint8_t m_bulkIn = 0;
    std::uint8_t m_interruptIn = 0;

    std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    bool m_closed = false;
    bool m_released = false;           // the interface and the libusb handle are let go
    int m_failure = 0;                 // ENODEV once the device has gone
    int m_inFlight = 0;                // submissions whose callback has not run
    Submission* m_eventPipe = nullptr; // the interrupt IN transfer, while in flight
    Operation m_read;
    Operation m_write;
    std::vector<Submission*> m_controls;
    CEventPipe m_events; // the interrupt records and the events registered for them
    std::shared_ptr<CCompletionQueue::Shared> m_queue;
    std::uintptr_t m_key = 0;
};

} // namespace Platform::Linux::Usb
