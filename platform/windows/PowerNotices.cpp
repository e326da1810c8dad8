#include "platform/PowerNotices.h"

#include "platform/windows/NoticeWindow.h"

namespace Platform
{

using namespace Windows;

struct CPowerNotices::Impl
{
    explicit Impl(Callback callback) : callback(std::move(callback)) {}
    ~Impl()
    {
        if (window)
        {
            window->Remove(listener);
        }
    }

    Callback callback;
    std::shared_ptr<CNoticeWindow> window;
    std::uint64_t listener = 0;
};

CPowerNotices::CPowerNotices(Callback callback)
    : m_impl(std::make_unique<Impl>(std::move(callback)))
{
}

CPowerNotices::~CPowerNotices() = default;

bool CPowerNotices::Start()
{
    Impl& impl = *m_impl;
    if (impl.window)
    {
        return true;
    }
    std::shared_ptr<CNoticeWindow> window;
    if (CNoticeWindow::Acquire(window) != 0)
    {
        return false;
    }
    // Every top-level window hears of suspends and resumes; other power events change nothing
    // for the devices.
    impl.listener = window->Add(
        [&impl](UINT message, WPARAM event, LPARAM)
        {
            if (message != WM_POWERBROADCAST)
            {
                return;
            }
            if (event == PBT_APMSUSPEND)
            {
                impl.callback(PowerChange::Suspending);
            }
            else if (event == PBT_APMRESUMEAUTOMATIC)
            {
                impl.callback(PowerChange::Resumed);
            }
        });
    impl.window = std::move(window);
    return true;
}

} // namespace Platform
