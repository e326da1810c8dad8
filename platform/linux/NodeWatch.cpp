#include "platform/linux/NodeWatch.h"

#include "platform/linux/DeviceNode.h"
#include "platform/linux/GoneNodes.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Linux
{

CNodeWatch::~CNodeWatch()
{
    if (m_goneListener != 0)
    {
        GoneNodes::RemoveListener(m_goneListener);
    }
}

int CNodeWatch::Start()
{
    CUniqueFd dir;
    if (int error = Node::OpenDeviceDirectory(m_folder, dir))
    {
        return error;
    }
    CUniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    CUniqueFd goneSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!inotify || !goneSignal)
    {
        return errno;
    }
    // Through the checked descriptor, so that the watch is on the directory that was checked.
    const std::string checked = "/proc/self/fd/" + std::to_string(dir.Get());
    if (::inotify_add_watch(inotify.Get(), checked.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0)
    {
        return errno;
    }
    m_inotify = std::move(inotify);
    m_goneSignal = std::move(goneSignal);
    m_goneListener = GoneNodes::AddListener(
        [this](const std::string& path)
        {
            {
                CLock lock(m_goneMutex);
                m_gone.push_back(path);
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(m_goneSignal.Get(), &one, sizeof one);
        });
    return 0;
}

void CNodeWatch::AddDescriptors(std::vector<pollfd>& watched) const
{
    watched.push_back({m_goneSignal.Get(), POLLIN, 0});
    watched.push_back({m_inotify.Get(), POLLIN, 0});
}

void CNodeWatch::ReportGone(const CDeviceChangeWatch::Callback& callback)
{
    std::uint64_t count;
    [[maybe_unused]] ssize_t taken = ::read(m_goneSignal.Get(), &count, sizeof count);
    std::deque<std::string> paths;
    {
        CLock lock(m_goneMutex);
        paths.swap(m_gone);
    }
    for (const std::string& path : paths)
    {
        // A node already unlinked has its removal from the directory's news, seen or still to
        // come; remembered here, it would wait for an unlinking that never comes again.
        struct stat node;
        if (!path.starts_with(m_folder + '/') || ::lstat(path.c_str(), &node) != 0)
        {
            continue;
        }
        if (m_reported.insert(path).second)
        {
            callback(DeviceChange{DeviceChange::Kind::Removal, path});
        }
    }
}

bool CNodeWatch::Receive(std::span<const pollfd> ready,
                         const CDeviceChangeWatch::Callback& callback)
{
    // Before the directory's news, which may already hold the unlinking of these nodes.
    if (ready[0].revents)
    {
        ReportGone(callback);
    }
    if (!ready[1].revents)
    {
        return true;
    }
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    const ssize_t size = ::read(m_inotify.Get(), buffer, sizeof buffer);
    if (size <= 0)
    {
        return size < 0 && (errno == EAGAIN || errno == EINTR);
    }
    for (ssize_t offset = 0; offset < size;)
    {
        inotify_event event;
        std::memcpy(&event, buffer + offset, sizeof event);
        if (event.mask & IN_Q_OVERFLOW)
        {
            callback(DeviceChange{DeviceChange::Kind::Unknown, {}});
        }
        else if (event.len > 0)
        {
            // The name follows the fixed part of the record.
            const char* name = buffer + offset + sizeof event;
            std::string_view classGuid;
            if (Node::ParseNodeName(name, classGuid))
            {
                const bool arrival = event.mask & (IN_CREATE | IN_MOVED_TO);
                const std::string path = m_folder + '/' + name;
                if (arrival)
                {
                    GoneNodes::Unmark(path);
                }
                if (m_reported.erase(path) == 0 || arrival)
                {
                    callback(DeviceChange{
                        arrival ? DeviceChange::Kind::Arrival : DeviceChange::Kind::Removal, path});
                }
            }
        }
        offset += static_cast<ssize_t>(sizeof event + event.len);
    }
    return true;
}

} // namespace Platform::Linux
