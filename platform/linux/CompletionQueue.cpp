#include "platform/CompletionQueue.h"

#include "platform/DeviceHandle.h"
#include "platform/linux/CompletionSink.h"
#include "platform/linux/HostConnection.h"
#include "platform/linux/UsbDevice.h"

#include <cerrno>

namespace Platform
{

CCompletionQueue::CCompletionQueue() : m_shared(std::make_shared<Shared>()) {}

CCompletionQueue::~CCompletionQueue() = default;

int CCompletionQueue::Associate(CDeviceHandle& handle, std::uintptr_t key)
{
    CDeviceHandle::Impl& impl = *handle.m_impl;
    if (impl.usb)
    {
        return impl.usb->Associate(m_shared, key);
    }
    std::lock_guard lock(impl.mutex);
    if (impl.closed)
    {
        return EBADF;
    }
    if (impl.access != DeviceAccess::Data || impl.queue)
    {
        return EINVAL;
    }
    impl.queue = m_shared;
    impl.key = key;
    return 0;
}

Completion CCompletionQueue::Get()
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->queued.wait(lock, [this] { return !m_shared->completions.empty(); });
    Completion completion = m_shared->completions.front();
    m_shared->completions.pop_front();
    return completion;
}

void CCompletionQueue::Post(std::uintptr_t key)
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->completions.push_back(Completion{key, CompletionKind::Posted, 0, 0});
    }
    m_shared->queued.notify_one();
}

void CCompletionQueue::SetHandler(Handler handler)
{
    {
        std::lock_guard handingLock(m_shared->handing);
        std::lock_guard lock(m_shared->mutex);
        m_shared->handler = std::move(handler);
        m_shared->direct = static_cast<bool>(m_shared->handler);
    }
    m_shared->Hand();
}

} // namespace Platform
