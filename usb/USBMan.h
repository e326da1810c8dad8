#pragma once

#include "usb/DeviceCapabilities.h"
#include "usb/DeviceDriverList.h"
#include "usb/USBResult.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <wx/event.h>
#include <wx/timer.h>

namespace Platform
{
class CCompletionQueue;
class CDeviceChangeWatch;
class CPowerNotices;
class CWaitableEvent;
struct Completion;
} // namespace Platform

namespace Kelm::USB
{

// How the manager reports devices coming and going. Called on the GUI thread; each call may only
// queue work for later (the factory posts an event).
class IFactoryCallback
{
public:
    virtual ~IFactoryCallback() = default;
    virtual void OnArrival(int slot) = 0;
    virtual void OnRemoval(int slot) = 0;
    virtual void OnDeviceError(int slot, const USBResult& result) = 0;
    virtual void OnManagerError(const USBResult& result) = 0;
};

// How the manager reports what happens to an open device. OnEventData runs on the manager's
// listener thread; OnReadComplete and OnWriteComplete on the thread where the transfer was seen to
// end: the platform's driver thread, or the GUI thread when a read finds its data waiting, a close
// cancels or a write that waited cannot start; OnStreamError and OnDeviceLost on the GUI thread.
// Each may only copy what it is given and queue it for the GUI thread: the bytes are valid during
// the call only.
class IStreamCallback
{
public:
    virtual ~IStreamCallback() = default;
    virtual void OnEventData(const USBResult& result, const std::uint8_t* bytes,
                             std::size_t length) = 0;
    virtual void OnReadComplete(const USBResult& result, const std::uint8_t* bytes,
                                std::size_t length) = 0;
    // tag and sequence are those given to and answered by WriteAsync; a completion of WriteSync
    // carries tag 0 and sequence -1.
    virtual void OnWriteComplete(const USBResult& result, std::size_t written, std::intptr_t tag,
                                 std::int32_t sequence) = 0;
    virtual void OnStreamError(const USBResult& result) = 0;
    virtual void OnDeviceLost() = 0;
};

struct CDeviceSlot;
struct CSlotIo;
class CCapabilityQuery;
struct CapsAnswers;

// Finds the devices of the maker's driver, keeps each in a slot with its capability record, notices
// devices coming and going (and the system suspending and resuming), opens and closes them, and
// moves their data. One bulk read and one bulk write are outstanding per open device; their ends
// are taken on the platform's driver thread, and interrupt records are read on the manager's
// listener thread. Both only call the callbacks; the capability queries' I/O runs on a query
// thread, which only hands the answers over. Everything else runs on the GUI thread, including
// the members below unless a member says otherwise, and nothing there waits for a device: what a
// device takes its time over ends on one of those threads and is taken up by the GUI thread when
// it is told. Needs a toolkit application object and its event loop.
class CUSBMan : public wxEvtHandler
{
public:
    static constexpr int kMaxSlots = 255; // a slot travels in one byte, 255 meaning none
    static constexpr std::chrono::milliseconds kWriteSyncLimit{5000};

    // slotCount is taken as 1 to kMaxSlots. writeSyncLimit bounds how long WriteSync waits for
    // the device to take its bytes, and how long a write waits behind the previous one. Starts
    // the listener and query threads; devices are first looked for when StartScan's timer
    // fires.
    CUSBMan(IFactoryCallback* owner, int slotCount,
            std::chrono::milliseconds writeSyncLimit = kWriteSyncLimit);
    // Stops its threads before the slots go; a capability query under way is cancelled. Devices
    // still open are closed with their slots, without callbacks: their streams are expected to
    // have closed them.
    ~CUSBMan() override;
    CUSBMan(const CUSBMan&) = delete;
    CUSBMan& operator=(const CUSBMan&) = delete;

    // Scans for devices 250 ms from now, once; a later call moves the scan. A device that the
    // scan finds is asked for its capabilities on the query thread; it takes its slot, and is
    // reported (as an arrival, busy, ...), once its answers are in, in the order found.
    void StartScan();

    // Null, false or nothing for a slot outside 0 to GetSlotCount() - 1.
    const CDeviceCapabilities* GetCaps(int slot) const;
    bool IsOpen(int slot) const;
    bool IsSlotUsed(int slot) const;
    void MarkBusy(int slot, bool busy);
    int GetSlotCount() const { return static_cast<int>(m_slots.size()); }

    // Opens the slot's device for data and starts reading; what the device sends and how its
    // transfers end goes to callback (not owned) until ClosePort. Throws XUSBException:
    // {kDeviceBusy, 0} when another application holds the device (after OnDeviceError with the
    // system's error), {kOpenFailed, e} for other open failures, {kRegisterEventFailed, e},
    // {kAssociateFailed, e}, or what ReadAsync throws.
    void OpenPort(int slot, IStreamCallback* callback);
    // Ends the pending transfers and closes the device; nothing of it reaches the callback once
    // ClosePort returns. With a read pending, the instrument is first sent the control
    // protocol's version query, whose answer ends the read; a device that takes or answers it
    // late is waited for 100 ms at most, then closed all the same. Nothing happens for a slot
    // that is not open. Throws {kUnregisterEventFailed, e}.
    void ClosePort(int slot);

    // Starts a bulk read into buffer, which must stay valid until the read ends. Throws
    // {kReadAlreadyPending, 0} while a read is pending and {kReadFailed, e} when the read cannot
    // start.
    bool ReadAsync(int slot, std::uint8_t* buffer, std::size_t size);
    // Starts a bulk write of a copy of the bytes and answers its sequence number; tag comes back
    // with the completion. While the slot's previous write is pending the copy waits, in order,
    // and starts when that one has ended; this call returns at once. Writes still waiting when
    // the pending one has not ended within the write limit complete with {kWriteFailed,
    // ETIMEDOUT}; one that cannot start when its turn comes completes with {kWriteFailed, e}.
    // Throws {kWriteFailed, e}: EMSGSIZE for more than kMaxWriteSize bytes, which is refused
    // before anything happens; ETIMEDOUT when the pending write has already been pending for the
    // limit.
    std::int32_t WriteAsync(int slot, const std::uint8_t* bytes, std::size_t length,
                            std::intptr_t tag);
    // Writes the bytes and waits until the device has taken them, at most the write limit, and
    // answers the bytes written. Throws {kWriteFailed, e}: EBUSY when another write is still
    // pending after 100 ms or writes wait behind it; EINPROGRESS when the limit passed first (the
    // bytes were copied when the write started, so the caller may reuse them at once). It waits
    // on the caller's thread, so the manager itself never uses it.
    std::size_t WriteSync(int slot, const std::uint8_t* bytes, std::size_t length);

    static wxString ResultText(const USBResult& result) { return USB::ResultText(result); }

    // Opens the device at path for a query, asks it for its capabilities (see DescribeDevice) and
    // closes it again, on the calling thread: AskDevice, then FillRecord. A class outside the
    // table is UndefinedClass without opening anything. On Busy and OpenFailed the record keeps
    // its values and openError (if given) tells why.
    static CapsResult QueryDeviceCapabilities(const std::string& path,
                                              std::string_view interfaceClass,
                                              CDeviceCapabilities& record,
                                              int* openError = nullptr);

private:
    using DeviceList = std::vector<std::pair<std::string, std::string_view>>;

    DeviceList BuildDeviceList();
    void Rescan();
    void HandleArrivals(const DeviceList& arrived);
    // Fills the slot's new record from the answers and acts on what they say.
    void TakeArrival(CDeviceSlot& slot, const CapsAnswers& answers, bool inResumeWindow);
    void HandleRemovals(const std::vector<std::string>& gone);
    void ResetSlot(CDeviceSlot& slot);
    void CancelPending(int slot);
    CDeviceSlot* Slot(int slot) const;
    void StartNextRead(CDeviceSlot& slot);
    void StartQueuedWrites(CDeviceSlot& slot);
    void EndWrite(CDeviceSlot& slot);
    // Writes the bytes and waits up to limit until the device has taken them, as WriteSync does;
    // its completion is reported with tag 0 and sequence -1, and writePending is left alone.
    std::size_t WriteUntagged(CDeviceSlot& slot, std::span<const std::uint8_t> bytes,
                              std::chrono::milliseconds limit);
    // Makes sure that the write-limit timer goes off by the time the first queued write's write
    // ahead is due to fail.
    void ArmWriteLimit();

    void OnScanTimer(wxTimerEvent& event);
    void OnResumeTimer(wxTimerEvent& event);
    void OnWriteLimit(wxTimerEvent& event);
    void OnReadPause(wxTimerEvent& event);
    void OnDeviceChange(wxThreadEvent& event);
    void OnPowerChange(wxThreadEvent& event);
    void OnReadNext(wxThreadEvent& event);
    void OnWriteNext(wxThreadEvent& event);
    void OnCapsAnswered(wxThreadEvent& event);
    void OnListenerFailed(wxThreadEvent& event);

    // On the manager's other threads (SlotIo.cpp): they reach a slot through its `io` alone.
    void EventListenerThread();
    void DrainEvents(CSlotIo& io);
    void OnCompletion(const Platform::Completion& completion);
    // Under the slot's lock.
    void ReadCompleted(CSlotIo& io, const Platform::Completion& completion);
    void WriteCompleted(CSlotIo& io, const Platform::Completion& completion);

    IFactoryCallback* m_owner;
    const std::chrono::milliseconds m_writeSyncLimit;
    CUSBDeviceDriverList m_deviceList;
    std::vector<std::unique_ptr<CDeviceSlot>> m_slots;
    std::unique_ptr<Platform::CWaitableEvent> m_stopEvent;
    std::vector<std::unique_ptr<Platform::CWaitableEvent>> m_slotEvents;
    std::unique_ptr<Platform::CCompletionQueue> m_completions;
    wxTimer m_scanTimer;
    wxTimer m_resumeTimer;
    wxTimer m_writeLimitTimer;
    // When the write-limit timer goes off, while it runs.
    std::chrono::steady_clock::time_point m_writeLimitDue;
    wxTimer m_readPauseTimer;
    // When the event loop last turned for a read that waited for it.
    std::chrono::steady_clock::time_point m_lastReadPause;
    bool m_resumeWindow = false;
    // The devices being asked for their capabilities, in the order asked.
    struct PendingQuery
    {
        std::uintptr_t key;
        std::string path;
        bool inResumeWindow;
    };
    std::deque<PendingQuery> m_pendingQueries;
    std::uintptr_t m_lastQuery = 0;
    std::unique_ptr<CCapabilityQuery> m_query;
    std::thread m_listenerThread;
    std::unique_ptr<Platform::CDeviceChangeWatch> m_deviceWatch;
    std::unique_ptr<Platform::CPowerNotices> m_powerNotices;
};

} // namespace Kelm::USB
