/*
 * Opens a private GIO connection to the system bus and ties its closing to a unique_ptr; failures
 * come back as null.
 */
#include "platform/linux/SystemBus.h"

namespace Platform::Linux
{

void BusCloser::operator()(GDBusConnection* connection) const
{
    // The close comes first, while the reference still keeps the object alive.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

BusConnection ConnectSystemBus()
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address)
    {
        g_clear_error(&error);
        return nullptr;
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection)
    {
        g_clear_error(&error);
        return nullptr;
    }
    return BusConnection(connection);
}

} // namespace Platform::Linux
