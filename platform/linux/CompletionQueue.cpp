/*
 * Gives callers a completion queue whose state sits in a shared block: Associate passes that block
 * on to the handle's operations, Get and SetHandler forward to it, and Post adds its own entry.
 */
#include "platform/CompletionQueue.h"

#include "platform/DeviceHandle.h"
#include "platform/common/HandleCore.h"
#include "platform/linux/CompletionSink.h"

namespace Platform
{

CCompletionQueue::CCompletionQueue() : m_shared(std::make_shared<Shared>()) {}

CCompletionQueue::~CCompletionQueue() = default;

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
    {
        CLock lock(m_shared->mutex);
        m_shared->completions.push_back(Completion{key, CompletionKind::Posted, 0, 0});
    }
    // Notified after the lock is released, so that the woken thread does not at once block on the
    // mutex.
    m_shared->queued.notify_one();
}

void CCompletionQueue::SetHandler(Handler handler)
{
    m_shared->Replace(std::move(handler));
}

} // namespace Platform
