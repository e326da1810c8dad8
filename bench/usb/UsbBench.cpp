// One frame's round trip through the whole USB stack: a protocol sends it through the port, the
// stream and the manager to the device node; the device (in a child process) sends it straight
// back; the manager's threads hand it to the GUI thread as an event, and the port checks it and
// routes it to the protocol's handler. Beside it, the bare link: the same transfer out and back
// over a SOCK_SEQPACKET socket pair between two processes, with nothing on top. After the runs the
// stack's round-trip rate is printed as a share of the bare one, per size.
//
// Sizes: 1,024 bytes, and 49,152, the largest frame that a slot's read buffer takes.

#include "bench/support/BarePingPong.h"
#include "bench/support/BenchFolder.h"
#include "bench/support/EchoDevice.h"
#include "bench/support/RatioReporter.h"
#include "platform/linux/DeviceNodeServer.h"
#include "protocol/ProtocolBase.h"
#include "usb/Factory.h"
#include "usb/PortUSB.h"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

namespace
{

using BenchSupport::BarePingPong;

constexpr auto kPatience = std::chrono::seconds(10);

// A protocol of its own number that counts the frames routed to it.
class CEchoProtocol : public Tarn::CProtocolBase
{
public:
    explicit CEchoProtocol(Tarn::CPortBase* port) : CProtocolBase(port, 1)
    {
        port->RegisterProtocol(this);
    }
    ~CEchoProtocol() override { GetPort()->UnregisterProtocol(this); }

    void Receive(Tarn::CBitStreamI&, const Tarn::MsgHeader& header) override
    {
        ++received;
        bytes += header.length + Tarn::kFrameHeaderSize + Tarn::kFrameTrailerSize;
    }
    void OnConnect() override { connected = true; }
    std::uint32_t GetProtocolId() const override { return 5; }

    bool connected = false;
    std::size_t received = 0;
    std::size_t bytes = 0;
};

// Runs the GUI thread's event loop until done() holds; false after the time limit.
template <typename Done>
bool RunUntil(wxEventLoopBase& loop, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;)
    {
        wxTheApp->ProcessPendingEvents();
        if (done())
        {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        loop.DispatchTimeout(100);
    }
}

void StackRoundTrip(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const BenchSupport::CEchoProcess echo;
    if (!echo.IsRunning())
    {
        state.SkipWithError("no echo device");
        return;
    }
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        wxEvtHandler window;
        Kelm::USB::CFactory factory(&window, 1);
        const Kelm::USB::CDeviceFilter any{{Kelm::USB::CDeviceFilter::kAny},
                                           Kelm::USB::CDeviceFilter::kAny};
        Kelm::Port::CPortUSB port(&factory, any, &window, false);
        CEchoProtocol protocol(&port);

        // The frame is built once: header, a body that fills it, CRC.
        std::vector<std::uint8_t> buffer(size);
        Tarn::CBitStreamO frame(buffer.data(), static_cast<std::uint32_t>(size * 8));
        protocol.WriteHeader(frame, 0, nullptr);
        const std::vector<std::uint8_t> body(
            size - Tarn::kFrameHeaderSize - Tarn::kFrameTrailerSize, 0xA5);
        frame.WriteBytes(body.data(), static_cast<std::uint32_t>(body.size()));
        protocol.WriteTrailer(frame);

        if (!RunUntil(loop, [&] { return protocol.connected; }))
        {
            state.SkipWithError("the device did not open");
        }
        else
        {
            for (auto _ : state)
            {
                const std::size_t before = protocol.received;
                if (protocol.Send(frame) < 0 ||
                    !RunUntil(loop, [&] { return protocol.received > before; }))
                {
                    state.SkipWithError("round trip failed");
                    break;
                }
            }
            if (protocol.bytes != protocol.received * size)
            {
                state.SkipWithError("frames came back changed in size");
            }
        }
    }
    BenchSupport::CountRoundTrips(state);
}

BENCHMARK(BarePingPong)->Arg(1024)->Arg(49152)->UseRealTime();
BENCHMARK(StackRoundTrip)->Arg(1024)->Arg(49152)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const BenchSupport::CBenchFolder bench("usb", "");
    if (!bench.IsOk())
    {
        return 1;
    }
    // No power notices from the machine's own bus while measuring.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    benchmark::Initialize(&argc, argv);
    int status = 0;
    {
        wxInitializer toolkit;
        if (!toolkit.IsOk())
        {
            status = 2;
        }
        else
        {
            // The whole stack's rate as a share of the bare link's, for each frame size.
            BenchSupport::CRatioReporter reporter(
                "round_trips", {{"StackRoundTrip", "BarePingPong"}}, 1, "trips/s");
            benchmark::RunSpecifiedBenchmarks(&reporter);
        }
    }
    benchmark::Shutdown();
    return status;
}
