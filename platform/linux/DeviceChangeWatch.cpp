/*
 * A thread of its own turns three sources into calls of one callback: inotify records of the
 * device directory, paths the host found gone, and the USB monitor. Start checks the directory,
 * opens the descriptors, launches Run and then registers with GoneNodes; the destructor
 * unregisters first and then stops the thread. A device found gone may be unlinked later, so Run
 * keeps the paths already reported and announces one removal for both.
 */
#include "platform/DeviceChangeWatch.h"

#include "platform/Locking.h"
#include "platform/linux/DeviceNode.h"
#include "platform/linux/GoneNodes.h"
#include "platform/linux/UsbUdev.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace Platform
{

using namespace Linux;

struct CDeviceChangeWatch::Impl
{
    explicit Impl(Callback callback) : callback(std::move(callback)) {}

    void Run();
    void ReportGone(std::set<std::string>& reported);

    Callback callback;
    std::string folder;
    CUniqueFd inotify;
    CUniqueFd stop;
    // Nodes found gone by the host, queued by GoneNodes' listener for this watch's thread.
    CUniqueFd goneSignal;
    CMutex goneMutex;
    std::deque<std::string> gone GUARDED_BY(goneMutex);
    std::uint64_t goneListener = 0;
    Usb::CUsbMonitor usb;
    std::thread thread;
};

CDeviceChangeWatch::CDeviceChangeWatch(Callback callback)
    : m_impl(std::make_unique<Impl>(std::move(callback)))
{
}

CDeviceChangeWatch::~CDeviceChangeWatch()
{
    if (m_impl->goneListener != 0)
    {
        // Comes before the thread is stopped, because the listener uses the mutex, list and
        // descriptor inside Impl, which is freed once this destructor ends.
        GoneNodes::RemoveListener(m_impl->goneListener);
    }
    if (m_impl->thread.joinable())
    {
        const std::uint64_t one = 1;
        // Makes stop readable, which ends Run's unlimited poll. The watch must be destroyed on
        // another thread than the callback's, for a thread cannot join itself.
        while (::write(m_impl->stop.Get(), &one, sizeof one) < 0 && errno == EINTR)
        {
        }
        m_impl->thread.join();
    }
}

int CDeviceChangeWatch::Start()
{
    Impl& impl = *m_impl;
    if (impl.thread.joinable())
    {
        return EALREADY;
    }
    CUniqueFd dir;
    if (int error = Node::OpenDeviceDirectory(impl.folder, dir))
    {
        return error;
    }
    CUniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    CUniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    CUniqueFd goneSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!inotify || !stop || !goneSignal)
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
    // These must be in place before the thread starts, since Run copies the descriptor numbers
    // into its poll list once.
    impl.inotify = std::move(inotify);
    impl.stop = std::move(stop);
    impl.goneSignal = std::move(goneSignal);
    impl.usb.Open();
    try
    {
        impl.thread = std::thread(&Impl::Run, &impl);
    }
    catch (const std::system_error& error)
    {
        // No thread is joinable and no listener is registered here, so the destructor has nothing
        // to stop and Start may be called again.
        return error.code().value();
    }
    impl.goneListener = GoneNodes::AddListener(
        [&impl](const std::string& path)
        {
            {
                CLock lock(impl.goneMutex);
                impl.gone.push_back(path);
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(impl.goneSignal.Get(), &one, sizeof one);
        });
    return 0;
}

void CDeviceChangeWatch::Impl::ReportGone(std::set<std::string>& reported)
{
    std::uint64_t count;
    // The signal is taken before the list. A path queued after the swap then raises the signal
    // again; in the opposite order its signal could be consumed here while the path stayed in the
    // list.
    [[maybe_unused]] ssize_t taken = ::read(goneSignal.Get(), &count, sizeof count);
    std::deque<std::string> paths;
    {
        CLock lock(goneMutex);
        // Emptied in one step, so that the callback below runs without goneMutex and cannot hold
        // up the thread that reports a gone node.
        paths.swap(gone);
    }
    for (const std::string& path : paths)
    {
        // A node already unlinked has its removal from the directory's news, seen or still to
        // come; remembered here, it would wait for an unlinking that never comes again.
        struct stat node;
        if (!path.starts_with(folder + '/') || ::lstat(path.c_str(), &node) != 0)
        {
            continue;
        }
        // A path queued twice before its unlinking is reported once, as the second insert finds it
        // already there.
        if (reported.insert(path).second)
        {
            callback(DeviceChange{DeviceChange::Kind::Removal, path});
        }
    }
}

void CDeviceChangeWatch::Impl::Run()
{
    // Room for 16 records with the longest possible name and its ending zero, aligned for the
    // first record. A read fails when the buffer cannot hold even the next record.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    // A negative descriptor (no udev) is left out by poll.
    pollfd watched[4] = {{stop.Get(), POLLIN, 0},
                         {goneSignal.Get(), POLLIN, 0},
                         {inotify.Get(), POLLIN, 0},
                         {usb.Fd(), POLLIN, 0}};
    // Nodes reported gone whose unlinking is still to come: it is no second removal.
    std::set<std::string> reported;
    for (;;)
    {
        if (::poll(watched, 4, -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return;
        }
        // Looked at first, so that stopping does not wait for other news to be worked through.
        if (watched[0].revents)
        {
            return;
        }
        // Before the directory's news, which may already hold the unlinking of these nodes.
        if (watched[1].revents)
        {
            ReportGone(reported);
        }
        if (watched[3].revents)
        {
            usb.Receive(callback);
        }
        if (!watched[2].revents)
        {
            continue;
        }
        const ssize_t size = ::read(inotify.Get(), buffer, sizeof buffer);
        if (size <= 0)
        {
            if (size < 0 && (errno == EAGAIN || errno == EINTR))
            {
                continue;
            }
            return;
        }
        for (ssize_t offset = 0; offset < size;)
        {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            if (event.mask & IN_Q_OVERFLOW)
            {
                // The kernel dropped records, so it is unknown which nodes came or went; the empty
                // path tells the receiver that no single node is meant.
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
                    const std::string path = folder + '/' + name;
                    if (arrival)
                    {
                        // A new node under an old name is a live device again, so the mark left by
                        // its predecessor must go before the arrival is reported.
                        GoneNodes::Unmark(path);
                    }
                    // The erase comes first in the condition, so it runs for arrivals too.
                    // Example: a path reported gone is in the set; its IN_DELETE erases 1 entry
                    // and is not reported again. An IN_CREATE also clears the entry but is
                    // reported as an arrival, and the next IN_DELETE erases 0 and is reported as a
                    // removal.
                    if (reported.erase(path) == 0 || arrival)
                    {
                        callback(DeviceChange{arrival ? DeviceChange::Kind::Arrival
                                                      : DeviceChange::Kind::Removal,
                                              path});
                    }
                }
            }
            // The length includes the padding after the name, so this lands on the next record.
            offset += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

} // namespace Platform
