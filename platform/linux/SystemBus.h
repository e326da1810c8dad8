#pragma once

#include <gio/gio.h>
#include <memory>

namespace Platform::Linux
{

struct BusCloser
{
    void operator()(GDBusConnection* connection) const;
};

using BusConnection = std::unique_ptr<GDBusConnection, BusCloser>;

// A private connection to the system bus (not GIO's shared one, which would outlive us and be
// shared with whatever else the process does), or null when there is no system bus. Blocks
// briefly. Signal subscriptions made on it are dispatched in the thread-default main context of
// the thread that subscribes.
BusConnection ConnectSystemBus();

inline constexpr const char* kLogindName = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

} // namespace Platform::Linux
