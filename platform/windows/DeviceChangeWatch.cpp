#include "platform/DeviceChangeWatch.h"

#include "platform/windows/NoticeWindow.h"
#include "platform/windows/Owned.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <cerrno>
#include <cstddef>
#include <dbt.h>

namespace Platform
{

using namespace Windows;

namespace
{

struct DeviceNotificationTraits
{
    using Value = HDEVNOTIFY;
    static Value None() { return nullptr; }
    static bool IsValid(Value value) { return value != nullptr; }
    static void Close(Value value) { ::UnregisterDeviceNotification(value); }
};

// What one WM_DEVICECHANGE says. The system describes an described that arrives or goes; a notice
// without a description (DBT_DEVNODES_CHANGED, or one broadcast by another program, whose lParam
// cannot carry a pointer and is 0) says only that something changed.
DeviceChange Describe(WPARAM event, LPARAM data)
{
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if ((event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE) && header &&
        header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
        header->dbch_size > offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name))
    {
        const auto* described = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
        const std::size_t room =
            (header->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) /
            sizeof(wchar_t);
        std::wstring_view name(described->dbcc_name, room);
        name = name.substr(0, name.find(L'\0'));
        return DeviceChange{event == DBT_DEVICEARRIVAL ? DeviceChange::Kind::Arrival
                                                       : DeviceChange::Kind::Removal,
                            Narrow(name)};
    }
    return DeviceChange{DeviceChange::Kind::Unknown, {}};
}

} // namespace

struct CDeviceChangeWatch::Impl
{
    explicit Impl(Callback callback) : callback(std::move(callback)) {}

    Callback callback;
    // Ends before the callback goes.
    CNoticeSubscription subscription;
    // Asks the system to describe every device interface that arrives or goes.
    COwned<DeviceNotificationTraits> registration;
};

CDeviceChangeWatch::CDeviceChangeWatch(Callback callback)
    : m_impl(std::make_unique<Impl>(std::move(callback)))
{
}

CDeviceChangeWatch::~CDeviceChangeWatch() = default;

int CDeviceChangeWatch::Start()
{
    Impl& impl = *m_impl;
    if (impl.subscription.Subscribed())
    {
        return EALREADY;
    }
    if (const int error = impl.subscription.Subscribe(
            [&impl](UINT message, WPARAM wParam, LPARAM lParam)
            {
                if (message == WM_DEVICECHANGE)
                {
                    impl.callback(Describe(wParam, lParam));
                }
            }))
    {
        return error;
    }
    // Without the registration the notices still come, but without description.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    impl.registration.Reset(::RegisterDeviceNotificationW(impl.subscription.Window(), &filter,
                                                          DEVICE_NOTIFY_WINDOW_HANDLE |
                                                              DEVICE_NOTIFY_ALL_INTERFACE_CLASSES));
    return impl.registration ? 0 : LastError();
}

} // namespace Platform
