#include "usb/USBMan.h"

#include "platform/CompletionQueue.h"
#include "platform/DeviceChangeWatch.h"
#include "platform/DeviceEnumeration.h"
#include "platform/DeviceHandle.h"
#include "platform/PowerNotices.h"
#include "platform/WaitableEvent.h"
#include "protocol/CRC16.h"
#include "protocol/PortBase.h"
#include "protocol/ctrl/CtrlMessages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace Kelm::USB
{

// One device slot. The GUI thread owns every member; the fields that the manager's threads read
// are atomic, or are written before a transfer starts and read after it has ended.
struct CDeviceSlot
{
    explicit CDeviceSlot(std::uint8_t slotIndex)
        : index(slotIndex), readBuffer(std::make_unique<std::uint8_t[]>(kTransferBufferSize))
    {
    }

    std::string path; // empty: the slot is free
    const std::uint8_t index;
    // Replaced and closed under `lock`, so that the listener thread never uses a handle that
    // is going away.
    std::unique_ptr<Platform::CDeviceHandle> handle;
    bool opened = false;
    std::atomic<bool> opening{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> readPending{false};
    std::atomic<bool> writePending{false};
    // Signalled under `lock` when writePending is cleared.
    std::condition_variable writeEnded;
    // WriteSync writes started whose completion the completion thread has not yet taken.
    std::atomic<int> syncWrites{0};
    bool hasEventPipe = false;
    std::unique_ptr<CDeviceCapabilities> caps;
    // Not owned. Cleared under `lock` when the slot is reset.
    std::atomic<IStreamCallback*> callback{nullptr};
    const std::unique_ptr<std::uint8_t[]> readBuffer;
    std::uint8_t* readTarget = nullptr; // where the pending read puts its bytes
    std::intptr_t writeTag = 0;
    std::int32_t writeSequence = -1;
    // Counts the opens: completions carry it in their key, so that those of an earlier open
    // (a cancelled read ending after the slot was opened again) are told apart and dropped.
    std::atomic<std::uint32_t> generation{0};
    // Held by the manager's threads while they use the handle or call back for this slot, and by
    // the GUI thread while it closes the handle or drops the callback: once ClosePort has
    // returned, no thread is inside a callback for the slot and none enters one.
    std::mutex lock;
};

namespace
{

wxDEFINE_EVENT(EVT_MANAGER_DEVICE_CHANGE, wxThreadEvent);
wxDEFINE_EVENT(EVT_MANAGER_POWER, wxThreadEvent);
wxDEFINE_EVENT(EVT_MANAGER_READ_NEXT, wxThreadEvent);
wxDEFINE_EVENT(EVT_MANAGER_LISTENER_FAILED, wxThreadEvent);

constexpr int kScanTimerId = 0;
constexpr int kResumeTimerId = 1;
constexpr int kScanDelayMs = 250;
constexpr int kResumeWindowMs = 10000;
constexpr int kResumeScanMs = 1000;
constexpr auto kOpeningWindow = std::chrono::milliseconds(50);
constexpr int kStaleEventLimit = 1024;
// How long WriteSync lets an asynchronous write finish before it gives up.
constexpr auto kWriteSyncPendingLimit = std::chrono::milliseconds(100);
constexpr int kCancelReadTries = 100;
constexpr auto kCancelReadPause = std::chrono::milliseconds(5);
constexpr std::int32_t kLastSequence = 0x7FFFFFFD;

// A completion key: the slot index in the low byte, the slot's open count above it.
constexpr unsigned kKeySlotBits = 8;
constexpr std::uintptr_t kStopKey = ~std::uintptr_t(0);

std::uintptr_t CompletionKey(std::uint8_t index, std::uint32_t generation)
{
    return static_cast<std::uintptr_t>(generation) << kKeySlotBits | index;
}

[[noreturn]] void Throw(std::uint32_t code, int error)
{
    throw XUSBException(USBResult{code, static_cast<std::uint32_t>(error)});
}

// The process-wide write sequence: 0, 1, 2, ... up to kLastSequence, then 0 again.
std::int32_t NextWriteSequence()
{
    static std::mutex lock;
    static std::int32_t next = 0;
    std::lock_guard guard(lock);
    const std::int32_t sequence = next;
    next = sequence == kLastSequence ? 0 : sequence + 1;
    return sequence;
}

// The control protocol's version query (protocol 7, version 0, no body), which the instrument
// answers on the bulk IN pipe.
std::array<std::uint8_t, Tarn::kFrameHeaderSize + Tarn::kFrameTrailerSize> VersionQuery()
{
    std::array<std::uint8_t, Tarn::kFrameHeaderSize + Tarn::kFrameTrailerSize> frame{};
    const std::uint32_t fields[4] = {static_cast<std::uint32_t>(frame.size()),
                                     Tarn::Protocol::Ctrl::kProtocolNumber, 0,
                                     Tarn::Protocol::Ctrl::CQryVersion::kId};
    for (std::size_t i = 0; i < 4; ++i)
    {
        for (std::size_t b = 0; b < 4; ++b)
        {
            frame[i * 4 + b] = static_cast<std::uint8_t>(fields[i] >> (24 - 8 * b));
        }
    }
    const std::uint16_t crc =
        Tarn::CCRC16().Compute(frame.data(), Tarn::kFrameHeaderSize).GetValue();
    frame[16] = static_cast<std::uint8_t>(crc >> 8);
    frame[17] = static_cast<std::uint8_t>(crc);
    return frame;
}

// Named so that they can be told apart in a debugger, and checked for in tests.
void NameThread(std::thread& thread, const char* name)
{
    ::pthread_setname_np(thread.native_handle(), name);
}

class CHandleChannel : public IControlChannel
{
public:
    explicit CHandleChannel(Platform::CDeviceHandle& handle) : m_handle(handle) {}
    int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned) override
    {
        return m_handle.IoControl(code, input, output, returned);
    }

private:
    Platform::CDeviceHandle& m_handle;
};

} // namespace

CUSBMan::CUSBMan(IFactoryCallback* owner, int slotCount, std::chrono::milliseconds writeSyncLimit)
    : m_owner(owner), m_writeSyncLimit(writeSyncLimit), m_scanTimer(this, kScanTimerId),
      m_resumeTimer(this, kResumeTimerId)
{
    const int count = std::clamp(slotCount, 1, kMaxSlots);
    for (int i = 0; i < count; ++i)
    {
        m_slots.push_back(std::make_unique<CDeviceSlot>(static_cast<std::uint8_t>(i)));
        m_slotEvents.push_back(
            std::make_unique<Platform::CWaitableEvent>(Platform::EventReset::Auto));
    }
    m_stopEvent = std::make_unique<Platform::CWaitableEvent>(Platform::EventReset::Manual);
    m_completions = std::make_unique<Platform::CCompletionQueue>();

    Bind(wxEVT_TIMER, &CUSBMan::OnScanTimer, this, kScanTimerId);
    Bind(wxEVT_TIMER, &CUSBMan::OnResumeTimer, this, kResumeTimerId);
    Bind(EVT_MANAGER_DEVICE_CHANGE, &CUSBMan::OnDeviceChange, this);
    Bind(EVT_MANAGER_POWER, &CUSBMan::OnPowerChange, this);
    Bind(EVT_MANAGER_READ_NEXT, &CUSBMan::OnReadNext, this);
    Bind(EVT_MANAGER_LISTENER_FAILED, &CUSBMan::OnListenerFailed, this);

    m_listenerThread = std::thread(&CUSBMan::EventListenerThread, this);
    NameThread(m_listenerThread, "usb-events");
    try
    {
        m_completionThread = std::thread(&CUSBMan::IOCompletionThread, this);
        NameThread(m_completionThread, "usb-completion");
    }
    catch (...)
    {
        m_stopEvent->Set();
        m_listenerThread.join();
        throw;
    }

    // The notices only queue an event for the GUI thread, where the work is done.
    m_deviceWatch = std::make_unique<Platform::CDeviceChangeWatch>(
        [this](const Platform::DeviceChange&)
        { QueueEvent(new wxThreadEvent(EVT_MANAGER_DEVICE_CHANGE)); });
    if (const int error = m_deviceWatch->Start())
    {
        m_owner->OnManagerError(
            USBResult{Result::kEnumerationFailed, static_cast<std::uint32_t>(error)});
    }
    m_powerNotices = std::make_unique<Platform::CPowerNotices>(
        [this](Platform::PowerChange change)
        {
            auto* event = new wxThreadEvent(EVT_MANAGER_POWER);
            event->SetInt(change == Platform::PowerChange::Suspending);
            QueueEvent(event);
        });
    m_powerNotices->Start();
}

CUSBMan::~CUSBMan()
{
    // No notice may queue anything once the handler starts going away.
    m_powerNotices.reset();
    m_deviceWatch.reset();

    m_stopEvent->Set();
    m_listenerThread.join();
    // The completion thread blocks without time limit: a completion of our own wakes it.
    m_completions->Post(kStopKey);
    m_completionThread.join();

    m_slots.clear();
}

void CUSBMan::StartScan()
{
    m_scanTimer.Stop();
    m_scanTimer.StartOnce(kScanDelayMs);
}

CDeviceSlot* CUSBMan::Slot(int slot) const
{
    return slot >= 0 && slot < GetSlotCount() ? m_slots[static_cast<std::size_t>(slot)].get()
                                              : nullptr;
}

const CDeviceCapabilities* CUSBMan::GetCaps(int slot) const
{
    const CDeviceSlot* s = Slot(slot);
    return s ? s->caps.get() : nullptr;
}

bool CUSBMan::IsOpen(int slot) const
{
    const CDeviceSlot* s = Slot(slot);
    return s && s->opened && s->handle;
}

bool CUSBMan::IsSlotUsed(int slot) const
{
    const CDeviceSlot* s = Slot(slot);
    return s && !s->path.empty();
}

void CUSBMan::MarkBusy(int slot, bool busy)
{
    CDeviceSlot* s = Slot(slot);
    if (s && s->caps)
    {
        s->caps->busy = busy;
    }
}

// --- Devices coming and going ---------------------------------------------------------------

CUSBMan::DeviceList CUSBMan::BuildDeviceList()
{
    DeviceList present;
    for (const std::string_view guid : kInterfaceClassGuids)
    {
        std::vector<std::string> paths;
        if (const int error = Platform::EnumerateDevices(guid, paths))
        {
            m_owner->OnManagerError(
                USBResult{Result::kEnumerationFailed, static_cast<std::uint32_t>(error)});
            continue;
        }
        for (std::string& path : paths)
        {
            present.emplace_back(std::move(path), guid);
        }
    }
    return present;
}

void CUSBMan::Rescan()
{
    const DeviceList present = BuildDeviceList();
    DeviceList arrived;
    for (const auto& entry : present)
    {
        if (!m_deviceList.Contains(entry.first))
        {
            arrived.push_back(entry);
        }
    }
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < m_deviceList.Count(); ++i)
    {
        const std::string& path = m_deviceList.Get(i);
        if (std::none_of(present.begin(), present.end(),
                         [&path](const auto& entry) { return entry.first == path; }))
        {
            gone.push_back(path);
        }
    }
    HandleRemovals(gone);
    HandleArrivals(arrived);
}

void CUSBMan::HandleArrivals(const DeviceList& arrived)
{
    for (const auto& [path, interfaceClass] : arrived)
    {
        m_deviceList.Add(path);
        const auto free = std::find_if(m_slots.begin(), m_slots.end(),
                                       [](const auto& slot) { return slot->path.empty(); });
        if (free == m_slots.end())
        {
            continue;
        }
        CDeviceSlot& slot = **free;
        slot.caps = std::make_unique<CDeviceCapabilities>(slot.index);
        slot.path = path;
        int openError = 0;
        switch (QueryDeviceCapabilities(path, interfaceClass, *slot.caps, &openError))
        {
        case CapsResult::Supported:
            slot.hasEventPipe = slot.caps->hasEventPipe;
            m_owner->OnArrival(slot.index);
            break;
        case CapsResult::Busy:
            m_owner->OnDeviceError(
                slot.index, USBResult{Result::kDeviceBusy, static_cast<std::uint32_t>(openError)});
            break;
        case CapsResult::NotSupported:
            // Devices may answer badly while they wake up: during the resume window they are
            // asked again by the next scan.
            if (m_resumeWindow)
            {
                slot.caps.reset();
                slot.path.clear();
                m_deviceList.Remove(path);
            }
            break;
        case CapsResult::UndefinedClass:
            m_owner->OnManagerError(USBResult{Result::kUndefinedProductType, 0});
            break;
        case CapsResult::OpenFailed:
            break;
        }
    }
}

void CUSBMan::ResetSlot(CDeviceSlot& slot)
{
    {
        std::lock_guard lock(slot.lock);
        slot.handle.reset();
        slot.callback = nullptr;
    }
    slot.path.clear();
    slot.opened = false;
    slot.opening = false;
    slot.readPending = false;
    slot.writePending = false;
    slot.closing = false;
    slot.writeTag = 0;
    slot.writeSequence = -1;
    slot.caps.reset();
}

void CUSBMan::HandleRemovals(const std::vector<std::string>& gone)
{
    for (const std::string& path : gone)
    {
        const auto found = std::find_if(m_slots.begin(), m_slots.end(),
                                        [&path](const auto& slot) { return slot->path == path; });
        if (found == m_slots.end())
        {
            continue;
        }
        CDeviceSlot& slot = **found;
        const int index = slot.index;
        const bool open = IsOpen(index);
        if (IStreamCallback* callback = slot.callback; open && callback)
        {
            callback->OnDeviceLost();
        }
        m_deviceList.Remove(path);
        if (open)
        {
            try
            {
                ClosePort(index);
            }
            catch (const XUSBException&)
            {
                // The device has gone: whatever failed while closing has nothing left to release.
            }
        }
        ResetSlot(slot);
        m_owner->OnRemoval(index);
    }
}

void CUSBMan::OnScanTimer(wxTimerEvent&)
{
    Rescan();
}

void CUSBMan::OnResumeTimer(wxTimerEvent&)
{
    m_resumeWindow = false;
    StartScan();
}

void CUSBMan::OnDeviceChange(wxThreadEvent&)
{
    StartScan();
}

void CUSBMan::OnPowerChange(wxThreadEvent& event)
{
    if (event.GetInt())
    {
        // Every device is taken as lost before the system sleeps, so that each arrives anew
        // after the resume.
        m_scanTimer.Stop();
        std::vector<std::string> present;
        for (auto& entry : BuildDeviceList())
        {
            present.push_back(std::move(entry.first));
        }
        if (!present.empty())
        {
            HandleRemovals(present);
        }
        return;
    }
    m_resumeWindow = true;
    m_resumeTimer.Stop();
    m_resumeTimer.StartOnce(kResumeWindowMs);
    m_scanTimer.Stop();
    m_scanTimer.Start(kResumeScanMs, wxTIMER_CONTINUOUS);
}

void CUSBMan::OnListenerFailed(wxThreadEvent& event)
{
    m_owner->OnManagerError(
        USBResult{Result::kWaitFailed, static_cast<std::uint32_t>(event.GetInt())});
}

// --- Capabilities ---------------------------------------------------------------------------

CapsResult CUSBMan::QueryDeviceCapabilities(const std::string& path,
                                            std::string_view interfaceClass,
                                            CDeviceCapabilities& record, int* openError)
{
    const auto defaults = FindInterfaceClass(interfaceClass);
    if (!defaults)
    {
        return CapsResult::UndefinedClass;
    }
    std::unique_ptr<Platform::CDeviceHandle> handle;
    if (const int error =
            Platform::CDeviceHandle::Open(path, Platform::DeviceAccess::Query, handle))
    {
        if (openError)
        {
            *openError = error;
        }
        return error == EACCES ? CapsResult::Busy : CapsResult::OpenFailed;
    }
    CHandleChannel channel(*handle);
    return DescribeDevice(channel, *defaults, record);
}

// --- Opening and closing --------------------------------------------------------------------

void CUSBMan::OpenPort(int slotIndex, IStreamCallback* callback)
{
    CDeviceSlot* slot = Slot(slotIndex);
    if (!slot || slot->path.empty())
    {
        Throw(Result::kOpenFailed, ENODEV);
    }
    slot->callback = callback;
    std::unique_ptr<Platform::CDeviceHandle> handle;
    if (const int error =
            Platform::CDeviceHandle::Open(slot->path, Platform::DeviceAccess::Data, handle))
    {
        if (error == EACCES)
        {
            MarkBusy(slotIndex, true);
            m_owner->OnDeviceError(
                slotIndex, USBResult{Result::kDeviceBusy, static_cast<std::uint32_t>(error)});
            Throw(Result::kDeviceBusy, 0);
        }
        Throw(Result::kOpenFailed, error);
    }
    std::uint32_t generation;
    {
        std::lock_guard lock(slot->lock);
        slot->handle = std::move(handle);
        generation = ++slot->generation;
    }

    if (slot->hasEventPipe)
    {
        try
        {
            // Records left over from an earlier holder would read as news.
            std::uint8_t record[kEventRecordSize];
            for (int i = 0;
                 i < kStaleEventLimit && ReadEventData(*slot, record, sizeof record) != 0; ++i)
            {
            }
            const std::uintptr_t event = m_slotEvents[slot->index]->Handle();
            std::uint8_t input[sizeof event];
            std::memcpy(input, &event, sizeof event);
            std::size_t returned = 0;
            if (const int error =
                    slot->handle->IoControl(IoControl::kRegisterEvent, input, {}, returned))
            {
                Throw(Result::kRegisterEventFailed, error);
            }
        }
        catch (const XUSBException&)
        {
            std::lock_guard lock(slot->lock);
            slot->handle.reset();
            throw;
        }
    }

    slot->opened = true;
    slot->closing = false;
    slot->readPending = false;
    slot->writePending = false;
    slot->syncWrites = 0;

    // A read that fails this early (a transfer of the previous holder ending) is started again.
    slot->opening = true;
    if (const int error =
            m_completions->Associate(*slot->handle, CompletionKey(slot->index, generation)))
    {
        slot->opening = false;
        Throw(Result::kAssociateFailed, error);
    }
    try
    {
        ReadAsync(slotIndex, slot->readBuffer.get(), kTransferBufferSize);
    }
    catch (const XUSBException&)
    {
        slot->opening = false;
        throw;
    }
    std::this_thread::sleep_for(kOpeningWindow);
    slot->opening = false;
}

void CUSBMan::ClosePort(int slotIndex)
{
    CDeviceSlot* slot = Slot(slotIndex);
    if (!slot || !slot->opened || !slot->handle)
    {
        return;
    }
    slot->closing = true;
    if (slot->readPending || slot->writePending)
    {
        CancelPending(slotIndex);
    }
    if (slot->hasEventPipe)
    {
        const std::uintptr_t event = m_slotEvents[slot->index]->Handle();
        std::uint8_t input[sizeof event];
        std::memcpy(input, &event, sizeof event);
        std::size_t returned = 0;
        if (const int error =
                slot->handle->IoControl(IoControl::kUnregisterEvent, input, {}, returned))
        {
            ResetSlot(*slot);
            Throw(Result::kUnregisterEventFailed, error);
        }
    }
    {
        std::lock_guard lock(slot->lock);
        slot->handle.reset();
    }
    slot->opened = false;
    slot->opening = false;
    slot->readPending = false;
    slot->writePending = false;
}

void CUSBMan::CancelPending(int slotIndex)
{
    CDeviceSlot& slot = *Slot(slotIndex);
    if (slot.writePending)
    {
        slot.handle->Cancel();
    }
    if (!slot.readPending)
    {
        return;
    }
    // The instrument answers the query on the bulk IN pipe, which ends the pending read.
    const auto query = VersionQuery();
    try
    {
        if (WriteSync(slotIndex, query.data(), query.size()) == query.size())
        {
            for (int i = 0; i < kCancelReadTries && slot.readPending; ++i)
            {
                std::this_thread::sleep_for(kCancelReadPause);
            }
        }
    }
    catch (const XUSBException&)
    {
        // Closing the handle ends the read as well.
    }
}

// --- Transfers ------------------------------------------------------------------------------

bool CUSBMan::ReadAsync(int slotIndex, std::uint8_t* buffer, std::size_t size)
{
    CDeviceSlot* slot = Slot(slotIndex);
    if (!slot || !slot->handle)
    {
        Throw(Result::kReadFailed, EBADF);
    }
    if (slot->readPending)
    {
        Throw(Result::kReadAlreadyPending, 0);
    }
    slot->readTarget = buffer;
    slot->readPending = true;
    if (const int error = slot->handle->ReadAsync(std::span(buffer, size)))
    {
        slot->readPending = false;
        Throw(Result::kReadFailed, error);
    }
    return true;
}

std::int32_t CUSBMan::WriteAsync(int slotIndex, const std::uint8_t* bytes, std::size_t length,
                                 std::intptr_t tag)
{
    CDeviceSlot* slot = Slot(slotIndex);
    if (!slot || !slot->handle)
    {
        Throw(Result::kWriteFailed, EBADF);
    }
    if (length > kMaxWriteSize)
    {
        Throw(Result::kWriteFailed, EMSGSIZE);
    }
    if (slot->writePending)
    {
        std::unique_lock lock(slot->lock);
        if (!slot->writeEnded.wait_for(lock, m_writeSyncLimit,
                                       [slot] { return !slot->writePending; }))
        {
            Throw(Result::kWriteFailed, ETIMEDOUT);
        }
    }
    slot->writePending = true;
    slot->writeTag = tag;
    slot->writeSequence = NextWriteSequence();
    if (const int error = slot->handle->WriteAsync(std::span(bytes, length)))
    {
        slot->writePending = false;
        Throw(Result::kWriteFailed, error);
    }
    return slot->writeSequence;
}

std::size_t CUSBMan::WriteSync(int slotIndex, const std::uint8_t* bytes, std::size_t length)
{
    CDeviceSlot* slot = Slot(slotIndex);
    if (!slot || !slot->handle)
    {
        Throw(Result::kWriteFailed, EBADF);
    }
    if (slot->writePending)
    {
        std::unique_lock lock(slot->lock);
        if (!slot->writeEnded.wait_for(lock, kWriteSyncPendingLimit,
                                       [slot] { return !slot->writePending; }))
        {
            Throw(Result::kWriteFailed, EBUSY);
        }
    }
    ++slot->syncWrites;
    if (const int error = slot->handle->WriteAsync(std::span(bytes, length)))
    {
        --slot->syncWrites;
        Throw(Result::kWriteFailed, error);
    }
    std::size_t written = 0;
    if (const int error =
            slot->handle->Result(Platform::Transfer::Write, written, m_writeSyncLimit))
    {
        Throw(Result::kWriteFailed, error);
    }
    return written;
}

std::size_t CUSBMan::ReadEventData(CDeviceSlot& slot, std::uint8_t* buffer, std::size_t size)
{
    std::size_t returned = 0;
    if (const int error = slot.handle->IoControl(IoControl::kReadEventData, {},
                                                 std::span(buffer, size), returned))
    {
        Throw(Result::kEventReadFailed, error);
    }
    return returned;
}

void CUSBMan::OnReadNext(wxThreadEvent& event)
{
    CDeviceSlot* slot = Slot(event.GetInt());
    if (!slot || slot->generation != static_cast<std::uint32_t>(event.GetExtraLong()) ||
        slot->closing || !slot->opened || !slot->handle)
    {
        return;
    }
    try
    {
        ReadAsync(slot->index, slot->readBuffer.get(), kTransferBufferSize);
    }
    catch (const XUSBException& failure)
    {
        // Reading has stopped: the stream hears of it, and the device stays open until it goes.
        if (IStreamCallback* callback = slot->callback)
        {
            callback->OnStreamError(failure.GetResult());
        }
    }
}

// --- The manager's threads ------------------------------------------------------------------

void CUSBMan::EventListenerThread()
{
    std::vector<Platform::CWaitableEvent*> events{m_stopEvent.get()};
    for (const auto& event : m_slotEvents)
    {
        events.push_back(event.get());
    }
    for (;;)
    {
        std::size_t index = 0;
        if (const int error = Platform::WaitForAny(events, index))
        {
            auto* failed = new wxThreadEvent(EVT_MANAGER_LISTENER_FAILED);
            failed->SetInt(error);
            QueueEvent(failed);
            return;
        }
        if (index == 0)
        {
            return;
        }
        DrainEvents(*m_slots[index - 1]);
    }
}

void CUSBMan::DrainEvents(CDeviceSlot& slot)
{
    std::lock_guard lock(slot.lock);
    if (!slot.handle)
    {
        return;
    }
    IStreamCallback* callback = slot.callback;
    for (;;)
    {
        std::uint8_t record[kEventRecordSize];
        std::size_t length = 0;
        try
        {
            length = ReadEventData(slot, record, sizeof record);
        }
        catch (const XUSBException& failure)
        {
            if (callback)
            {
                callback->OnEventData(failure.GetResult(), nullptr, 0);
            }
            return;
        }
        if (length == 0)
        {
            return;
        }
        if (callback)
        {
            callback->OnEventData(USBResult{}, record, sizeof record);
        }
    }
}

void CUSBMan::IOCompletionThread()
{
    for (;;)
    {
        const Platform::Completion completion = m_completions->Get();
        // Only the destructor posts.
        if (completion.kind == Platform::CompletionKind::Posted)
        {
            return;
        }
        CDeviceSlot& slot = *m_slots[completion.key & ((1u << kKeySlotBits) - 1)];
        std::lock_guard lock(slot.lock);
        if (slot.generation != completion.key >> kKeySlotBits)
        {
            continue;
        }
        if (completion.kind == Platform::CompletionKind::Read)
        {
            ReadCompleted(slot, completion);
        }
        else
        {
            WriteCompleted(slot, completion);
        }
    }
}

void CUSBMan::ReadCompleted(CDeviceSlot& slot, const Platform::Completion& completion)
{
    slot.readPending = false;
    USBResult result;
    if (completion.error != 0)
    {
        result = USBResult{slot.opening ? Result::kSuccess : Result::kReadFailed,
                           static_cast<std::uint32_t>(completion.error)};
    }
    if (slot.closing)
    {
        return;
    }
    IStreamCallback* callback = slot.callback;
    if (callback && completion.bytes > 0)
    {
        callback->OnReadComplete(result, slot.readTarget, completion.bytes);
    }
    // A failed read ends the reading of the device.
    if (result.code != Result::kSuccess)
    {
        return;
    }
    // Reads start on the GUI thread.
    auto* next = new wxThreadEvent(EVT_MANAGER_READ_NEXT);
    next->SetInt(slot.index);
    next->SetExtraLong(static_cast<long>(slot.generation.load()));
    QueueEvent(next);
}

void CUSBMan::WriteCompleted(CDeviceSlot& slot, const Platform::Completion& completion)
{
    const bool sync = slot.syncWrites > 0;
    if (sync)
    {
        --slot.syncWrites;
    }
    const USBResult result =
        completion.error == 0
            ? USBResult{}
            : USBResult{Result::kWriteFailed, static_cast<std::uint32_t>(completion.error)};
    IStreamCallback* callback = slot.callback;
    if (callback && !slot.closing)
    {
        callback->OnWriteComplete(result, completion.bytes, sync ? 0 : slot.writeTag,
                                  sync ? -1 : slot.writeSequence);
    }
    if (!sync)
    {
        slot.writePending = false;
        slot.writeEnded.notify_all();
    }
}

} // namespace Kelm::USB
