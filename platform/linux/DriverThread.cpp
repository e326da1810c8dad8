#include "platform/linux/DriverThread.h"

#include "platform/linux/DeviceNode.h"
#include "platform/linux/NodeConnection.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>

namespace Platform::Linux
{

namespace
{

// Connection ids count up from 1, so this value is free for the stop event.
constexpr std::uint64_t kStopId = 0;

CMutex g_runningMutex;
// A weak reference, so that this global does not keep the thread running after its last user has
// gone.
std::weak_ptr<CDriverThread> g_running GUARDED_BY(g_runningMutex);

} // namespace

std::shared_ptr<CDriverThread> CDriverThread::Acquire()
{
    CLock lock(g_runningMutex);
    std::shared_ptr<CDriverThread> thread = g_running.lock();
    if (!thread)
    {
        thread = std::make_shared<CDriverThread>();
        g_running = thread;
    }
    return thread;
}

CDriverThread::CDriverThread()
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_buffer(Node::kReceiveBufferSize)
{
    if (!m_epoll || !m_stop)
    {
        throw std::system_error(errno, std::generic_category(), "driver thread");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kStopId;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_stop.Get(), &event) != 0)
    {
        throw std::system_error(errno, std::generic_category(), "driver thread");
    }
    // Started last, when the epoll set, the stop event and the buffer that Run uses are ready. A
    // throw further up leaves no thread to join.
    m_thread = std::thread(&CDriverThread::Run, this);
}

CDriverThread::~CDriverThread()
{
    const std::uint64_t one = 1;
    while (::write(m_stop.Get(), &one, sizeof one) < 0 && errno == EINTR)
    {
    }
    m_thread.join();
}

std::uint64_t CDriverThread::Add(std::shared_ptr<CNodeConnection> connection)
{
    CLock lock(m_mutex);
    const std::uint64_t id = m_nextId++;
    m_connections.emplace(id, std::move(connection));
    return id;
}

// A dispatch that has already looked the connection up holds its own reference, so OnReady may
// still be running when this returns.
void CDriverThread::Forget(std::uint64_t id)
{
    CLock lock(m_mutex);
    m_connections.erase(id);
}

int CDriverThread::Watch(int operation, int fd, std::uint64_t id, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return ::epoll_ctl(m_epoll.Get(), operation, fd, &event) == 0 ? 0 : errno;
}

void CDriverThread::Run()
{
    epoll_event ready[32];
    for (;;)
    {
        const int count = ::epoll_wait(m_epoll.Get(), ready, 32, -1);
        if (count < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return;
        }
        for (int i = 0; i < count; ++i)
        {
            // epoll_event is packed: its 64-bit field is not aligned, so no reference may bind
            // to it.
            const std::uint64_t id = ready[i].data.u64;
            if (id == kStopId)
            {
                return;
            }
            std::shared_ptr<CNodeConnection> connection;
            {
                CLock lock(m_mutex);
                auto found = m_connections.find(id);
                if (found != m_connections.end())
                {
                    connection = found->second;
                }
            }
            if (connection)
            {
                connection->OnReady(ready[i].events, m_buffer);
            }
        }
    }
}

} // namespace Platform::Linux
