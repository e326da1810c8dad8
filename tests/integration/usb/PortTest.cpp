/*
 * Drives a real factory and port against simulated or scripted instruments and compares what comes
 * out at each end: the events the window records, the calls and errors the control protocol
 * receives, and the frames the device gets. A test sets up the device, builds the port with
 * MakePort or by hand, then waits on a count before reading a record. The order in which device,
 * factory, holder and port are created selects the path under test. The recorders keep adding to
 * their lists, so a later wait in the same test must ask for a higher count.
 */
#include "PortFixture.h"
#include "platform/DeviceHandle.h"
#include "platform/ErrorText.h"
#include "tests/support/Frames.h"

#include <gmock/gmock.h>

namespace UsbTest
{
namespace
{

using Kelm::USB::CDeviceCapabilities;
using namespace std::chrono_literals;

// For pipe failures the detail carries an errno value, as in Error(20, EIO); the port's other
// codes here go with detail 0.
Tarn::PortError Error(std::uint32_t code, std::uint32_t detail)
{
    return Tarn::PortError{code, detail};
}

// Both fields must match, so the right code with the wrong system error still fails.
MATCHER_P(IsPortError, expected, "")
{
    return arg.code == expected.code && arg.detail == expected.detail;
}

// --- Arrival and removal --------------------------------------------------------------------

TEST_F(PortTest, InstrumentFoundAtStartUpOpensWithTheCapabilitiesItReports)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    MakePort();
    // Passing true makes the recorder skip each event after noting it. With the default false it
    // would swallow the arrival in front of the chain, and the port would never bind.
    CWindowRecorder spy(true);
    {
        // The inner scope takes the spy out of the chain while it still exists; its record stays
        // readable afterwards.
        CPushed inFront(*factory, spy);
        ASSERT_TRUE(AwaitSeen("opened"));
    }

    // An ASSERT, because Last gives null when nothing matches and the next line dereferences it.
    ASSERT_EQ(1u, spy.Count("arrival"));
    EXPECT_EQ(0, spy.Last("arrival")->slot);
    EXPECT_EQ(0u, window.Count("arrival")) << "the stream that binds keeps the arrival";
    EXPECT_EQ("Cendra", window.Last("opened")->text);
    EXPECT_EQ(std::vector<std::string>{"OnConnect"}, control->calls);
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(1024u, port->GetMaxFrameSize());
    const CDeviceCapabilities* caps = port->GetDeviceCaps();
    ASSERT_NE(nullptr, caps);
    EXPECT_EQ(46u, caps->productType);
    EXPECT_EQ(0, caps->role);
    EXPECT_EQ(1024u, caps->maxFrameSize);
    EXPECT_EQ(2, caps->hardwareVersion);
    EXPECT_EQ(97, caps->osVersion);
    EXPECT_EQ(5, caps->osBuild);
    EXPECT_EQ(0, caps->imageKind);
    EXPECT_EQ("Harrikon", caps->manufacturer);
    EXPECT_EQ("CN46A0001", caps->serialNumber);
    EXPECT_TRUE(caps->hasEventPipe);
}

TEST_F(PortTest, InstrumentPluggedInLaterIsTakenAndUnpluggedIsLetGoUntilItComesBack)
{
    MakePort();
    // Running the loop with nothing plugged in shows that the null record below is the settled
    // state, not merely that of a port that has yet to look.
    RunFor(400ms);
    EXPECT_EQ(nullptr, port->GetDeviceCaps()) << "an unbound stream has no record";
    EXPECT_FALSE(port->IsOpen());

    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    ASSERT_TRUE(AwaitCall("OnConnect"));
    EXPECT_TRUE(port->IsOpen());

    sim->Stop();
    ASSERT_TRUE(AwaitCall("OnDisconnect"));
    ASSERT_TRUE(AwaitSeen("closed"));
    // Unlike the arrival, which the binding stream keeps, the removal travels on to the window.
    ASSERT_TRUE(AwaitSeen("removal"));
    EXPECT_EQ(0, window.Last("removal")->slot);
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(nullptr, port->GetDeviceCaps());

    ASSERT_EQ(0, sim->Start());
    // The call list still holds the first OnConnect, so the second connection needs a count of 2.
    // Comparing the whole list afterwards also proves the order.
    ASSERT_TRUE(AwaitCall("OnConnect", 2));
    EXPECT_EQ((std::vector<std::string>{"OnConnect", "OnDisconnect", "OnConnect"}), control->calls);
}

TEST_F(PortTest, ProductNameBeyondAsciiReachesTheWindowAsLatin1)
{
    Sim::Options options = SimOptions();
    // A lone 0xE0 byte is a letter in Latin-1 but only the start of a sequence in UTF-8, so
    // decoding the name as UTF-8 would not give U+00E0. The capability record keeps the raw byte;
    // only the window's text is converted.
    options.product = "Cendr\xE0";
    auto sim = MakeSim(options);
    ASSERT_EQ(0, sim->Start());
    MakePort();
    ASSERT_TRUE(AwaitSeen("opened"));
    EXPECT_EQ(wxString(L"Cendr\u00E0"), window.Last("opened")->text);
    EXPECT_EQ("Cendr\xE0", port->GetDeviceCaps()->product);
}

TEST_F(PortTest, DeviceOfAnotherKindPassesOnToTheWindow)
{
    Sim::Options options = SimOptions();
    // One off the 46 in kFilter, so no stream claims the device and its arrival goes through to
    // the window.
    options.productType = 47;
    auto sim = MakeSim(options);
    ASSERT_EQ(0, sim->Start());
    MakePort();
    ASSERT_TRUE(AwaitSeen("arrival"));
    EXPECT_EQ(0, window.Last("arrival")->slot);
    EXPECT_FALSE(port->IsOpen());
    EXPECT_TRUE(control->calls.empty());
}

// --- Devices held by another program --------------------------------------------------------

TEST_F(PortTest, HeldInstrumentIsTriedOnceMoreAndThenDeniedAndTakenWhenItArrivesAgain)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    // Opened before the factory exists, so the instrument is already held when it is first looked
    // at.
    std::unique_ptr<Platform::CDeviceHandle> holder;
    ASSERT_EQ(
        0, Platform::CDeviceHandle::Open(sim->NodePath(), Platform::DeviceAccess::Query, holder));
    CWindowRecorder spy(true);
    MakePort();
    {
        // Sees the busy event before the port does.
        CPushed inFront(*factory, spy);
        ASSERT_TRUE(AwaitSeen("access denied"));
    }
    ASSERT_EQ(1u, spy.Count("busy"));
    EXPECT_EQ("Device already opened by another application", spy.Last("busy")->text);
    EXPECT_EQ(0u, window.Count("busy")) << "the port keeps the busy event";
    // This reference points into window.seen, which may reallocate when another event is recorded.
    // Use it only before the loop runs again in RunFor below.
    const auto& denied = *window.Last("access denied");
    EXPECT_EQ("Access denied", denied.text);
    EXPECT_EQ(0, denied.slot);
    // Both times are taken as the handlers run. Only a lower bound is checked, so a slow machine
    // cannot fail the test, while a denial without the wait before the retry would.
    EXPECT_GE(denied.when - spy.Last("busy")->when, 490ms);
    // Longer than the wait before the first retry, so a second retry would show up as a second
    // denial.
    RunFor(700ms);
    EXPECT_EQ(1u, window.Count("access denied")) << "one retry only";
    EXPECT_FALSE(port->IsOpen());

    // Released, it is not taken until it arrives again.
    holder.reset();
    RunFor(400ms);
    EXPECT_FALSE(port->IsOpen());
    // Stopping and starting the instrument produces the new arrival that the port needs; letting
    // go of the handle alone did not.
    sim->Stop();
    ASSERT_EQ(0, sim->Start());
    ASSERT_TRUE(AwaitCall("OnConnect"));
    EXPECT_TRUE(port->IsOpen());
}

TEST_F(PortTest, InstrumentHeldWhenThePortOpensItIsMarkedBusyAndDenied)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    // Built by hand instead of with MakePort, to get a holder in between the arrival and the
    // port's open. The factory has then listed the device as free, and the open itself is what
    // fails.
    factory = std::make_unique<Kelm::USB::CFactory>(&window, 5);
    // The factory's own arrival is let through to the window: no port yet.
    ASSERT_TRUE(AwaitSeen("arrival"));
    std::unique_ptr<Platform::CDeviceHandle> holder;
    ASSERT_EQ(0,
              Platform::CDeviceHandle::Open(sim->NodePath(), Platform::DeviceAccess::Data, holder));
    port = std::make_unique<Kelm::Port::CPortUSB>(factory.get(), kFilter, &window, false);
    control = std::make_unique<CControl>(port.get());
    ASSERT_TRUE(AwaitSeen("access denied"));
    EXPECT_EQ(0, window.Last("access denied")->slot);
    EXPECT_TRUE(factory->GetManager()->GetCaps(0)->busy);
    // The open's failure also reaches the protocols, as port error 14.
    ASSERT_EQ(1u, control->errors.size());
    // One failed open shows in four places: the denial with its slot, the busy mark in the
    // factory's record, this error at the protocol, and the error text at the window.
    EXPECT_THAT(control->errors[0], IsPortError(Error(14, 0)));
    EXPECT_EQ("Device already opened by another application", window.Last("error")->text);
}

TEST_F(PortTest, WithoutAutoConnectABusyInstrumentIsDeniedAtOnce)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    std::unique_ptr<Platform::CDeviceHandle> holder;
    ASSERT_EQ(
        0, Platform::CDeviceHandle::Open(sim->NodePath(), Platform::DeviceAccess::Query, holder));
    MakePort(true);
    ASSERT_TRUE(AwaitSeen("access denied"));
    // Outlasts the wait that an auto-connecting port makes before its retry, so a retry here would
    // raise the count to 2.
    RunFor(700ms);
    EXPECT_EQ(1u, window.Count("access denied"));
}

// --- Several devices ------------------------------------------------------------------------

TEST_F(PortTest, OfTwoInstrumentsThePortTakesTheLowerSlotAndASecondPortTheOther)
{
    auto first = MakeSim(SimOptions("A1"));
    auto second = MakeSim(SimOptions("B2"));
    ASSERT_EQ(0, first->Start());
    ASSERT_EQ(0, second->Start());
    factory = std::make_unique<Kelm::USB::CFactory>(&window, 5);
    // With both arrivals in before a port exists, the port chooses between two known devices, and
    // the result does not depend on which was found first.
    ASSERT_TRUE(AwaitSeen("arrival", 2));
    port = std::make_unique<Kelm::Port::CPortUSB>(factory.get(), kFilter, &window, false);
    control = std::make_unique<CControl>(port.get());
    ASSERT_TRUE(AwaitSeen("opened"));
    EXPECT_EQ("A1", port->GetDeviceCaps()->serialNumber);
    EXPECT_EQ(0, port->GetDeviceCaps()->slot);

    // Being local, this port is destroyed before TearDown releases the factory it uses. Both ports
    // report to the same window, hence the count of 2 below.
    Kelm::Port::CPortUSB other(factory.get(), kFilter, &window, false);
    ASSERT_TRUE(AwaitSeen("opened", 2));
    EXPECT_TRUE(other.IsOpen());
    EXPECT_EQ("B2", other.GetDeviceCaps()->serialNumber);
}

TEST_F(PortTest, UnsupportedOrBusyDeviceInSlot0DoesNotHideTheInstrumentInSlot1)
{
    for (const bool busy : {false, true})
    {
        SCOPED_TRACE(busy ? "busy" : "unsupported");
        Sim::Options blocked = SimOptions("A1");
        if (!busy)
        {
            blocked.shortAnswers[4] = 1;
        }
        auto low = MakeSim(blocked);
        auto high = MakeSim(SimOptions("B2"));
        ASSERT_EQ(0, low->Start());
        ASSERT_EQ(0, high->Start());
        // Declared inside the loop so that each pass ends with the handle released.
        std::unique_ptr<Platform::CDeviceHandle> holder;
        if (busy)
        {
            ASSERT_EQ(0, Platform::CDeviceHandle::Open(low->NodePath(),
                                                       Platform::DeviceAccess::Query, holder));
        }
        MakePort();
        ASSERT_TRUE(AwaitCall("OnConnect"));
        EXPECT_EQ(1, port->GetDeviceCaps()->slot);
        EXPECT_EQ("B2", port->GetDeviceCaps()->serialNumber);
        // Called by hand to give the next pass a fresh factory, port and control, and so an empty
        // call list. The later call by the test framework finds empty pointers and does nothing.
        TearDown();
    }
}

// --- Frames ---------------------------------------------------------------------------------

TEST_F(PortTest, FramesTravelBothWaysThroughTheWholeStack)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    MakePort();
    ASSERT_TRUE(AwaitCall("OnConnect"));
    for (int i = 0; i < 3; ++i)
    {
        // Send answers with a sequence number, or -1 when refused; the same number comes back in
        // OnSendComplete.
        const int sequence = control->SendVersionQuery();
        ASSERT_GE(sequence, 0);
        ASSERT_TRUE(AwaitCall("OnRpyVersion", static_cast<std::size_t>(i) + 1));
        // Reply and completion are awaited separately, since each reaches the protocol by its own
        // call.
        ASSERT_TRUE(RunUntil([&] { return control->completions.size() == std::size_t(i) + 1; }));
        EXPECT_EQ(sequence, control->completions.back());
    }
    ASSERT_NE(nullptr, control->Last<Tarn::Protocol::Ctrl::CRpyVersion>());
    EXPECT_EQ(0u, control->Last<Tarn::Protocol::Ctrl::CRpyVersion>()->image);
    EXPECT_TRUE(control->errors.empty());
}

// A written frame is an event of the GUI thread only for a protocol that wants to hear of it.
TEST_F(PortTest, WrittenFramesAreReportedOnlyToAProtocolThatWantsThem)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    MakePort();
    ASSERT_TRUE(AwaitCall("OnConnect"));
    // Runs on across both passes because the call list is not cleared: the first pass waits for
    // replies 1 to 3, the second for 4 to 6.
    std::size_t replies = 0;
    for (const bool wants : {true, false})
    {
        SCOPED_TRACE(wants ? "wants completions" : "wants none");
        control->wantsCompletions = wants;
        control->completions.clear();
        // Made anew in each pass, so its count starts at 0.
        const CWrittenEvents written;
        std::vector<int> sequences;
        for (int i = 0; i < 3; ++i)
        {
            sequences.push_back(control->SendVersionQuery());
            ASSERT_GE(sequences.back(), 0);
            // The instrument answers once it has the frame, whose completion comes first.
            ASSERT_TRUE(AwaitCall("OnRpyVersion", ++replies));
        }
        EXPECT_EQ(wants ? sequences : std::vector<int>{}, control->completions);
        // Counting events as well as calls shows that, for a protocol that wants none, the event
        // itself is never handled, not just left unreported.
        EXPECT_EQ(wants ? 3 : 0, written.count);
    }
}

TEST_F(PortTest, CorruptedBlockIsDroppedAsACRCError)
{
    Sim::Options options = SimOptions();
    options.replyFaults.push_back(Sim::ReplyFault{Sim::ReplyFaultKind::BadCrc, 7,
                                                  Tarn::Protocol::Ctrl::CRpyVersion::kId, 0, 1});
    auto sim = MakeSim(options);
    ASSERT_EQ(0, sim->Start());
    MakePort();
    ASSERT_TRUE(AwaitCall("OnConnect"));
    control->SendVersionQuery();
    ASSERT_TRUE(AwaitCall("OnError"));
    EXPECT_THAT(control->errors[0], IsPortError(Error(2, 0)));
    ASSERT_TRUE(AwaitSeen("error"));
    EXPECT_EQ("Message CRC error", window.Last("error")->text);
    // Checked after the error has arrived, when the damaged reply has already been dealt with.
    EXPECT_EQ(0u, control->Count("OnRpyVersion"));
}

TEST_F(PortTest, BlockOfTheWrongLengthIsABufferSizeError)
{
    // Two whole frames in one block, and a frame one byte longer than its length field.
    CScriptedInstrument device(CapabilityAnswers(), CScriptedInstrument::Echo);
    device.SetResponder(
        [](CScriptedInstrument& d, const Bytes&)
        {
            Bytes two = TestSupport::MakeFrame(7, 0, 1, Bytes(16, 0));
            // The copy is needed: insert must not be given iterators into the vector it is
            // growing.
            const Bytes second = two;
            two.insert(two.end(), second.begin(), second.end());
            d.SendBulkIn(two);
            Bytes longer = TestSupport::MakeFrame(7, 0, 1, Bytes(16, 0));
            longer.push_back(0);
            d.SendBulkIn(longer);
        });
    ASSERT_EQ(0, device.Start());
    MakePort();
    ASSERT_TRUE(AwaitCall("OnConnect"));
    control->SendVersionQuery();
    // One error for each block. The first block fails as a whole, so not even its leading,
    // well-formed frame is delivered.
    ASSERT_TRUE(AwaitCall("OnError", 2));
    EXPECT_THAT(control->errors[0], IsPortError(Error(3, 0)));
    EXPECT_THAT(control->errors[1], IsPortError(Error(3, 0)));
    ASSERT_TRUE(AwaitSeen("error", 2));
    EXPECT_EQ("Buffer size error", window.Last("error")->text);
    EXPECT_EQ(0u, control->Count("OnRpyVersion"));
}

TEST_F(PortTest, FailedBulkWriteIsPortError20WithTheSystemText)
{
    Sim::Options options = SimOptions();
    options.failWriteStatus = EIO;
    options.failWriteFrom = 1;
    auto sim = MakeSim(options);
    ASSERT_EQ(0, sim->Start());
    MakePort();
    ASSERT_TRUE(AwaitCall("OnConnect"));
    // As the program's protocols: a failure is reported all the same.
    control->wantsCompletions = false;
    // A sequence number only means that the write was started. The device's failure comes later
    // through OnError, with errno as the detail.
    EXPECT_GE(control->SendVersionQuery(), 0) << "the write starts; its completion fails";
    ASSERT_TRUE(AwaitCall("OnError"));
    EXPECT_THAT(control->errors[0], IsPortError(Error(20, EIO)));
    ASSERT_TRUE(AwaitSeen("error"));
    EXPECT_EQ("Bulk pipe write failed: Input/output error", window.Last("error")->text);
    EXPECT_TRUE(control->completions.empty());
}

TEST_F(PortTest, FrameLargerThanTheWriteBufferIsRefusedWithoutWriting)
{
    CScriptedInstrument device(CapabilityAnswers(), CScriptedInstrument::Echo);
    ASSERT_EQ(0, device.Start());
    MakePort();
    ASSERT_TRUE(AwaitCall("OnConnect"));
    std::vector<std::uint8_t> buffer(Kelm::USB::kMaxWriteSize + 1, 0x33);
    Tarn::CBitStreamO stream(buffer.data(), static_cast<std::uint32_t>(buffer.size() * 8));
    // Nothing is written through the stream; moving its position to the end makes it count as
    // full, one byte over the limit. Sizes here are in bits, hence the factor 8.
    stream.SetPos(static_cast<std::uint32_t>(buffer.size() * 8));
    EXPECT_EQ(-1, port->Send(control.get(), stream));
    // No wait is needed, as the protocol is told within Send. The window's error is an event and
    // has to be awaited.
    ASSERT_EQ(1u, control->errors.size());
    EXPECT_THAT(control->errors[0], IsPortError(Error(20, EMSGSIZE)));
    ASSERT_TRUE(AwaitSeen("error"));
    EXPECT_EQ("Bulk pipe write failed: " + Platform::SystemErrorText(EMSGSIZE),
              window.Last("error")->text);
    // Gives a stray write time to reach the device before its absence is checked.
    RunFor(100ms);
    EXPECT_TRUE(device.BulkOut().empty());
}

TEST_F(PortTest, SendWithoutABoundStreamWritesToNoSlot)
{
    CScriptedInstrument device(CapabilityAnswers(), CScriptedInstrument::Echo);
    ASSERT_EQ(0, device.Start());
    MakePort();
    ASSERT_TRUE(AwaitCall("OnConnect"));
    // The only instrument is taken: the second port waits, unbound.
    Kelm::Port::CPortUSB waiting(factory.get(), kFilter, &window, false);
    CControl waitingControl(&waiting);
    EXPECT_EQ(nullptr, waiting.GetDeviceCaps());
    EXPECT_EQ(-1, waitingControl.SendVersionQuery());
    ASSERT_EQ(1u, waitingControl.errors.size());
    EXPECT_THAT(waitingControl.errors[0], IsPortError(Error(20, ENODEV)));
    RunFor(200ms);
    // The send must not fall through to the slot held by the other port, nor may that port's
    // protocol hear of the failure.
    EXPECT_TRUE(device.BulkOut().empty());
    EXPECT_TRUE(control->errors.empty());
}

TEST_F(PortTest, PortWithoutAStreamAnswersADefaultRecordAndFailsToSend)
{
    MakePort(true);
    // With no stream at all the port answers a placeholder record, whereas a port whose stream is
    // merely unbound answers null. Callers have to tell the two apart.
    const CDeviceCapabilities* caps = port->GetDeviceCaps();
    ASSERT_NE(nullptr, caps);
    EXPECT_EQ(0xFFFFFFFFu, caps->productType);
    EXPECT_EQ(-1, caps->role);
    EXPECT_EQ(0u, caps->maxFrameSize);
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(-1, control->SendVersionQuery());
    // Using at() makes an empty list throw instead of being read out of bounds.
    EXPECT_THAT(control->errors.at(0), IsPortError(Error(20, ENODEV)));
}

// --- Protocols and the port's state ---------------------------------------------------------

TEST_F(PortTest, ProtocolRegisteredWhileOpenHearsOfItAtOnceUnlessAutoConnectIsOff)
{
    auto sim = MakeSim();
    ASSERT_EQ(0, sim->Start());
    std::size_t arrivals = 0;
    for (const bool noAutoConnect : {false, true})
    {
        SCOPED_TRACE(noAutoConnect);
        // The device is known before the port asks for it: without auto-connect, a port that
        // finds no device gets no stream.
        factory = std::make_unique<Kelm::USB::CFactory>(&window, 5);
        // The window outlives both passes, so the second one waits for a total of 2 arrivals.
        ASSERT_TRUE(AwaitSeen("arrival", ++arrivals));
        port =
            std::make_unique<Kelm::Port::CPortUSB>(factory.get(), kFilter, &window, noAutoConnect);
        control = std::make_unique<CControl>(port.get());
        ASSERT_TRUE(AwaitCall("OnConnect"));
        {
            // Its calls are compared without running the loop, so OnConnect must come from within
            // registration. The inner scope ends its life before TearDown destroys the port.
            TestSupport::CRecordingUI late(port.get());
            EXPECT_EQ(noAutoConnect ? std::vector<std::string>{}
                                    : std::vector<std::string>{"OnConnect"},
                      late.calls);
        }
        TearDown();
    }
}

TEST_F(PortTest, CloseTellsTheProtocolsAndClosesTheDevice)
{
    CScriptedInstrument device(CapabilityAnswers(), CScriptedInstrument::Echo);
    ASSERT_EQ(0, device.Start());
    MakePort();
    ASSERT_TRUE(AwaitCall("OnConnect"));
    port->Close();
    // Close tells the protocols before it returns; nothing is awaited here.
    EXPECT_EQ((std::vector<std::string>{"OnConnect", "OnDisconnect"}), control->calls);
    EXPECT_FALSE(port->IsOpen());
    // The device is free for another holder now.
    std::unique_ptr<Platform::CDeviceHandle> other;
    // Would fail if the port still held the device, as opening a held one does.
    EXPECT_EQ(0, Platform::CDeviceHandle::Open(device.Path(), Platform::DeviceAccess::Data, other));
}

TEST_F(PortTest, ErrorTextsOfThePortsOwnCodes)
{
    MakePort(true);
    EXPECT_EQ("Bulk pipe read failed: " + Platform::SystemErrorText(ENODEV),
              port->GetErrorText(Error(19, ENODEV)));
    EXPECT_EQ("Unknown result", port->GetErrorText(Error(45, 0)));
    EXPECT_EQ("Device already opened by another application", port->GetErrorText(Error(14, 0)));
    EXPECT_EQ("Message CRC error", port->GetErrorText(Error(2, 0)));
    // Code 12 lies between the known codes 2 and 14 and yet has no text, so the fallback covers
    // gaps as well as codes past the end such as 45.
    EXPECT_EQ("Unknown result", port->GetErrorText(Error(12, 0)));
}

TEST_F(PortTest, FailedEnumerationReachesTheWindowAsAStatusOfSlot255)
{
    // A device directory that others may write to is refused.
    ASSERT_TRUE(TestSupport::LetOthersChange(directory.Path()));
    MakePort();
    // Waiting for four shows that the failure is reported again on later attempts, not just once.
    ASSERT_TRUE(AwaitSeen("status", 4));
    // Goes through everything the window saw, so a single arrival or port error among the statuses
    // would fail the test.
    for (const auto& seen : window.seen)
    {
        EXPECT_EQ("status", seen.what);
        EXPECT_EQ(255, seen.slot);
        EXPECT_EQ("BuildDeviceList failed: " + Platform::SystemErrorText(EACCES), seen.text);
    }
}

} // namespace
} // namespace UsbTest
