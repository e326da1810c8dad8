#pragma once

#include "platform/Locking.h"
#include "platform/linux/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Platform::Linux
{

class CNodeConnection;

// The driver's I/O thread: one per process while any device handle is open, serving every open
// handle's connection with one epoll set. It receives the datagrams of all connections and hands
// each to its connection (CNodeConnection::OnReady), which completes reads, writes and I/O
// controls.
class CDriverThread
{
public:
    // The running thread, started on first use. Throws std::system_error when it cannot start.
    static std::shared_ptr<CDriverThread> Acquire();

    CDriverThread();
    // Stops and joins the thread. Never run on the thread itself: only handles hold references,
    // and they drop them on their owners' threads.
    ~CDriverThread();
    CDriverThread(const CDriverThread&) = delete;
    CDriverThread& operator=(const CDriverThread&) = delete;

    // Takes a connection in; answers the id under which its descriptor is watched.
    std::uint64_t Add(std::shared_ptr<CNodeConnection> connection) EXCLUDES(m_mutex);
    // Lets the connection go; after this no new event of it is dispatched.
    void Forget(std::uint64_t id) EXCLUDES(m_mutex);
    // epoll_ctl on the shared set for a connection's descriptor; answers 0 or errno.
    int Watch(int operation, int fd, std::uint64_t id, std::uint32_t events);

private:
    void Run();

    CUniqueFd m_epoll;
    CUniqueFd m_stop;
    CMutex m_mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<CNodeConnection>>
        m_connections GUARDED_BY(m_mutex);
    std::uint64_t m_nextId GUARDED_BY(m_mutex) = 1;
    std::vector<std::uint8_t> m_buffer;
    std::thread m_thread;
};

} // namespace Platform::Linux
