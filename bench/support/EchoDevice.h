#pragma once

// A device node that echoes every bulk OUT transfer, served by a child process so that the
// measured side has the process to itself, as it has with a real instrument.

#include "platform/linux/DeviceNodeServer.h"
#include "tools/sim/SimOptions.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace BenchSupport
{

// It answers no I/O control, so a host takes it for a device behind a legacy driver and asks
// nothing more.
class CEchoDevice : public Platform::IDeviceNodeHandler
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

// Serves the echo device in a child process for as long as it lives; the device has gone once the
// destructor returns.
class CEchoProcess
{
public:
    CEchoProcess()
    {
        int control[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        {
            return;
        }
        m_child = ::fork();
        if (m_child == 0)
        {
            ::close(control[0]);
            Serve(control[1]);
            ::_exit(0);
        }
        ::close(control[1]);
        m_control = control[0];
        char buffer[256] = {};
        if (::recv(m_control, buffer, sizeof buffer - 1, 0) <= 1)
        {
            End();
            return;
        }
        m_path = buffer;
    }
    ~CEchoProcess() { End(); }
    CEchoProcess(const CEchoProcess&) = delete;
    CEchoProcess& operator=(const CEchoProcess&) = delete;

    // False when the device could not start.
    bool IsRunning() const { return m_control >= 0; }
    const std::string& Path() const { return m_path; }

private:
    // In the child: sends the device's path (empty when it did not start) and serves it until the
    // parent closes its end.
    static void Serve(int control)
    {
        CEchoDevice device;
        const std::string started =
            device.server.Start(Sim::kControlClass, "bench") == 0 ? device.server.Path() : "";
        if (::send(control, started.c_str(), started.size() + 1, MSG_NOSIGNAL) > 1)
        {
            char end;
            while (::recv(control, &end, 1, 0) < 0 && errno == EINTR)
            {
            }
        }
    }

    void End()
    {
        if (m_control < 0)
        {
            return;
        }
        ::close(m_control);
        m_control = -1;
        ::waitpid(m_child, nullptr, 0);
    }

    pid_t m_child = -1;
    int m_control = -1;
    std::string m_path;
};

} // namespace BenchSupport
