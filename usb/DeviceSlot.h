#pragma once

#include "platform/Locking.h"
#include "usb/DeviceCapabilities.h"
#include "usb/DriverInterface.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>
#include <wx/event.h>

namespace Platform
{
class CDeviceHandle;
}

// The USB manager's slots, split by who touches them; seen only by the manager's own sources.
namespace Kelm::USB
{

class IStreamCallback;

using Clock = std::chrono::steady_clock;

// Queued by the manager's threads for the GUI thread: start the slot's next read, start its next
// queued write (both carry the slot and its open count), the listener's wait failed (the error).
wxDECLARE_EVENT(EVT_MANAGER_READ_NEXT, wxThreadEvent);
wxDECLARE_EVENT(EVT_MANAGER_WRITE_NEXT, wxThreadEvent);
wxDECLARE_EVENT(EVT_MANAGER_LISTENER_FAILED, wxThreadEvent);

// A write that waits for the one ahead of it to end.
struct QueuedWrite
{
    std::vector<std::uint8_t> bytes;
    std::intptr_t tag = 0;
    std::int32_t sequence = -1;
};

// What a slot shares with the threads where its transfers end and its interrupt records are read.
// Each field is atomic or guarded by `lock`; those threads see nothing of the slot but this.
struct CSlotIo
{
    // Held by the manager's threads while they use the handle or call back for this slot, and by
    // the GUI thread while it lets the handle go or drops the callback: once ClosePort has
    // returned, no thread is inside a callback for the slot and none enters one.
    Platform::CMutex lock;
    // The GUI thread's handle, lent: set once the slot holds it and cleared before the slot lets
    // it go, so that a thread holding `lock` never uses a handle that is going away.
    Platform::CDeviceHandle* handle GUARDED_BY(lock) = nullptr;
    // Not owned. Set by OpenPort, cleared under `lock` when the slot is reset.
    std::atomic<IStreamCallback*> callback{nullptr};
    // Counts the opens, each under `lock`: completions carry it in their key, so that those of an
    // earlier open (a cancelled read ending after the slot was opened again) are told apart and
    // dropped.
    std::atomic<std::uint32_t> generation{0};
    // Until then a read that fails is started again: it is a transfer of the previous holder
    // ending.
    std::atomic<Clock::time_point> openingUntil{Clock::time_point()};
    std::atomic<bool> closing{false};
    // Set on the GUI thread as a transfer starts, cleared where it ends.
    std::atomic<bool> readPending{false};
    std::atomic<bool> writePending{false};
    // WriteSync writes started whose completion has not yet been taken.
    std::atomic<int> syncWrites{0};
    // Signalled under `lock` when writePending, or readPending, is cleared.
    Platform::CCondition writeEnded;
    Platform::CCondition readEnded;
    // Started on the GUI thread, in order, each once the write ahead of it has ended.
    std::deque<QueuedWrite> queuedWrites GUARDED_BY(lock);
    // Set before a transfer starts, read when it ends.
    std::uint8_t* readTarget GUARDED_BY(lock) = nullptr; // where the pending read puts its bytes
    std::intptr_t writeTag GUARDED_BY(lock) = 0;
    std::int32_t writeSequence GUARDED_BY(lock) = -1;
};

// One device slot. The GUI thread alone touches its members, `io` apart.
struct CDeviceSlot
{
    explicit CDeviceSlot(std::uint8_t slotIndex)
        : index(slotIndex), readBuffer(std::make_unique<std::uint8_t[]>(kTransferBufferSize))
    {
    }

    const std::uint8_t index;
    std::string path; // empty: the slot is free
    std::unique_ptr<CDeviceCapabilities> caps;
    bool hasEventPipe = false;
    // Opened, lent to `io` and closed on this thread alone, which therefore uses it without the
    // lock.
    std::unique_ptr<Platform::CDeviceHandle> handle;
    bool opened = false;
    // What the manager's reads fill: the end of each hands its bytes on (through `io.readTarget`)
    // before the next read starts.
    const std::unique_ptr<std::uint8_t[]> readBuffer;
    Clock::time_point writeStarted; // when the pending write started
    // The last read ended inside ReadAsync: its transfer was already waiting.
    bool readEndedAtOnce = false;
    // The next read waits for the event loop's next turn.
    bool readDeferred = false;
    CSlotIo io;
};

// A completion key: the slot index in the low byte, the slot's open count above it.
inline constexpr unsigned kKeySlotBits = 8;

inline std::uintptr_t CompletionKey(std::uint8_t index, std::uint32_t generation)
{
    return static_cast<std::uintptr_t>(generation) << kKeySlotBits | index;
}

inline std::size_t KeySlot(std::uintptr_t key)
{
    return key & ((1u << kKeySlotBits) - 1);
}

inline std::uint32_t KeyCount(std::uintptr_t key)
{
    return static_cast<std::uint32_t>(key >> kKeySlotBits);
}

// The next interrupt record queued for the handle: its size, or 0 when none is waiting. Throws
// {kEventReadFailed, e}.
std::size_t ReadEventData(Platform::CDeviceHandle& handle, std::uint8_t* buffer, std::size_t size);

} // namespace Kelm::USB
