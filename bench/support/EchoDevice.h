#pragma once

// A device node that echoes every bulk OUT transfer, served by a child process so that the
// measured side has the process to itself, as it has with a real instrument.

#include "platform/linux/DeviceNodeServer.h"

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace BenchSupport
{

inline constexpr const char* kControlClass = "{CB3ED981-6125-4047-BC2A-292E370CC89A}";

// It answers no I/O control, so a host takes it for a device behind a legacy driver and asks
// nothing more.
class CEchoDevice : public Platform::Linux::IDeviceNodeHandler
{
public:
    std::optional<std::uint32_t> OnControl(std::uint32_t, std::span<const std::uint8_t>,
                                           std::uint32_t, std::vector<std::uint8_t>&) override
    {
        return EINVAL;
    }
    void OnBulkOut(std::span<const std::uint8_t> data) override { server.SendBulkIn(data); }

    Platform::Linux::CDeviceNodeServer server{*this};
};

// Serves the echo device in a child process until the returned descriptor is closed; then wait
// for the child. Answers -1 when the device could not start (the child is then waited for).
// path receives the device's path.
inline int StartEchoDevice(pid_t& child, std::string& path)
{
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
    {
        return -1;
    }
    child = ::fork();
    if (child == 0)
    {
        ::close(control[0]);
        {
            CEchoDevice device;
            const std::string started =
                device.server.Start(kControlClass, "bench") == 0 ? device.server.Path() : "";
            if (::send(control[1], started.c_str(), started.size() + 1, MSG_NOSIGNAL) > 1)
            {
                char end;
                while (::recv(control[1], &end, 1, 0) < 0 && errno == EINTR)
                {
                }
            }
        }
        ::_exit(0);
    }
    ::close(control[1]);
    char buffer[256] = {};
    if (::recv(control[0], buffer, sizeof buffer - 1, 0) <= 1)
    {
        ::close(control[0]);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    path = buffer;
    return control[0];
}

} // namespace BenchSupport
