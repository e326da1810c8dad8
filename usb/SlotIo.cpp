// The USB manager's work on its other threads: the listener reads interrupt records, and the
// completion handler takes the ends of bulk transfers on the thread where the platform sees them
// end. Both reach a slot only through its `io` and only call the callbacks or queue an event for
// the GUI thread.

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/WaitableEvent.h"
#include "usb/DeviceSlot.h"
#include "usb/USBMan.h"

#include <cerrno>

namespace Kelm::USB
{

wxDEFINE_EVENT(EVT_MANAGER_READ_NEXT, wxThreadEvent);
wxDEFINE_EVENT(EVT_MANAGER_WRITE_NEXT, wxThreadEvent);
wxDEFINE_EVENT(EVT_MANAGER_LISTENER_FAILED, wxThreadEvent);

namespace
{

// Asks the GUI thread to start the next transfer of the slot and open that the key names.
void QueueNext(wxEvtHandler& manager, wxEventType type, std::uintptr_t key)
{
    auto* next = new wxThreadEvent(type);
    next->SetInt(static_cast<int>(KeySlot(key)));
    next->SetExtraLong(static_cast<long>(KeyCount(key)));
    manager.QueueEvent(next);
}

} // namespace

std::size_t ReadEventData(Platform::CDeviceHandle& handle, std::uint8_t* buffer, std::size_t size)
{
    std::size_t returned = 0;
    if (const int error =
            handle.IoControl(IoControl::kReadEventData, {}, std::span(buffer, size), returned))
    {
        throw XUSBException(USBResult{Result::kEventReadFailed, static_cast<std::uint32_t>(error)});
    }
    return returned;
}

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
        DrainEvents(m_slots[index - 1]->io);
    }
}

void CUSBMan::DrainEvents(CSlotIo& io)
{
    Platform::CLock lock(io.lock);
    if (!io.handle)
    {
        return;
    }
    IStreamCallback* callback = io.callback;
    for (;;)
    {
        std::uint8_t record[kEventRecordSize];
        std::size_t length = 0;
        try
        {
            length = ReadEventData(*io.handle, record, sizeof record);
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

void CUSBMan::OnCompletion(const Platform::Completion& completion)
{
    if (completion.kind == Platform::CompletionKind::Posted)
    {
        return;
    }
    CSlotIo& io = m_slots[KeySlot(completion.key)]->io;
    Platform::CLock lock(io.lock);
    if (io.generation != KeyCount(completion.key))
    {
        return;
    }
    if (completion.kind == Platform::CompletionKind::Read)
    {
        ReadCompleted(io, completion);
    }
    else
    {
        WriteCompleted(io, completion);
    }
}

void CUSBMan::ReadCompleted(CSlotIo& io, const Platform::Completion& completion) REQUIRES(io.lock)
{
    io.readPending = false;
    io.readEnded.notify_all();
    USBResult result;
    if (completion.error != 0)
    {
        // A device that has gone is no transfer of the previous holder, however early it goes.
        const bool opening = Clock::now() < io.openingUntil.load() && completion.error != ENODEV;
        result = USBResult{opening ? Result::kSuccess : Result::kReadFailed,
                           static_cast<std::uint32_t>(completion.error)};
    }
    if (io.closing)
    {
        return;
    }
    IStreamCallback* callback = io.callback;
    if (callback && completion.bytes > 0)
    {
        callback->OnReadComplete(result, io.readTarget, completion.bytes);
    }
    // A failed read ends the reading of the device.
    if (result.code != Result::kSuccess)
    {
        return;
    }
    // Reads start on the GUI thread.
    QueueNext(*this, EVT_MANAGER_READ_NEXT, completion.key);
}

void CUSBMan::WriteCompleted(CSlotIo& io, const Platform::Completion& completion) REQUIRES(io.lock)
{
    const bool sync = io.syncWrites > 0;
    if (sync)
    {
        --io.syncWrites;
    }
    const USBResult result =
        completion.error == 0
            ? USBResult{}
            : USBResult{Result::kWriteFailed, static_cast<std::uint32_t>(completion.error)};
    IStreamCallback* callback = io.callback;
    if (callback && !io.closing)
    {
        callback->OnWriteComplete(result, completion.bytes, sync ? 0 : io.writeTag,
                                  sync ? -1 : io.writeSequence);
    }
    if (!sync)
    {
        io.writePending = false;
        io.writeEnded.notify_all();
        // Writes start on the GUI thread, as reads do.
        if (!io.queuedWrites.empty())
        {
            QueueNext(*this, EVT_MANAGER_WRITE_NEXT, completion.key);
        }
    }
}

} // namespace Kelm::USB
