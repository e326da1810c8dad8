#include "platform/PowerNotices.h"

#include "platform/windows/NoticeWindow.h"

namespace Platform
{

using namespace Windows;

struct CPowerNotices::Impl
{
    explicit Impl(Callback callback) : callback(std::move(callback)) {}

    Callback callback;
    // Ends before the callback goes.
    CNoticeSubscription subscription;
};

CPowerNotices::CPowerNotices(Callback callback)
    : m_impl(std::make_unique<Impl>(std::move(callback)))
{
}

CPowerNotices::~CPowerNotices() = default;

bool CPowerNotices::Start()
{
    Impl& impl = *m_impl;
    if (impl.subscription.Subscribed())
    {
        return true;
    }
    // Every top-level window hears of suspends and resumes; other power events change nothing
    // for the devices.
    return impl.subscription.Subscribe(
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
               }) == 0;
}

} // namespace Platform
