#pragma once

#include "platform/Locking.h"
#include "platform/common/DeviceOperations.h"
#include "platform/windows/CompletionPort.h"
#include "platform/windows/Owned.h"

#include <memory>
#include <string>

namespace Platform::Windows
{

// An open device of the maker's driver: the file that CreateFileW opened without sharing
// (overlapped for data), its one bulk read and one bulk write with their OVERLAPPED structures,
// and the completion port that takes their ends. Every I/O control goes to the driver with
// DeviceIoControl, the event-pipe ones too: the driver itself signals the event registered with
// it. How many transfers the device may send ahead of the reads is the driver's to decide.
//
// A transfer's OVERLAPPED is the system's from ReadFile / WriteFile until the system ends it,
// and the port's packet names it until the port's thread has taken that packet; a direction is
// busy until both have happened, so that no packet is ever taken for a later transfer.
class CDriverHandle final : public CDeviceHandle::IOperations,
                            public IPortClient,
                            public std::enable_shared_from_this<CDriverHandle>
{
public:
    // Opens the device at path as CDeviceHandle::Open promises.
    static int Open(const std::string& path, DeviceAccess access,
                    std::shared_ptr<CDeviceHandle::IOperations>& operations);

    CDriverHandle(DeviceAccess access, CUniqueHandle file);

    int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned) override EXCLUDES(m_mutex);
    int ReadAsync(std::span<std::uint8_t> buffer) override EXCLUDES(m_mutex);
    int WriteAsync(std::span<const std::uint8_t> data) override EXCLUDES(m_mutex);
    int Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait) override
        EXCLUDES(m_mutex);
    void Cancel() override EXCLUDES(m_mutex);
    void Close() override EXCLUDES(m_mutex);
    int Associate(std::shared_ptr<CCompletionQueue::Shared> queue, std::uintptr_t key) override
        EXCLUDES(m_mutex);
    void OnPortPacket(OVERLAPPED* overlapped, DWORD bytes, DWORD error) override EXCLUDES(m_mutex);

private:
    struct Operation
    {
        explicit Operation(CompletionKind kind);

        const CompletionKind kind;
        // Signalled by the system when the transfer ends; made with the handle, never replaced.
        const CUniqueHandle ended;
        OVERLAPPED overlapped{};
        bool inFlight = false;       // the system owns `overlapped`
        bool awaitingPacket = false; // the port still holds the packet that names it
        bool done = false;           // a transfer has ended and `error` / `bytes` tell how
        int error = 0;
        std::size_t bytes = 0;
    };

    // Makes the events; 0 or the system's error.
    int Prepare();
    bool Busy(const Operation& operation) const REQUIRES(m_mutex);
    // Marks the operation started before ReadFile / WriteFile is called on it.
    void Begin(Operation& operation) REQUIRES(m_mutex);
    // After ReadFile / WriteFile answered `started`: 0, or the error that left nothing started.
    int Started(Operation& operation, BOOL started) REQUIRES(m_mutex);
    // Records how the system ended the transfer, once it has.
    void Observe(Operation& operation) REQUIRES(m_mutex);
    Operation& Of(Transfer which) REQUIRES(m_mutex);
    // Waits up to `limit` for the system to end the transfer of that direction.
    void WaitEnded(Transfer which, DWORD limit) EXCLUDES(m_mutex);
    // The I/O control itself, with no lock held.
    int Control(std::uint32_t code, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::size_t& returned);

    const DeviceAccess m_access;
    // Closed only by Close, once no I/O control and no transfer uses it any more.
    CUniqueHandle m_file;
    mutable CMutex m_mutex;
    CCondition m_controlsEnded;
    bool m_closed GUARDED_BY(m_mutex) = false;
    int m_activeControls GUARDED_BY(m_mutex) = 0;
    Operation m_read GUARDED_BY(m_mutex){CompletionKind::Read};
    Operation m_write GUARDED_BY(m_mutex){CompletionKind::Write};
    // What a write sends: the caller's bytes may be reused as soon as WriteAsync returns.
    std::unique_ptr<std::uint8_t[]> m_writeBuffer GUARDED_BY(m_mutex);
    std::shared_ptr<CCompletionQueue::Shared> m_queue GUARDED_BY(m_mutex);
    std::uintptr_t m_key GUARDED_BY(m_mutex) = 0;
    std::uintptr_t m_portId GUARDED_BY(m_mutex) = 0;
};

} // namespace Platform::Windows
