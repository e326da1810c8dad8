/*
 * Watches all backends for device changes on one thread. Start asks each backend for a source and
 * starts it, then launches Run, which polls the descriptors of all sources together and lets each
 * source report its changes through the callback. An eventfd, always the first entry polled, lets
 * the destructor wake the thread and join it.
 */
#include "platform/DeviceChangeWatch.h"

#include "platform/linux/DeviceBackend.h"
#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform
{

using namespace Linux;

struct CDeviceChangeWatch::Impl
{
    explicit Impl(Callback callback) : callback(std::move(callback)) {}

    void Run();

    Callback callback;
    CUniqueFd stop;
    // One for each backend, in the order of the backends; set before the thread runs.
    std::vector<std::unique_ptr<IChangeSource>> sources;
    std::thread thread;
};

CDeviceChangeWatch::CDeviceChangeWatch(Callback callback)
    : m_impl(std::make_unique<Impl>(std::move(callback)))
{
}

CDeviceChangeWatch::~CDeviceChangeWatch()
{
    if (m_impl->thread.joinable())
    {
        const std::uint64_t one = 1;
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
    // Collected locally, so that when one source fails to start, those already started are
    // destroyed and impl stays as it was.
    std::vector<std::unique_ptr<IChangeSource>> sources;
    for (const IDeviceBackend* backend : Backends())
    {
        sources.push_back(backend->Watch());
        if (const int error = sources.back()->Start())
        {
            return error;
        }
    }
    CUniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop)
    {
        return errno;
    }
    // Both moves come before the thread is created, because Run reads these members without a
    // lock.
    impl.stop = std::move(stop);
    impl.sources = std::move(sources);
    try
    {
        impl.thread = std::thread(&Impl::Run, &impl);
    }
    catch (const std::system_error& error)
    {
        return error.code().value();
    }
    return 0;
}

void CDeviceChangeWatch::Impl::Run()
{
    std::vector<pollfd> watched{{stop.Get(), POLLIN, 0}};
    // Where each source's entries begin, and where the last one's end.
    std::vector<std::size_t> starts;
    for (const std::unique_ptr<IChangeSource>& source : sources)
    {
        starts.push_back(watched.size());
        source->AddDescriptors(watched);
    }
    starts.push_back(watched.size());
    // Taken only after the last append, since a growing vector may move its entries.
    const std::span<const pollfd> ready(watched);
    for (;;)
    {
        if (::poll(watched.data(), watched.size(), -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return;
        }
        // The stop is looked at first, so changes that became ready in the same poll are no longer
        // reported.
        if (watched[0].revents)
        {
            return;
        }
        for (std::size_t i = 0; i < sources.size(); ++i)
        {
            // With two sources that append 1 and 2 descriptors, starts is 1, 2, 4, so the second
            // source is given the 2 entries from index 2.
            if (!sources[i]->Receive(ready.subspan(starts[i], starts[i + 1] - starts[i]), callback))
            {
                return;
            }
        }
    }
}

} // namespace Platform
