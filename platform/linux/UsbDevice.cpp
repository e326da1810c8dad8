#include "platform/linux/UsbDevice.h"

#include "platform/linux/CompletionSink.h"
#include "platform/linux/UsbErrors.h"
#include "platform/linux/UsbService.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

namespace Platform::Linux::Usb
{
namespace
{

constexpr std::size_t kEventRecordSize = CEventPipe::kRecordSize;
constexpr unsigned kControlTimeLimitMs = 2000;
// How long Close and a control transfer wait for a transfer's end that libusb owes: longer than
// the control transfers' own limit, so that only a device emulation that stopped answering
// reaches it.
constexpr std::chrono::milliseconds kTransferEndLimit{3000};

// Handles that could not be let go because libusb still owed a transfer's end; kept so that a
// late callback never reaches freed memory.
CMutex g_abandonedMutex;
std::vector<std::shared_ptr<CUsbDevice>> g_abandoned GUARDED_BY(g_abandonedMutex);

} // namespace

// Shared by a control transfer's waiting caller and its callback, because either may leave first.
// Once done is set, the callback writes nothing more here, so output, which points at the caller's
// memory, is not touched after the caller has returned.
struct ControlWait
{
    bool done = false;
    int error = 0;
    std::size_t returned = 0;
    std::span<std::uint8_t> output;
};

struct CUsbDevice::Submission
{
    enum class Kind
    {
        Read,
        Write,
        Control,
        Event
    };

    Submission(CUsbDevice& device, Kind kind, std::size_t size)
        : device(device), kind(kind), buffer(size), transfer(libusb_alloc_transfer(0))
    {
    }
    ~Submission() { libusb_free_transfer(transfer); }

    // A plain reference: the device must outlive its callbacks, which Close ensures by waiting for
    // them or by keeping the device in g_abandoned.
    CUsbDevice& device;
    const Kind kind;
    std::vector<std::uint8_t> buffer;
    libusb_transfer* transfer;
    std::shared_ptr<ControlWait> wait; // controls only
};

// Hands the device out only after the last step, so opened is null on every error return. ENOENT
// stands for a path that does not parse as well as for an absent device or interface.
int CUsbDevice::Open(const std::string& path, DeviceAccess access,
                     std::shared_ptr<CUsbDevice>& opened)
{
    opened.reset();
    auto device = std::make_shared<CUsbDevice>(access);
    if (!ParseUsbPath(path, device->m_path))
    {
        return ENOENT;
    }
    if (const int error = CUsbService::Acquire(device->m_service))
    {
        return error;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(device->m_service->Context(), &list);
    if (count < 0)
    {
        return ErrorFromLibusb(static_cast<int>(count));
    }
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count; ++i)
    {
        if (libusb_get_bus_number(list[i]) == device->m_path.bus &&
            libusb_get_device_address(list[i]) == device->m_path.address)
        {
            found = list[i];
        }
    }
    int result = found ? libusb_open(found, &device->m_handle) : LIBUSB_ERROR_NOT_FOUND;
    libusb_device_descriptor descriptor{};
    libusb_config_descriptor* config = nullptr;
    if (result == LIBUSB_SUCCESS)
    {
        result = libusb_get_device_descriptor(found, &descriptor);
    }
    if (result == LIBUSB_SUCCESS)
    {
        result = libusb_get_active_config_descriptor(found, &config);
    }
    // The 1 also drops the list's reference on each device, so found is not used past this point;
    // an open handle holds its own reference.
    libusb_free_device_list(list, 1);
    if (result != LIBUSB_SUCCESS)
    {
        if (device->m_handle)
        {
            libusb_close(device->m_handle);
            // With m_handle cleared, the Close run by the destructor returns early instead of
            // closing the handle a second time.
            device->m_handle = nullptr;
        }
        return ErrorFromLibusb(result);
    }
    bool present = false;
    for (int i = 0; i < config->bNumInterfaces; ++i)
    {
        if (config->interface[i].num_altsetting < 1)
        {
            continue;
        }
        const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
        if (setting.bInterfaceNumber != device->m_path.interfaceNumber)
        {
            continue;
        }
        present = true;
        device->m_stringIndices = {descriptor.iManufacturer, descriptor.iProduct,
                                   descriptor.iSerialNumber, setting.iInterface};
        for (int e = 0; e < setting.bNumEndpoints; ++e)
        {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
            std::uint8_t* slot = nullptr;
            if (type == LIBUSB_TRANSFER_TYPE_BULK)
            {
                slot = in ? &device->m_bulkIn : &device->m_bulkOut;
            }
            else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in)
            {
                slot = &device->m_interruptIn;
            }
            // The first endpoint of each type wins, and 0 marks an empty slot because endpoint
            // zero is never listed in an interface. A bulk endpoint 0x81 has the IN bit 0x80 set
            // and goes to m_bulkIn, while 0x02 goes to m_bulkOut.
            if (slot && *slot == 0)
            {
                *slot = endpoint.bEndpointAddress;
            }
        }
    }
    libusb_free_config_descriptor(config);
    result = present ? libusb_claim_interface(device->m_handle,
                                              static_cast<int>(device->m_path.interfaceNumber))
                     : LIBUSB_ERROR_NOT_FOUND;
    if (result != LIBUSB_SUCCESS)
    {
        libusb_close(device->m_handle);
        device->m_handle = nullptr;
        return ErrorFromLibusb(result);
    }
    // The result is ignored: without the property the name stays empty, and IoControl answers
    // ENOENT for it.
    InterfaceProperty(device->m_path, kDriverProperty, device->m_driverName);
    {
        CLock lock(device->mutex);
        device->SubmitEventPipe();
        // Submit records only ENODEV as a failure; after another submit error the device opens
        // without an event pipe. The lock's scope ends before device is destroyed, so the
        // destructor's Close can take the mutex.
        if (device->failure)
        {
            return device->failure;
        }
    }
    opened = std::move(device);
    return 0;
}

CUsbDevice::~CUsbDevice()
{
    Close();
}

int CUsbDevice::Submit(std::unique_ptr<Submission> submission)
{
    if (!submission->transfer)
    {
        return ENOMEM;
    }
    if (const int result = libusb_submit_transfer(submission->transfer); result != 0)
    {
        const int error = ErrorFromLibusb(result);
        if (error == ENODEV)
        {
            Fail(ENODEV);
        }
        return error;
    }
    ++m_inFlight;
    static_cast<void>(submission.release()); // the callback owns it now
    return 0;
}

void CUsbDevice::SubmitEventPipe()
{
    if (m_interruptIn == 0 || closed || failure)
    {
        return;
    }
    auto submission =
        std::make_unique<Submission>(*this, Submission::Kind::Event, kEventRecordSize);
    libusb_fill_interrupt_transfer(submission->transfer, m_handle, m_interruptIn,
                                   submission->buffer.data(), kEventRecordSize, &OnTransfer,
                                   submission.get(), 0);
    Submission* raw = submission.get();
    m_eventPipe = Submit(std::move(submission)) == 0 ? raw : nullptr;
}

void CUsbDevice::OnTransfer(libusb_transfer* transfer)
{
    auto* submission = static_cast<Submission*>(transfer->user_data);
    CUsbDevice& device = submission->device;
    std::shared_ptr<CCompletionQueue::Shared> queue;
    {
        CLock lock(device.mutex);
        // Lowered before Finished, which may raise it again by resubmitting the event transfer.
        // Both happen under one lock, so Close never sees a passing zero.
        --device.m_inFlight;
        const std::size_t actual = static_cast<std::size_t>(std::max(0, transfer->actual_length));
        // A control buffer starts with the 8 byte setup packet, which actual_length leaves out. If
        // 4 bytes came back, data covers bytes 8 to 11; for the other kinds it starts at byte 0.
        device.Finished(*submission, transfer->status,
                        std::span<const std::uint8_t>(submission->buffer)
                            .subspan(submission->kind == Submission::Kind::Control
                                         ? LIBUSB_CONTROL_SETUP_SIZE
                                         : 0,
                                     actual));
        queue = device.queue;
        device.changed.notify_all();
    }
    // Outside the device's lock, and without touching the device: once the lock is let go, a
    // Close waiting for this end may free it.
    if (queue)
    {
        queue->Hand();
    }
}

void CUsbDevice::Finished(Submission& submission, int status, std::span<const std::uint8_t> data)
{
    // Ownership comes back from libusb here, so the Submission is freed on return unless the event
    // case resubmits it.
    std::unique_ptr<Submission> owned(&submission);
    const int error = ErrorFromTransferStatus(status);
    switch (submission.kind)
    {
    case Submission::Kind::Read:
        // CancelLocked may have completed this read already, and a new one may have started since.
        // Comparing the pointer keeps the old transfer's late end from completing the new read.
        if (read.pending && m_readSubmission == &submission)
        {
            const std::size_t count = std::min(data.size(), read.buffer.size());
            std::copy_n(data.begin(), count, read.buffer.begin());
            Complete(read, CompletionKind::Read, error, count);
        }
        break;
    case Submission::Kind::Write:
        if (write.pending && m_writeSubmission == &submission)
        {
            // A failed write reports zero bytes, whereas a failed read still passes on what
            // arrived.
            Complete(write, CompletionKind::Write, error, error == 0 ? data.size() : 0);
        }
        break;
    case Submission::Kind::Control:
    {
        ControlWait& wait = *submission.wait;
        // Taken off the list before the Submission is freed, so CancelLocked never follows a dead
        // pointer.
        std::erase(m_controls, &submission);
        if (!wait.done)
        {
            wait.done = true;
            wait.error = error;
            if (error == 0)
            {
                const std::size_t count = std::min(data.size(), wait.output.size());
                std::copy_n(data.begin(), count, wait.output.begin());
                wait.returned = count;
            }
        }
        break;
    }
    case Submission::Kind::Event:
        m_eventPipe = nullptr;
        if (error == 0 && data.size() == kEventRecordSize)
        {
            events.Push(data.first<kEventRecordSize>());
        }
        // A short record is skipped; a stall or an error ends the pipe rather than spinning.
        if ((error == 0 || error == EMSGSIZE) && !closed && !failure &&
            libusb_submit_transfer(submission.transfer) == 0)
        {
            // The same transfer and buffer go round again, so ownership passes back to libusb. If
            // the resubmit fails, m_eventPipe stays null and owned frees the Submission.
            ++m_inFlight;
            m_eventPipe = owned.release();
        }
        break;
    }
    if (error == ENODEV)
    {
        Fail(ENODEV);
    }
}

// Gives the callers their result at once and asks libusb to stop; the callbacks still come later
// and free the Submissions. The event transfer is left out, as it belongs to Close.
void CUsbDevice::CancelLocked(int error)
{
    for (auto [operation, kind, submission] :
         {std::tuple{&read, CompletionKind::Read, m_readSubmission},
          std::tuple{&write, CompletionKind::Write, m_writeSubmission}})
    {
        if (operation->pending)
        {
            libusb_cancel_transfer(submission->transfer);
            Complete(*operation, kind, error, 0);
        }
    }
    for (Submission* control : m_controls)
    {
        if (!control->wait->done)
        {
            control->wait->done = true;
            control->wait->error = error;
        }
        libusb_cancel_transfer(control->transfer);
    }
    changed.notify_all();
}

void CUsbDevice::Fail(int error)
{
    // What is in flight is left to its own end: libusb ends every transfer of a device that has
    // gone (as NO_DEVICE), and one that the device finished before it went may not have been
    // reaped yet, and still ends well.
    if (!closed)
    {
        failure = error;
    }
}

int CUsbDevice::Control(std::uint32_t code, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> output, std::size_t& returned)
{
    if (code == DriverControl::kControlTransfer)
    {
        return ControlTransfer(input, output, returned);
    }
    {
        CLock lock(mutex);
        if (closed)
        {
            return EBADF;
        }
        if (failure)
        {
            return failure;
        }
    }
    switch (code)
    {
    case DriverControl::kDriverName:
        if (m_driverName.empty())
        {
            return ENOENT;
        }
        return Answer(
            std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(m_driverName.data()), m_driverName.size()),
            output, returned);
    case DriverControl::kManufacturerIndex:
    case DriverControl::kProductIndex:
    case DriverControl::kSerialNumberIndex:
    case DriverControl::kInterfaceIndex:
        return Answer(std::span<const std::uint8_t>(
                          &m_stringIndices[(code - DriverControl::kManufacturerIndex) / 4], 1),
                      output, returned);
    case DriverControl::kInterfaceNumber:
    {
        const std::uint8_t number[2] = {static_cast<std::uint8_t>(m_path.interfaceNumber), 0};
        return Answer(number, output, returned);
    }
    default:
        return EINVAL;
    }
}

int CUsbDevice::Answer(std::span<const std::uint8_t> value, std::span<std::uint8_t> output,
                       std::size_t& returned)
{
    returned = std::min(value.size(), output.size());
    std::copy_n(value.begin(), returned, output.begin());
    return 0;
}

// Makes an asynchronous transfer look synchronous: it submits, then waits on changed, which lets
// go of the mutex so that the callback can run. On the event thread it would hold up the very
// callback it waits for.
int CUsbDevice::ControlTransfer(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                std::size_t& returned)
{
    if (input.size() < LIBUSB_CONTROL_SETUP_SIZE)
    {
        return EINVAL;
    }
    // The setup packet's length field, low byte first: bytes 0x40 and 0x01 give 0x40 | 0x01 << 8 =
    // 320.
    const std::size_t length = input[6] | input[7] << 8;
    const bool in = (input[0] & LIBUSB_ENDPOINT_IN) != 0;
    // An OUT request carries its data stage after the setup packet.
    if (!in && input.size() != LIBUSB_CONTROL_SETUP_SIZE + length)
    {
        return EINVAL;
    }
    auto submission = std::make_unique<Submission>(*this, Submission::Kind::Control,
                                                   LIBUSB_CONTROL_SETUP_SIZE + length);
    std::copy(input.begin(), input.end(), submission->buffer.begin());
    auto wait = std::make_shared<ControlWait>();
    wait->output = output;
    submission->wait = wait;
    Submission* raw = submission.get();
    CLock lock(mutex);
    if (closed)
    {
        return EBADF;
    }
    if (failure)
    {
        return failure;
    }
    libusb_fill_control_transfer(submission->transfer, m_handle, submission->buffer.data(),
                                 &OnTransfer, submission.get(), kControlTimeLimitMs);
    if (const int error = Submit(std::move(submission)))
    {
        return error;
    }
    m_controls.push_back(raw);
    if (!changed.wait_for(mutex, kTransferEndLimit, [&wait] { return wait->done; }))
    {
        // raw is still alive: done was false under the lock, so the callback has not run. Setting
        // done keeps that callback away from output once this call has returned.
        wait->done = true;
        wait->error = ETIMEDOUT;
        libusb_cancel_transfer(raw->transfer);
    }
    returned = wait->returned;
    return wait->error;
}

int CUsbDevice::ReadAsync(std::span<std::uint8_t> buffer)
{
    CLock lock(mutex);
    if (const int error = ReadRefused(buffer))
    {
        return error;
    }
    if (failure)
    {
        return failure;
    }
    const std::size_t size = std::min(buffer.size(), kMaxRead);
    auto submission = std::make_unique<Submission>(*this, Submission::Kind::Read, size);
    libusb_fill_bulk_transfer(submission->transfer, m_handle, m_bulkIn, submission->buffer.data(),
                              static_cast<int>(size), &OnTransfer, submission.get(), 0);
    Submission* raw = submission.get();
    if (const int error = Submit(std::move(submission)))
    {
        return error;
    }
    Begin(read, buffer);
    m_readSubmission = raw;
    return 0;
}

int CUsbDevice::WriteAsync(std::span<const std::uint8_t> data)
{
    CLock lock(mutex);
    if (const int error = WriteRefused(data.size()))
    {
        return error;
    }
    auto submission = std::make_unique<Submission>(*this, Submission::Kind::Write, data.size());
    std::copy(data.begin(), data.end(), submission->buffer.begin());
    // Frames carry their own length: no zero-length packet after a frame of whole packets.
    libusb_fill_bulk_transfer(submission->transfer, m_handle, m_bulkOut, submission->buffer.data(),
                              static_cast<int>(data.size()), &OnTransfer, submission.get(), 0);
    Submission* raw = submission.get();
    if (const int error = Submit(std::move(submission)))
    {
        return error;
    }
    Begin(write, {});
    m_writeSubmission = raw;
    return 0;
}

// May be called again: closed guards the cancelling and m_released the handle. It can block for up
// to 3 seconds, and not on the event thread, whose callbacks it waits for.
void CUsbDevice::Close()
{
    CLock lock(mutex);
    if (m_released || !m_handle)
    {
        closed = true;
        return;
    }
    if (!closed)
    {
        closed = true;
        CancelLocked(ECANCELED);
        queue.reset();
        events.Clear();
    }
    // The event pipe's transfer is in flight for as long as the handle is open.
    if (m_eventPipe)
    {
        // closed is already set, so the callback of the cancelled transfer does not submit it
        // again and m_inFlight can reach zero.
        libusb_cancel_transfer(m_eventPipe->transfer);
    }
    if (!changed.wait_for(mutex, kTransferEndLimit,
                          [this]() REQUIRES(mutex) { return m_inFlight == 0; }))
    {
        // libusb still owes an end: keep everything it may touch alive for good.
        CLock abandon(g_abandonedMutex);
        // This reference also holds m_service, so the libusb context and its thread stay up for a
        // callback that may still come.
        g_abandoned.push_back(shared_from_this());
        return;
    }
    // Set before the lock is let go, so that a second Close returns early and the handle is closed
    // once.
    m_released = true;
    lock.Unlock();
    libusb_release_interface(m_handle, static_cast<int>(m_path.interfaceNumber));
    libusb_close(m_handle);
    m_handle = nullptr;
}

} // namespace Platform::Linux::Usb
