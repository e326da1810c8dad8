#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Platform
{

struct DeviceChange
{
    enum class Kind
    {
        Arrival, // a device appeared at path
        Removal, // the device at path has gone
        Unknown  // the system lost track of changes (path is empty): look at every device again
    };
    Kind kind;
    std::string path;
};

// Notices each device that appears or disappears, of any interface class, one callback per
// change. The callback runs on a thread of the platform layer, never two at a time, and must only
// hand the notice on (to the GUI thread, for instance); it must not destroy the watch. On Windows
// every WM_DEVICECHANGE that reaches the hidden window is one callback: an interface that the
// system describes arrives or goes with its path, and any other notice (DBT_DEVNODES_CHANGED, or
// one broadcast by another program, which carries no description) is Unknown.
class CDeviceChangeWatch
{
public:
    using Callback = std::function<void(const DeviceChange&)>;

    explicit CDeviceChangeWatch(Callback callback);
    // Stops the watch: once the destructor returns the callback is not running and is not called
    // again.
    ~CDeviceChangeWatch();
    CDeviceChangeWatch(const CDeviceChangeWatch&) = delete;
    CDeviceChangeWatch& operator=(const CDeviceChangeWatch&) = delete;

    // Starts watching; changes from this moment on are reported. Answers 0, EALREADY when started
    // before, EACCES when the place where devices appear is not safe to use (see
    // EnumerateDevices), or the system's error. Called once, on the owner's thread.
    int Start();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Platform
