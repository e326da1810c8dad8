#pragma once

#include "platform/CompletionQueue.h"
#include "platform/Locking.h"
#include "platform/common/CompletionHandOver.h"
#include "platform/windows/Owned.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

namespace Platform::Windows
{

// A device handle's side of the completion port: the end of one of its overlapped transfers, as
// the port's thread takes it from the port.
class IPortClient
{
public:
    virtual ~IPortClient() = default;

    // On the port's thread, with no lock held. overlapped is the one the transfer was started
    // with; error is 0 or the transfer's Win32 error; bytes are those it moved. The client queues
    // the completion (CCompletionQueue::Shared::Push) unless its handle has closed.
    virtual void OnPortPacket(OVERLAPPED* overlapped, DWORD bytes, DWORD error) = 0;
};

} // namespace Platform::Windows

namespace Platform
{

// An I/O completion port and the one thread that takes its packets. The thread belongs to the
// queue: it starts with it and ends in its destructor. The rest lives on in the handles
// associated with the port, so that a handle may outlive its queue.
struct CCompletionQueue::Shared : CCompletionHandOver
{
    Shared();
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Associates file with the port: from now on the port's thread hands the ends of its
    // transfers to client, until Detach. id is what the packets carry to tell the files apart.
    // 0 or the system's error.
    int Attach(HANDLE file, std::weak_ptr<Windows::IPortClient> client, std::uintptr_t& id)
        EXCLUDES(clientsLock);
    // Packets of that file still in the port are dropped from now on.
    void Detach(std::uintptr_t id) EXCLUDES(clientsLock);
    // Whether the port's thread still takes packets; once the queue has gone, none come.
    bool Running() const { return running; }
    // Ends the thread (from the queue's destructor).
    void Stop();

    Windows::CUniqueHandle port;

private:
    void Run() EXCLUDES(clientsLock);
    std::shared_ptr<Windows::IPortClient> Client(std::uintptr_t id) EXCLUDES(clientsLock);

    CMutex clientsLock;
    std::unordered_map<std::uintptr_t, std::weak_ptr<Windows::IPortClient>>
        clients GUARDED_BY(clientsLock);
    std::uintptr_t nextId GUARDED_BY(clientsLock) = 1;
    // Its address, posted, tells the thread to end; it is never a transfer's.
    OVERLAPPED stopMarker{};
    std::atomic<bool> running{false};
    std::thread thread;
};

} // namespace Platform
