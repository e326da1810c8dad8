// The chains that the USB events walk, as the contributor guide's table of events gives them: the
// real factory, manager, stream and port against the simulated instrument, with probes in the
// factory's chain in front of the stream and the port, between the port and the window, and in
// the window's place, where the probe keeps what the window's event table handles.
#include "tests/support/EventChain.h"

#include "PortFixture.h"
#include "platform/DeviceHandle.h"

namespace UsbTest
{
namespace
{

using namespace Kelm;
using TestSupport::CChainLog;
using TestSupport::CChainProbe;
using Walks = std::vector<CChainLog::Walk>;

const char* const kUnhandled = CChainLog::kUnhandled;

class EventChainTest : public ::testing::Test
{
protected:
    static inline const USB::CDeviceFilter kFilter{{46}, 0};

    // The window's arrangement: the factory with the window as its target, the port (and its
    // stream) in front of the window, and the probes around them. The factory's chain is then
    // front -> stream -> port -> behind port -> window.
    void MakeFactory()
    {
        factory = std::make_unique<USB::CFactory>(&window, 5);
        behind = std::make_unique<CPushed>(*factory, behindPort);
    }
    void MakePort()
    {
        port = std::make_unique<Port::CPortUSB>(factory.get(), kFilter, &window, false);
        inFront = std::make_unique<CPushed>(*factory, front);
        control = std::make_unique<CControl>(port.get());
    }
    void TearDown() override
    {
        control.reset();
        inFront.reset();
        port.reset();
        behind.reset();
        factory.reset();
        EXPECT_EQ(0u, log.OffGuiThread()) << "every handler runs on the GUI thread";
    }
    bool AwaitWalks(wxEventType type, std::size_t count = 1)
    {
        return RunUntil([&] { return log.Walks(type).size() >= count; });
    }
    bool AwaitCall(const std::string& call, std::size_t count = 1)
    {
        return RunUntil([&] { return control->Count(call) >= count; });
    }

    DeviceDirectory directory;
    CChainLog log;
    CChainProbe window{log, "window", {USB::EVT_FACTORY_STATUS, Port::EVT_PORT_ACCESS_DENIED}};
    CChainProbe behindPort{log, "behind port"};
    CChainProbe front{log, "front"};
    std::unique_ptr<USB::CFactory> factory;
    std::unique_ptr<CPushed> behind;
    std::unique_ptr<Port::CPortUSB> port;
    std::unique_ptr<CPushed> inFront;
    std::unique_ptr<CControl> control;
};

TEST_F(EventChainTest, InstrumentsRoadFromArrivalThroughFramesToRemoval)
{
    auto sim = MakeSim();
    MakeFactory();
    MakePort();
    ASSERT_EQ(0, sim->Start());
    ASSERT_TRUE(AwaitWalks(Port::EVT_PORT_OPENED));
    // The waiting stream binds the instrument and keeps the arrival; the port keeps the stream's
    // opening and tells the protocols and the window, where nothing takes it.
    EXPECT_EQ((Walks{{"front"}}), log.Walks(USB::EVT_FACTORY_ARRIVAL));
    EXPECT_EQ(Walks{}, log.Walks(USB::EVT_STREAM_OPENED));
    EXPECT_EQ(std::vector<std::string>{"OnConnect"}, control->calls);
    EXPECT_EQ((Walks{{"window", kUnhandled}}), log.Walks(Port::EVT_PORT_OPENED));

    // A frame each way: the port keeps both completions and hands them to the protocol.
    const int sequence = control->SendVersionQuery();
    ASSERT_GE(sequence, 0);
    ASSERT_TRUE(AwaitCall("OnRpyVersion"));
    ASSERT_TRUE(RunUntil([&] { return !control->completions.empty(); }));
    EXPECT_EQ(sequence, control->completions.back());
    EXPECT_EQ(Walks{}, log.Walks(USB::EVT_STREAM_WRITTEN));
    EXPECT_EQ(Walks{}, log.Walks(USB::EVT_STREAM_READ));

    // Unplugged: the removal walks the whole chain untaken; the stream's closing goes to the port.
    sim->Stop();
    ASSERT_TRUE(AwaitWalks(USB::EVT_FACTORY_REMOVAL));
    ASSERT_TRUE(AwaitWalks(Port::EVT_PORT_CLOSED));
    EXPECT_EQ((Walks{{"front", "behind port", "window", kUnhandled}}),
              log.Walks(USB::EVT_FACTORY_REMOVAL));
    EXPECT_EQ(Walks{}, log.Walks(USB::EVT_STREAM_CLOSED));
    EXPECT_EQ(1u, control->Count("OnDisconnect"));
    EXPECT_EQ((Walks{{"window", kUnhandled}}), log.Walks(Port::EVT_PORT_CLOSED));
    // The transfers that the unplugging cuts short may fail first: the port reports them to the
    // window, where nothing takes them.
    for (const CChainLog::Walk& walk : log.Walks(Port::EVT_PORT_ERROR))
    {
        EXPECT_EQ((CChainLog::Walk{"window", kUnhandled}), walk);
    }
}

TEST_F(EventChainTest, ArrivalOfAnotherKindOfDeviceWalksTheWholeChainUntaken)
{
    Sim::Options options = SimOptions();
    options.productType = 47;
    auto sim = MakeSim(options);
    ASSERT_EQ(0, sim->Start());
    MakeFactory();
    MakePort();
    ASSERT_TRUE(AwaitWalks(USB::EVT_FACTORY_ARRIVAL));
    EXPECT_EQ((Walks{{"front", "behind port", "window", kUnhandled}}),
              log.Walks(USB::EVT_FACTORY_ARRIVAL));
    EXPECT_FALSE(port->IsOpen());
}

TEST_F(EventChainTest, InstrumentHeldWhenScannedIsKeptByThePortAndTheWarningByTheWindow)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    std::unique_ptr<Platform::CDeviceHandle> holder;
    ASSERT_EQ(
        0, Platform::CDeviceHandle::Open(sim->NodePath(), Platform::DeviceAccess::Query, holder));
    MakeFactory();
    MakePort();
    ASSERT_TRUE(AwaitWalks(Port::EVT_PORT_ACCESS_DENIED));
    EXPECT_EQ((Walks{{"front"}}), log.Walks(USB::EVT_FACTORY_BUSY));
    EXPECT_EQ((Walks{{"window"}}), log.Walks(Port::EVT_PORT_ACCESS_DENIED));
    EXPECT_EQ(Walks{}, log.Walks(USB::EVT_FACTORY_ARRIVAL));
}

TEST_F(EventChainTest, InstrumentHeldWhenThePortOpensItFailsThroughThePortToTheWindow)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    MakeFactory();
    // No port yet: the arrival goes past the probes to the window untaken.
    ASSERT_TRUE(AwaitWalks(USB::EVT_FACTORY_ARRIVAL));
    EXPECT_EQ((Walks{{"behind port", "window", kUnhandled}}), log.Walks(USB::EVT_FACTORY_ARRIVAL));

    std::unique_ptr<Platform::CDeviceHandle> holder;
    ASSERT_EQ(0,
              Platform::CDeviceHandle::Open(sim->NodePath(), Platform::DeviceAccess::Data, holder));
    MakePort();
    ASSERT_TRUE(AwaitWalks(Port::EVT_PORT_ACCESS_DENIED));
    // The refused open is posted while the new stream is not yet in the chain, so at its head of
    // that moment, the port, which keeps it; the stream's failure goes to the port too, which tells
    // the protocols and the window.
    EXPECT_EQ(Walks{}, log.Walks(USB::EVT_FACTORY_BUSY));
    EXPECT_EQ(Walks{}, log.Walks(USB::EVT_STREAM_ERROR));
    EXPECT_EQ(1u, control->Count("OnError"));
    EXPECT_EQ((Walks{{"window", kUnhandled}}), log.Walks(Port::EVT_PORT_ERROR));
    EXPECT_EQ((Walks{{"window"}}), log.Walks(Port::EVT_PORT_ACCESS_DENIED));
}

TEST_F(EventChainTest, FactoryStatusPassesThePortAndIsKeptByTheWindow)
{
    // A device directory that others may write to is refused, and with it the enumeration.
    ASSERT_TRUE(TestSupport::LetOthersChange(directory.Path()));
    MakeFactory();
    MakePort();
    ASSERT_TRUE(AwaitWalks(USB::EVT_FACTORY_STATUS, 3));
    const Walks walks = log.Walks(USB::EVT_FACTORY_STATUS);
    // The scans' failures walk the whole chain. On Linux the device-change watch, which watches
    // that directory, cannot start either: that is posted while the factory is being made, when
    // its chain is the window alone. On Windows the watch is the hidden window's and starts.
#ifdef _WIN32
    const std::size_t scans = 0;
#else
    const std::size_t scans = 1;
    EXPECT_EQ((CChainLog::Walk{"window"}), walks[0]);
#endif
    for (std::size_t i = scans; i < walks.size(); ++i)
    {
        EXPECT_EQ((CChainLog::Walk{"front", "behind port", "window"}), walks[i]);
    }
}

} // namespace
} // namespace UsbTest
