#include "usb/USBMan.h"

#include "platform/CompletionQueue.h"
#include "platform/DeviceChangeWatch.h"
#include "platform/DeviceEnumeration.h"
#include "platform/DeviceHandle.h"
#include "platform/Locking.h"
#include "platform/PowerNotices.h"
#include "platform/WaitableEvent.h"
#include "protocol/CRC16.h"
#include "protocol/PortBase.h"
#include "protocol/ctrl/CtrlMessages.h"
#include "usb/CapabilityQuery.h"
#include "usb/DeviceSlot.h"
#include "usb/USBTrace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <pthread.h>

namespace Kelm::USB
{

namespace
{

wxDEFINE_EVENT(EVT_MANAGER_DEVICE_CHANGE, wxThreadEvent);
wxDEFINE_EVENT(EVT_MANAGER_POWER, wxThreadEvent);
wxDEFINE_EVENT(EVT_MANAGER_CAPS_ANSWERED, wxThreadEvent);

constexpr int kScanTimerId = 0;
constexpr int kResumeTimerId = 1;
constexpr int kWriteLimitTimerId = 2;
constexpr int kReadPauseTimerId = 3;
constexpr int kScanDelayMs = 250;
constexpr int kResumeWindowMs = 10000;
constexpr int kResumeScanMs = 1000;
constexpr auto kOpeningWindow = std::chrono::milliseconds(50);
constexpr int kStaleEventLimit = 1024;
// How long WriteSync lets an asynchronous write finish before it gives up.
constexpr auto kWriteSyncPendingLimit = std::chrono::milliseconds(100);
// How long a close lets the instrument take the version query and answer it, which ends the
// pending read before the handle goes: an answer left behind in a real device would reach the
// next holder's first read.
constexpr auto kClosingLimit = std::chrono::milliseconds(100);
// A device that is always ahead (every read finds its transfer waiting) would keep the GUI
// thread taking transfers without end, and its window from answering: after this long, the next
// read waits for one turn of the event loop.
constexpr auto kReadBusyLimit = std::chrono::milliseconds(20);
constexpr int kReadPauseMs = 1;
constexpr std::int32_t kLastSequence = 0x7FFFFFFD;

// One trace line per device that arrives: what its capability query answered.
void TraceArrival(const std::string& path, const CDeviceCapabilities& caps, CapsResult result,
                  int openError)
{
    if (result == CapsResult::Supported)
    {
        TARN_TRACE(kTraceUSB,
                   "arrival %s in slot %u: supported, product type %u role %d, image kind %u, OS "
                   "%u build %u, frames up to %u bytes%s",
                   path.c_str(), caps.slot, caps.productType, caps.role, caps.imageKind,
                   caps.osVersion, caps.osBuild, caps.maxFrameSize,
                   caps.legacyDriver ? ", legacy driver" : "");
        return;
    }
    const char* answer = "not supported";
    if (result == CapsResult::Busy)
        answer = "busy";
    else if (result == CapsResult::OpenFailed)
        answer = "open failed";
    else if (result == CapsResult::UndefinedClass)
        answer = "undefined class";
    TARN_TRACE(kTraceUSB, "arrival %s in slot %u: %s (system error %d)", path.c_str(), caps.slot,
               answer, openError);
}

// Takes the slot's handle back from its threads under the lock and closes it after: the driver
// thread may be waiting for that lock to hand over a completion, and closing the last handle waits
// for that thread to end.
void CloseHandle(CDeviceSlot& slot)
{
    {
        Platform::CLock lock(slot.io.lock);
        slot.io.handle = nullptr;
    }
    slot.handle.reset();
}

[[noreturn]] void Throw(std::uint32_t code, int error)
{
    throw XUSBException(USBResult{code, static_cast<std::uint32_t>(error)});
}

// Registers the slot's event with the handle's event pipe, or unregisters it: 0 or an errno value.
int EventControl(Platform::CDeviceHandle& handle, std::uint32_t code, std::uintptr_t event)
{
    std::uint8_t input[sizeof event];
    std::memcpy(input, &event, sizeof event);
    std::size_t returned = 0;
    return handle.IoControl(code, input, {}, returned);
}

Platform::CMutex g_sequenceLock;
std::int32_t g_nextSequence GUARDED_BY(g_sequenceLock) = 0;

// The process-wide write sequence: 0, 1, 2, ... up to kLastSequence, then 0 again.
std::int32_t NextWriteSequence()
{
    Platform::CLock guard(g_sequenceLock);
    const std::int32_t sequence = g_nextSequence;
    g_nextSequence = sequence == kLastSequence ? 0 : sequence + 1;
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

} // namespace

CUSBMan::CUSBMan(IFactoryCallback* owner, int slotCount, std::chrono::milliseconds writeSyncLimit)
    : m_owner(owner), m_writeSyncLimit(writeSyncLimit), m_scanTimer(this, kScanTimerId),
      m_resumeTimer(this, kResumeTimerId), m_writeLimitTimer(this, kWriteLimitTimerId),
      m_readPauseTimer(this, kReadPauseTimerId)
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
    Bind(wxEVT_TIMER, &CUSBMan::OnWriteLimit, this, kWriteLimitTimerId);
    Bind(wxEVT_TIMER, &CUSBMan::OnReadPause, this, kReadPauseTimerId);
    Bind(EVT_MANAGER_DEVICE_CHANGE, &CUSBMan::OnDeviceChange, this);
    Bind(EVT_MANAGER_POWER, &CUSBMan::OnPowerChange, this);
    Bind(EVT_MANAGER_READ_NEXT, &CUSBMan::OnReadNext, this);
    Bind(EVT_MANAGER_WRITE_NEXT, &CUSBMan::OnWriteNext, this);
    Bind(EVT_MANAGER_LISTENER_FAILED, &CUSBMan::OnListenerFailed, this);
    Bind(EVT_MANAGER_CAPS_ANSWERED, &CUSBMan::OnCapsAnswered, this);

    // A device that is slow to answer its capability query holds up that thread, not this one.
    m_query = std::make_unique<CCapabilityQuery>(
        [this] { QueueEvent(new wxThreadEvent(EVT_MANAGER_CAPS_ANSWERED)); });

    m_listenerThread = std::thread(&CUSBMan::EventListenerThread, this);
    NameThread(m_listenerThread, "usb-events");
    // Transfers end on the thread that sees them end: no thread of ours has to be woken for each.
    m_completions->SetHandler([this](const Platform::Completion& completion)
                              { OnCompletion(completion); });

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
    m_query.reset();

    m_stopEvent->Set();
    m_listenerThread.join();
    m_completions->SetHandler({});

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
    auto report = [this](int error)
    {
        m_owner->OnManagerError(
            USBResult{Result::kEnumerationFailed, static_cast<std::uint32_t>(error)});
    };
    DeviceList present;
    for (const std::string_view guid : kInterfaceClassGuids)
    {
        std::vector<std::string> paths;
        std::vector<int> skipped;
        if (const int error = Platform::EnumerateDevices(guid, paths, &skipped))
        {
            report(error);
            continue;
        }
        // A device whose path could not be had is told and left out; the others are listed.
        for (const int failure : skipped)
        {
            report(failure);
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
        // Slots are taken as the answers come in, in this order; a device for which none will be
        // left is not asked.
        const auto free = std::count_if(m_slots.begin(), m_slots.end(),
                                        [](const auto& slot) { return slot->path.empty(); });
        if (static_cast<std::size_t>(free) <= m_pendingQueries.size())
        {
            continue;
        }
        m_pendingQueries.push_back(PendingQuery{++m_lastQuery, path, m_resumeWindow});
        m_query->Ask(m_lastQuery, path, interfaceClass);
    }
}

void CUSBMan::OnCapsAnswered(wxThreadEvent&)
{
    for (const CCapabilityQuery::Answered& answered : m_query->TakeAnswers())
    {
        const auto pending = std::find_if(m_pendingQueries.begin(), m_pendingQueries.end(),
                                          [&answered](const PendingQuery& query)
                                          { return query.key == answered.key; });
        // Not there: the device went while it was asked.
        if (pending == m_pendingQueries.end())
        {
            continue;
        }
        const PendingQuery query = *pending;
        m_pendingQueries.erase(pending);
        const auto free = std::find_if(m_slots.begin(), m_slots.end(),
                                       [](const auto& slot) { return slot->path.empty(); });
        if (free == m_slots.end())
        {
            continue;
        }
        CDeviceSlot& slot = **free;
        slot.caps = std::make_unique<CDeviceCapabilities>(slot.index);
        slot.path = query.path;
        TakeArrival(slot, answered.answers, query.inResumeWindow);
    }
}

void CUSBMan::TakeArrival(CDeviceSlot& slot, const CapsAnswers& answers, bool inResumeWindow)
{
    const CapsResult answer = FillRecord(answers, *slot.caps);
    TraceArrival(slot.path, *slot.caps, answer, answers.openError);
    switch (answer)
    {
    case CapsResult::Supported:
        slot.hasEventPipe = slot.caps->hasEventPipe;
        m_owner->OnArrival(slot.index);
        break;
    case CapsResult::Busy:
        m_owner->OnDeviceError(
            slot.index,
            USBResult{Result::kDeviceBusy, static_cast<std::uint32_t>(answers.openError)});
        break;
    case CapsResult::NotSupported:
        // Devices may answer badly while they wake up: during the resume window they are
        // asked again by the next scan.
        if (inResumeWindow)
        {
            m_deviceList.Remove(slot.path);
            ResetSlot(slot);
        }
        break;
    case CapsResult::UndefinedClass:
        m_owner->OnManagerError(USBResult{Result::kUndefinedProductType, 0});
        break;
    case CapsResult::OpenFailed:
        break;
    }
}

void CUSBMan::ResetSlot(CDeviceSlot& slot)
{
    CloseHandle(slot);
    {
        Platform::CLock lock(slot.io.lock);
        slot.io.callback = nullptr;
        slot.io.writeTag = 0;
        slot.io.writeSequence = -1;
        slot.io.queuedWrites.clear();
    }
    slot.path.clear();
    slot.opened = false;
    slot.io.openingUntil = Clock::time_point();
    slot.io.readPending = false;
    slot.io.writePending = false;
    slot.readDeferred = false;
    slot.io.closing = false;
    slot.caps.reset();
}

void CUSBMan::HandleRemovals(const std::vector<std::string>& gone)
{
    for (const std::string& path : gone)
    {
        // A device that goes before its answers are in has taken no slot and is never reported;
        // should it come back, it is asked anew.
        if (const auto pending =
                std::find_if(m_pendingQueries.begin(), m_pendingQueries.end(),
                             [&path](const PendingQuery& query) { return query.path == path; });
            pending != m_pendingQueries.end())
        {
            TARN_TRACE(kTraceUSB, "removal %s while it was asked", path.c_str());
            m_pendingQueries.erase(pending);
            m_deviceList.Remove(path);
            continue;
        }
        const auto found = std::find_if(m_slots.begin(), m_slots.end(),
                                        [&path](const auto& slot) { return slot->path == path; });
        if (found == m_slots.end())
        {
            continue;
        }
        CDeviceSlot& slot = **found;
        const int index = slot.index;
        const bool open = IsOpen(index);
        TARN_TRACE(kTraceUSB, "removal %s from slot %d%s", path.c_str(), index,
                   open ? ", open" : "");
        if (IStreamCallback* callback = slot.io.callback; open && callback)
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
    TARN_TRACE(kTraceUSB, "device change: scan in %d ms", kScanDelayMs);
    StartScan();
}

void CUSBMan::OnPowerChange(wxThreadEvent& event)
{
    TARN_TRACE(kTraceUSB, "power: %s", event.GetInt() ? "suspending" : "resumed");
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
    const CapsAnswers answers = AskDevice(path, interfaceClass);
    if (openError && answers.openError != 0)
    {
        *openError = answers.openError;
    }
    return FillRecord(answers, record);
}

// --- Opening and closing --------------------------------------------------------------------

void CUSBMan::OpenPort(int slotIndex, IStreamCallback* callback)
{
    CDeviceSlot* slot = Slot(slotIndex);
    if (!slot || slot->path.empty())
    {
        Throw(Result::kOpenFailed, ENODEV);
    }
    slot->io.callback = callback;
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
        // Lent before the slot takes it: a handle the slot held before goes after its threads
        // have stopped seeing it.
        Platform::CLock lock(slot->io.lock);
        slot->io.handle = handle.get();
        generation = ++slot->io.generation;
    }
    slot->handle = std::move(handle);

    if (slot->hasEventPipe)
    {
        try
        {
            // Records left over from an earlier holder would read as news.
            std::uint8_t record[kEventRecordSize];
            for (int i = 0;
                 i < kStaleEventLimit && ReadEventData(*slot->handle, record, sizeof record) != 0;
                 ++i)
            {
            }
            if (const int error = EventControl(*slot->handle, IoControl::kRegisterEvent,
                                               m_slotEvents[slot->index]->Handle()))
            {
                Throw(Result::kRegisterEventFailed, error);
            }
        }
        catch (const XUSBException&)
        {
            CloseHandle(*slot);
            throw;
        }
    }

    slot->opened = true;
    slot->io.closing = false;
    slot->io.readPending = false;
    slot->io.writePending = false;
    slot->readDeferred = false;
    slot->io.syncWrites = 0;

    // A read that fails this early (a transfer of the previous holder ending) is started again.
    // The window closes by the clock, so that nothing here waits for it.
    slot->io.openingUntil = Clock::now() + kOpeningWindow;
    if (const int error =
            m_completions->Associate(*slot->handle, CompletionKey(slot->index, generation)))
    {
        slot->io.openingUntil = Clock::time_point();
        Throw(Result::kAssociateFailed, error);
    }
    try
    {
        ReadAsync(slotIndex, slot->readBuffer.get(), kTransferBufferSize);
    }
    catch (const XUSBException&)
    {
        slot->io.openingUntil = Clock::time_point();
        throw;
    }
    TARN_TRACE(kTraceUSB, "opened slot %d", slotIndex);
}

void CUSBMan::ClosePort(int slotIndex)
{
    CDeviceSlot* slot = Slot(slotIndex);
    if (!slot || !slot->opened || !slot->handle)
    {
        return;
    }
    slot->io.closing = true;
    if (slot->io.readPending || slot->io.writePending)
    {
        CancelPending(slotIndex);
    }
    if (slot->hasEventPipe)
    {
        if (const int error = EventControl(*slot->handle, IoControl::kUnregisterEvent,
                                           m_slotEvents[slot->index]->Handle()))
        {
            ResetSlot(*slot);
            Throw(Result::kUnregisterEventFailed, error);
        }
    }
    CloseHandle(*slot);
    slot->opened = false;
    slot->io.openingUntil = Clock::time_point();
    slot->io.readPending = false;
    slot->io.writePending = false;
    slot->readDeferred = false;
    TARN_TRACE(kTraceUSB, "closed slot %d", slotIndex);
}

void CUSBMan::CancelPending(int slotIndex)
{
    CDeviceSlot& slot = *Slot(slotIndex);
    {
        // Closing ends them before they start.
        Platform::CLock lock(slot.io.lock);
        slot.io.queuedWrites.clear();
    }
    if (slot.io.writePending)
    {
        slot.handle->Cancel();
    }
    if (!slot.io.readPending)
    {
        return;
    }
    // The instrument answers the query on the bulk IN pipe, which ends the pending read. A
    // device that takes neither in time is closed all the same: closing ends the read too.
    const auto deadline = Clock::now() + kClosingLimit;
    const auto query = VersionQuery();
    try
    {
        if (WriteUntagged(slot, query, kClosingLimit) == query.size())
        {
            Platform::CLock lock(slot.io.lock);
            slot.io.readEnded.wait_until(slot.io.lock, deadline,
                                         [&slot] { return !slot.io.readPending; });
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
    if (slot->io.readPending)
    {
        Throw(Result::kReadAlreadyPending, 0);
    }
    {
        Platform::CLock lock(slot->io.lock);
        slot->io.readTarget = buffer;
    }
    slot->io.readPending = true;
    if (const int error = slot->handle->ReadAsync(std::span(buffer, size)))
    {
        slot->io.readPending = false;
        Throw(Result::kReadFailed, error);
    }
    slot->readEndedAtOnce = !slot->io.readPending;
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
    std::int32_t sequence;
    {
        Platform::CLock lock(slot->io.lock);
        if (slot->io.writePending || !slot->io.queuedWrites.empty())
        {
            if (slot->io.writePending && Clock::now() - slot->writeStarted >= m_writeSyncLimit)
            {
                Throw(Result::kWriteFailed, ETIMEDOUT);
            }
            sequence = NextWriteSequence();
            slot->io.queuedWrites.push_back(QueuedWrite{{bytes, bytes + length}, tag, sequence});
            lock.Unlock();
            ArmWriteLimit();
            return sequence;
        }
        slot->io.writePending = true;
        slot->io.writeTag = tag;
        slot->io.writeSequence = sequence = NextWriteSequence();
    }
    slot->writeStarted = Clock::now();
    if (const int error = slot->handle->WriteAsync(std::span(bytes, length)))
    {
        EndWrite(*slot);
        Throw(Result::kWriteFailed, error);
    }
    return sequence;
}

void CUSBMan::EndWrite(CDeviceSlot& slot)
{
    Platform::CLock lock(slot.io.lock);
    slot.io.writePending = false;
    slot.io.writeEnded.notify_all();
}

void CUSBMan::StartQueuedWrites(CDeviceSlot& slot)
{
    for (;;)
    {
        QueuedWrite next;
        {
            Platform::CLock lock(slot.io.lock);
            if (slot.io.writePending || slot.io.queuedWrites.empty())
            {
                return;
            }
            next = std::move(slot.io.queuedWrites.front());
            slot.io.queuedWrites.pop_front();
            slot.io.writePending = true;
            slot.io.writeTag = next.tag;
            slot.io.writeSequence = next.sequence;
        }
        slot.writeStarted = Clock::now();
        const int error = slot.handle->WriteAsync(next.bytes);
        if (error == 0)
        {
            ArmWriteLimit();
            return;
        }
        // Its caller has long had its sequence number: the write ends as a failed one.
        EndWrite(slot);
        if (IStreamCallback* callback = slot.io.callback)
        {
            callback->OnWriteComplete(
                USBResult{Result::kWriteFailed, static_cast<std::uint32_t>(error)}, 0, next.tag,
                next.sequence);
        }
    }
}

void CUSBMan::ArmWriteLimit()
{
    std::optional<Clock::time_point> first;
    for (const auto& slot : m_slots)
    {
        // Writes start on this thread alone: a slot seen without a pending write has none that
        // could time out, and its lock is not worth taking (this runs twice for each frame that
        // waits behind another).
        if (!slot->io.writePending)
        {
            continue;
        }
        Platform::CLock lock(slot->io.lock);
        if (slot->io.writePending && !slot->io.queuedWrites.empty())
        {
            const Clock::time_point due = slot->writeStarted + m_writeSyncLimit;
            first = first ? std::min(*first, due) : due;
        }
    }
    // A timer that goes off too early, or when nothing waits any more, finds no write to fail and
    // arms itself anew: it is left running rather than stopped and started again for each frame
    // that waits behind another.
    if (!first || (m_writeLimitTimer.IsRunning() && m_writeLimitDue <= *first))
    {
        return;
    }
    m_writeLimitTimer.Stop();
    const Clock::time_point now = Clock::now();
    const auto left =
        std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(*first - now).count());
    m_writeLimitDue = now + std::chrono::milliseconds(left);
    m_writeLimitTimer.StartOnce(static_cast<int>(left));
}

void CUSBMan::OnWriteLimit(wxTimerEvent&)
{
    for (const auto& slot : m_slots)
    {
        std::deque<QueuedWrite> failed;
        {
            Platform::CLock lock(slot->io.lock);
            if (slot->io.writePending && Clock::now() - slot->writeStarted >= m_writeSyncLimit)
            {
                failed.swap(slot->io.queuedWrites);
            }
        }
        // The write ahead of them has not ended within the limit.
        IStreamCallback* callback = slot->io.callback;
        for (const QueuedWrite& write : failed)
        {
            if (callback)
            {
                callback->OnWriteComplete(
                    USBResult{Result::kWriteFailed, static_cast<std::uint32_t>(ETIMEDOUT)}, 0,
                    write.tag, write.sequence);
            }
        }
    }
    ArmWriteLimit();
}

void CUSBMan::OnWriteNext(wxThreadEvent& event)
{
    CDeviceSlot* slot = Slot(event.GetInt());
    if (slot && slot->io.generation == static_cast<std::uint32_t>(event.GetExtraLong()) &&
        !slot->io.closing && slot->opened && slot->handle)
    {
        StartQueuedWrites(*slot);
    }
}

std::size_t CUSBMan::WriteUntagged(CDeviceSlot& slot, std::span<const std::uint8_t> bytes,
                                   std::chrono::milliseconds limit)
{
    ++slot.io.syncWrites;
    if (const int error = slot.handle->WriteAsync(bytes))
    {
        --slot.io.syncWrites;
        Throw(Result::kWriteFailed, error);
    }
    std::size_t written = 0;
    if (const int error = slot.handle->Result(Platform::Transfer::Write, written, limit))
    {
        Throw(Result::kWriteFailed, error);
    }
    return written;
}

std::size_t CUSBMan::WriteSync(int slotIndex, const std::uint8_t* bytes, std::size_t length)
{
    CDeviceSlot* slot = Slot(slotIndex);
    if (!slot || !slot->handle)
    {
        Throw(Result::kWriteFailed, EBADF);
    }
    {
        Platform::CLock lock(slot->io.lock);
        // Queued writes start on this thread, so they cannot go before this one returns; writing
        // past them would change their order.
        if ((slot->io.writePending &&
             !slot->io.writeEnded.wait_for(slot->io.lock, kWriteSyncPendingLimit,
                                           [slot] { return !slot->io.writePending; })) ||
            !slot->io.queuedWrites.empty())
        {
            Throw(Result::kWriteFailed, EBUSY);
        }
    }
    return WriteUntagged(*slot, std::span(bytes, length), m_writeSyncLimit);
}

void CUSBMan::OnReadNext(wxThreadEvent& event)
{
    CDeviceSlot* slot = Slot(event.GetInt());
    if (!slot || slot->io.generation != static_cast<std::uint32_t>(event.GetExtraLong()) ||
        slot->io.closing || !slot->opened || !slot->handle)
    {
        return;
    }
    if (slot->readEndedAtOnce && Clock::now() - m_lastReadPause >= kReadBusyLimit)
    {
        slot->readDeferred = true;
        if (!m_readPauseTimer.IsRunning())
        {
            m_readPauseTimer.StartOnce(kReadPauseMs);
        }
        return;
    }
    StartNextRead(*slot);
}

void CUSBMan::OnReadPause(wxTimerEvent&)
{
    m_lastReadPause = Clock::now();
    for (const auto& slot : m_slots)
    {
        if (slot->readDeferred)
        {
            slot->readDeferred = false;
            StartNextRead(*slot);
        }
    }
}

void CUSBMan::StartNextRead(CDeviceSlot& slot)
{
    try
    {
        ReadAsync(slot.index, slot.readBuffer.get(), kTransferBufferSize);
    }
    catch (const XUSBException& failure)
    {
        // Reading has stopped: the stream hears of it, and the device stays open until it goes.
        if (IStreamCallback* callback = slot.io.callback)
        {
            callback->OnStreamError(failure.GetResult());
        }
    }
}

} // namespace Kelm::USB
