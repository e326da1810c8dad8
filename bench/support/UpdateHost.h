#pragma once

// What the update benchmarks share with the window: the GUI thread's event loop and the USB side
// that the window builds for the instrument's main processor.

#include "tests/support/EventLoop.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <chrono>
#include <functional>

namespace BenchSupport
{

// Runs the event loop until done() holds or patience runs out; answers done().
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds patience)
{
    return TestSupport::RunUntil(done, patience);
}

// The device factory and the port for product type 46 on role 0, as the window makes them.
class CHostPort
{
public:
    CHostPort() : port(&factory, Filter(), nullptr, false) {}

    Kelm::USB::CFactory factory{nullptr, -1};
    Kelm::Port::CPortUSB port;

private:
    static Kelm::USB::CDeviceFilter Filter()
    {
        Kelm::USB::CDeviceFilter filter;
        filter.productTypes = {46};
        filter.role = 0;
        return filter;
    }
};

} // namespace BenchSupport
