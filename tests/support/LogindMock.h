#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Test
{

// A private D-Bus daemon with python3-dbusmock's logind on it, standing in for the system bus.
// While it lives, DBUS_SYSTEM_BUS_ADDRESS in this process points at it, so code that looks for
// the system bus finds the mock. Create it before starting any thread that reads the environment
// (it sets the variable), on the test's main thread. Throws std::runtime_error when the daemon or
// the mock cannot be started.
class CLogindMock
{
public:
    CLogindMock();
    ~CLogindMock();
    CLogindMock(const CLogindMock&) = delete;
    CLogindMock& operator=(const CLogindMock&) = delete;

    // Has logind announce a coming suspend (true) or a resume (false) to everyone on the bus.
    void EmitPrepareForSleep(bool suspending);

    struct Inhibitor
    {
        std::string what, who, why, mode;
    };
    // The inhibitors that logind holds now.
    std::vector<Inhibitor> ListInhibitors();

private:
    // Stops what was started, removes the folder and throws, with the helpers' output.
    [[noreturn]] void Abandon(const std::string& why);

    std::string m_folder;
    std::string m_address;
    std::string m_previousAddress;
    bool m_hadPreviousAddress = false;
    pid_t m_daemon = -1;
    pid_t m_mock = -1;
};

} // namespace Test
