/*
 * Runs the completion port's thread and turns its packets into completions that Get or a handler
 * receives. Transfer ends go from Run to the client registered under the packet's key, while
 * posted keys are pushed directly; Hand follows in both cases. A null overlapped marks a posted
 * key, so a caller's key may equal a file's id without being mistaken for it.
 */
#include "platform/CompletionQueue.h"

#include "platform/DeviceHandle.h"
#include "platform/common/DeviceOperations.h"
#include "platform/windows/CompletionPort.h"
#include "platform/windows/Win32Errors.h"

#include <new>
#include <system_error>

namespace Platform
{

CCompletionQueue::Shared::Shared()
    : port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0))
{
    if (!port)
    {
        throw std::bad_alloc();
    }
    running = true;
    try
    {
        thread = std::thread(&Shared::Run, this);
    }
    catch (const std::system_error&)
    {
        throw std::bad_alloc();
    }
}

CCompletionQueue::Shared::~Shared()
{
    Stop();
}

// Does nothing on a second call, as when ~Shared follows the queue's destructor. It must not run
// on the port's thread, which cannot join itself.
void CCompletionQueue::Shared::Stop()
{
    if (!thread.joinable())
    {
        return;
    }
    running = false;
    if (!::PostQueuedCompletionStatus(port.Get(), 0, 0, &stopMarker))
    {
        // A closed port ends the wait as well.
        port.Reset();
    }
    thread.join();
}

int CCompletionQueue::Shared::Attach(HANDLE file, std::weak_ptr<Windows::IPortClient> client,
                                     std::uintptr_t& id)
{
    // Held across the association and the insertion: a packet that arrives at once waits in Client
    // until its id is registered. A failed association does not use up nextId.
    CLock lock(clientsLock);
    if (!::CreateIoCompletionPort(file, port.Get(), nextId, 0))
    {
        return Windows::LastError();
    }
    id = nextId++;
    clients.emplace(id, std::move(client));
    return 0;
}

void CCompletionQueue::Shared::Detach(std::uintptr_t id)
{
    CLock lock(clientsLock);
    clients.erase(id);
}

std::shared_ptr<Windows::IPortClient> CCompletionQueue::Shared::Client(std::uintptr_t id)
{
    CLock lock(clientsLock);
    const auto found = clients.find(id);
    // The shared pointer keeps the client alive during OnPortPacket, even if its handle is let go
    // meanwhile.
    return found == clients.end() ? nullptr : found->second.lock();
}

void CCompletionQueue::Shared::Run()
{
    for (;;)
    {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL taken =
            ::GetQueuedCompletionStatus(port.Get(), &bytes, &key, &overlapped, INFINITE);
        // A failed transfer also makes taken false, but it has an overlapped and goes on to its
        // client. Only a failure without one ends the thread.
        if (overlapped == &stopMarker || (!taken && !overlapped))
        {
            return;
        }
        if (!overlapped)
        {
            // Post: the key is the caller's own.
            Push(Completion{key, CompletionKind::Posted, 0, 0});
        }
        else if (const auto client = Client(key))
        {
            client->OnPortPacket(overlapped, bytes, taken ? ERROR_SUCCESS : ::GetLastError());
        }
        Hand();
    }
}

CCompletionQueue::CCompletionQueue() : m_shared(std::make_shared<Shared>()) {}

CCompletionQueue::~CCompletionQueue()
{
    // Handles may still share m_shared, so the thread is ended here and not left to ~Shared.
    m_shared->Stop();
}

int CCompletionQueue::Associate(CDeviceHandle& handle, std::uintptr_t key)
{
    return handle.m_operations->Associate(m_shared, key);
}

Completion CCompletionQueue::Get()
{
    return m_shared->Take();
}

void CCompletionQueue::Post(std::uintptr_t key)
{
    // Through the port, behind the ends of transfers that it holds already.
    if (!::PostQueuedCompletionStatus(m_shared->port.Get(), 0, key, nullptr))
    {
        // The port did not take the packet, so the completion is queued from the calling thread
        // and the key is not lost.
        m_shared->Push(Completion{key, CompletionKind::Posted, 0, 0});
        m_shared->Hand();
    }
}

void CCompletionQueue::SetHandler(Handler handler)
{
    m_shared->Replace(std::move(handler));
}

} // namespace Platform
