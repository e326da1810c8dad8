#include "PortFixture.h"
#include "tests/support/LogindMock.h"

namespace UsbTest
{
namespace
{

using namespace std::chrono_literals;

// logind on a private bus announces suspends and resumes; the manager hears them through the
// platform's power notices.
class PowerTest : public PortTest
{
protected:
    ::Test::CLogindMock logind;
};

TEST_F(PowerTest, SuspendLetsEveryDeviceGoAndResumeFindsThemAgain)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    MakePort();
    ASSERT_TRUE(AwaitCall("OnConnect"));

    logind.EmitPrepareForSleep(true);
    ASSERT_TRUE(AwaitCall("OnDisconnect"));
    ASSERT_TRUE(AwaitSeen("closed"));
    ASSERT_TRUE(AwaitSeen("removal"));
    EXPECT_FALSE(port->IsOpen());
    // Nothing comes back on its own before the resume: the device node is still there.
    RunFor(600ms);
    EXPECT_EQ(1u, control->Count("OnConnect"));

    const auto resumed = Clock::now();
    logind.EmitPrepareForSleep(false);
    ASSERT_TRUE(AwaitCall("OnConnect", 2));
    // The first scan of the resume window runs a second after the resume.
    EXPECT_GE(Clock::now() - resumed, 900ms);
    EXPECT_TRUE(port->IsOpen());
}

TEST_F(PowerTest, UnsupportedDeviceIsAskedAgainOnlyWithinTheResumeWindow)
{
    InstrumentSetup waking;
    waking.shortAnswers[Kelm::USB::VendorRequest::kOSVersion] = 1;
    CScriptedInstrument device(CapabilityAnswers(waking), CScriptedInstrument::Echo);
    ASSERT_EQ(0, device.Start(kControlClass, "A"));
    CFactoryRecorder owner;
    Kelm::USB::CUSBMan manager(&owner, 20);
    manager.StartScan();
    RunFor(500ms);
    EXPECT_EQ(0u, owner.Count("arrival"));
    EXPECT_TRUE(manager.IsSlotUsed(0)) << "outside the window an unsupported device keeps its slot";

    // Healthy now, but outside the window a scan (here after another arrival) leaves it be.
    device.SetControls(CapabilityAnswers(InstrumentSetup{}));
    CScriptedInstrument other(CapabilityAnswers(), CScriptedInstrument::Echo);
    ASSERT_EQ(0, other.Start(kControlClass, "B"));
    ASSERT_TRUE(RunUntil([&] { return owner.Count("arrival") == 1; }));
    EXPECT_EQ(1, owner.calls.back().slot);

    // Suspend takes both away, resume brings both back; while the window is open an unsupported
    // answer frees the slot so that the next scan asks again.
    logind.EmitPrepareForSleep(true);
    ASSERT_TRUE(RunUntil([&] { return owner.Count("removal") == 2; }));
    device.SetControls(CapabilityAnswers(waking));
    logind.EmitPrepareForSleep(false);
    RunFor(1500ms);
    EXPECT_EQ(2u, owner.Count("arrival")) << "only the healthy device";
    EXPECT_FALSE(manager.IsSlotUsed(1));
    device.SetControls(CapabilityAnswers(InstrumentSetup{}));
    ASSERT_TRUE(RunUntil([&] { return owner.Count("arrival") == 3; }, 3s));
    EXPECT_EQ(1, owner.calls.back().slot);
    ASSERT_NE(nullptr, manager.GetCaps(1));
    EXPECT_EQ(98, manager.GetCaps(1)->osVersion);
}

} // namespace
} // namespace UsbTest
