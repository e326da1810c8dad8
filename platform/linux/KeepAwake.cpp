#include "platform/KeepAwake.h"

#include "platform/Locking.h"
#include "platform/linux/SystemBus.h"

#include <cerrno>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace Platform
{

namespace
{

// Long enough for a busy logind, short enough not to freeze the window that asks.
constexpr int kCallTimeLimitMs = 2000;

CMutex g_mutex;
int g_inhibitor GUARDED_BY(g_mutex) = -1; // logind keeps the inhibitor while this is open

int TakeInhibitor()
{
    Linux::BusConnection bus = Linux::ConnectSystemBus();
    if (!bus)
    {
        return -1;
    }
    GUnixFDList* descriptors = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), Linux::kLogindName, Linux::kLogindPath, Linux::kLogindManager, "Inhibit",
        g_variant_new("(ssss)", "idle", program_invocation_short_name, "An update is in progress",
                      "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeLimitMs, nullptr, &descriptors,
        nullptr, &error);
    if (!reply)
    {
        g_clear_error(&error);
        return -1;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int inhibitor = -1;
    if (descriptors)
    {
        // The copy is close-on-exec, so a started program does not keep the system awake.
        inhibitor = g_unix_fd_list_get(descriptors, index, nullptr);
        g_object_unref(descriptors);
    }
    return inhibitor;
}

} // namespace

void SetKeepAwake(bool keep)
{
    CLock lock(g_mutex);
    if (!keep)
    {
        if (g_inhibitor >= 0)
        {
            ::close(g_inhibitor);
            g_inhibitor = -1;
        }
        return;
    }
    if (g_inhibitor < 0)
    {
        g_inhibitor = TakeInhibitor();
    }
}

} // namespace Platform
