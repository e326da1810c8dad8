#pragma once

// The device side of a device node on this platform, for the simulated instrument and for tests:
// the same promises on both (see platform/linux/DeviceNodeServer.h), over Linux's sockets or
// Windows' named pipes.
#ifdef _WIN32
#include "platform/windows/DeviceNodeServer.h"
#else
#include "platform/linux/DeviceNodeServer.h"
#endif

namespace Platform
{

#ifdef _WIN32
using CDeviceNodeServer = Windows::CDeviceNodeServer;
#else
using CDeviceNodeServer = Linux::CDeviceNodeServer;
#endif

} // namespace Platform
