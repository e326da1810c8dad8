#include "platform/CompletionQueue.h"

#include "platform/DeviceHandle.h"
#include "platform/linux/CompletionSink.h"
#include "platform/linux/HandleCore.h"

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
    CLock lock(m_shared->mutex);
    m_shared->queued.wait(m_shared->mutex, [this]() REQUIRES(m_shared->mutex)
                          { return !m_shared->completions.empty(); });
    Completion completion = m_shared->completions.front();
    m_shared->completions.pop_front();
    return completion;
}

void CCompletionQueue::Post(std::uintptr_t key)
{
    {
        CLock lock(m_shared->mutex);
        m_shared->completions.push_back(Completion{key, CompletionKind::Posted, 0, 0});
    }
    m_shared->queued.notify_one();
}

void CCompletionQueue::SetHandler(Handler handler)
{
    {
        CLock handingLock(m_shared->handing);
        CLock lock(m_shared->mutex);
        m_shared->handler = std::move(handler);
        m_shared->direct = static_cast<bool>(m_shared->handler);
    }
    m_shared->Hand();
}

} // namespace Platform
