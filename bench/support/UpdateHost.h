#pragma once

// What the update benchmarks share: their start, the simulated instrument's options, and what
// they share with the window: the GUI thread's event loop and the USB side that the window builds
// for the instrument's main processor.

#include "bench/support/BenchFolder.h"
#include "tests/support/EventLoop.h"
#include "tools/mkimage/ImageBuilder.h"
#include "tools/sim/SimOptions.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include <wx/init.h>

namespace BenchSupport
{

// Runs the event loop until done() holds or patience runs out; answers done().
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds patience)
{
    return TestSupport::RunUntil(done, patience);
}

// The start of an update benchmark: the count that its first argument asks for (at least 1), its
// folder with the device directory in it, the toolkit, and the container of the shipped size.
class CUpdateBenchStart
{
public:
    CUpdateBenchStart(const char* name, int argc, char** argv, int count)
        : count(argc > 1 ? std::max(1, std::atoi(argv[1])) : count), m_folder(name, "usb")
    {
    }

    // 0 when all is ready, else the program's exit code: 1 without a folder, 2 without a toolkit.
    int Failure() const { return !m_folder.IsOk() ? 1 : !m_toolkit.IsOk() ? 2 : 0; }
    const std::string& Folder() const { return m_folder.Path(); }

    const int count;
    const std::vector<std::uint8_t> container = MkImage::BuildContainer(MkImage::Options{});

private:
    CBenchFolder m_folder;
    wxInitializer m_toolkit;
};

// The simulated instrument of the update benchmarks: in this process, its delays at zero, its
// flash in the folder.
inline Sim::Options SimOptions(const std::string& folder, const char* serial,
                               std::uint32_t frameSize)
{
    Sim::Options options;
    options.serial = serial;
    options.flashPath = folder + "/flash";
    options.restartDelay = std::chrono::milliseconds(0);
    options.maxFrameSize = frameSize;
    return options;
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
