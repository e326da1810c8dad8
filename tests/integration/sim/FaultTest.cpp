/*
 * Plugs in a simulated USB instrument with chosen faults and checks what a client on its node then
 * sees, along with the lines the simulator prints. Most tests take their options through the
 * command-line parser, and the options have to be complete before Plug starts the simulator with
 * them. A client then opens the node, exchanges messages, and the answers are compared with the
 * fault's promise. One table runs the faults that fit a single plugged-in session; the tests after
 * it cover slow erases, busy handles, restarts, power cycles and simulators side by side.
 */
#include "platform/DeviceEnumeration.h"
#include "tests/integration/sim/SimTestSupport.h"

#include <functional>

namespace SimTest
{
namespace
{

namespace Ctrl = Tarn::Protocol::Ctrl;
namespace IT = Tarn::Protocol::IT;
namespace UI = Tarn::Protocol::UI;

// States a test's options as command-line words, so that parsing and the fault's effect are
// exercised together.
class FaultTest : public SimFixture
{
protected:
    // The options that the command line makes of args, on the fixture's flash and delays.
    void UseArgs(const std::vector<std::string_view>& args)
    {
        Sim::CommandLine commandLine;
        std::string error;
        ASSERT_TRUE(Sim::ParseCommandLine(args, commandLine, error)) << error;
        // Copied before the next line replaces the whole structure. The flash path, seed and
        // restart delay are put back from it; anything else a test set earlier is lost, so further
        // changes belong after UseArgs.
        const Sim::Options fixture = options;
        options = commandLine.options;
        options.flashPath = fixture.flashPath;
        options.seed = fixture.seed;
        options.restartDelay = fixture.restartDelay;
    }
};

// Folds failures into kNoAnswer, so a caller can compare a single number whether or not an answer
// came.
std::uint16_t VersionOf(CClient& client, std::uint32_t kind)
{
    Ctrl::CQryVersionSpec query(&client.ctrl);
    query.image = kind;
    // Success alone is not enough: Ask also returns 0 when a reply of another type arrived, and
    // then there may be no CRpyVersionSpec to read.
    if (client.Ask(query) != 0 || client.ctrl.Last<Ctrl::CRpyVersionSpec>() == nullptr)
        return kNoAnswer;
    return client.ctrl.Last<Ctrl::CRpyVersionSpec>()->version;
}

// Each fault option, on a fresh simulator, does what it says and nothing else.
TEST_F(FaultTest, EachFaultOptionActs)
{
    using Check = std::function<void(CClient&, Sim::CSimInstrument&, CLines&)>;
    // One command line and what must hold under it. The check runs with the simulator plugged in
    // and the client already open.
    struct Case
    {
        std::vector<std::string_view> args;
        Check check;
    };
    // Declared before the table because some checks capture it by reference and run later.
    const std::uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    const Case cases[] = {
        {{"--fail", "CAckXfrBegin=9"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             // The result after the equals sign comes back unchanged as the acknowledgement's
             // result.
             EXPECT_EQ(9, Begin(c, kBase + kSector, 4));
             const std::uint8_t bytes[4] = {};
             EXPECT_NE(0, Data(c, bytes, 4)); // the transfer did not begin
         }},
        {{"--fail", "CAckXfrData@2"},
         [&six](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             // Three blocks of two bytes make up the six announced. Without an equals sign the
             // failure result is 1, and @2 confines it to the second block, so the first and third
             // succeed.
             ASSERT_EQ(0, Begin(c, kBase + kSector, 6));
             EXPECT_EQ(0, Data(c, six, 2));
             EXPECT_EQ(1, Data(c, six + 2, 2));
             EXPECT_EQ(0, Data(c, six + 4, 2));
         }},
        {{"--fail", "CAckXfrEnd=3"},
         [](CClient& c, Sim::CSimInstrument& sim, CLines&)
         {
             // Begin and data pass, so the 3 can only come from the end of the transfer.
             EXPECT_EQ(3, Transfer(c, Container(98, 6)));
             EXPECT_FALSE(sim.FlashOsVersion()); // not committed
         }},
        {{"--fail-erase", "0=4"},
         [](CClient& c, Sim::CSimInstrument& sim, CLines&)
         {
             // The argument reads as sector, then result: sector 0 fails with 4 while sector 1 is
             // erased normally.
             EXPECT_EQ(4, Erase(c, 0));
             EXPECT_TRUE(sim.FlashOsVersion()); // sector 0 still holds the image
             EXPECT_EQ(0, Erase(c, 1));
         }},
        {{"--no-reply", "CRpyVersionSpec@1"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             // Sent without waiting, since its reply is the one withheld.
             Ctrl::CQryVersionSpec first(&c.ctrl);
             first.image = Ctrl::ImageOS;
             ASSERT_EQ(0, c.Send(first));
             // Answers keep their order: the next one belongs to the second question.
             EXPECT_EQ(100, VersionOf(c, Ctrl::ImageBoot));
             // Only the first occurrence is suppressed, so the third question is answered as
             // usual.
             EXPECT_EQ(97, VersionOf(c, Ctrl::ImageOS));
         }},
        {{"--no-reply=it.CRpyInfo"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             // The it. prefix is needed because the ui protocol has a CRpyInfo too. The version
             // question afterwards acts as a fence: an info reply would have arrived before its
             // answer and left an entry in the recorded calls.
             IT::CQryInfo query(&c.it);
             ASSERT_EQ(0, c.Send(query));
             EXPECT_EQ(102, VersionOf(c, Ctrl::ImageUpdate));
             EXPECT_TRUE(c.it.calls.empty());
         }},
        {{"--bad-crc", "CRpyVersion"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             Ctrl::CQryVersion query(&c.ctrl);
             // The damage shows in the value Ask returns, not in the recorded calls.
             EXPECT_EQ(Tarn::MessageCRCError, c.Ask(query));
         }},
        {{"--bad-length", "CRpyVersion"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             Ctrl::CQryVersion query(&c.ctrl);
             EXPECT_EQ(Tarn::BufferSizeError, c.Ask(query));
         }},
        {{"--unexpected", "CRpyVersionSpec"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             Ctrl::CQryVersionSpec query(&c.ctrl);
             // The substitute is a well-formed message of the same protocol, so Ask succeeds. Only
             // the name of the handler that ran tells it from the right reply.
             ASSERT_EQ(0, c.Ask(query));
             ASSERT_FALSE(c.ctrl.calls.empty());
             EXPECT_EQ("OnRpyVersion", c.ctrl.calls.back());
         }},
        {{"--unexpected", "CAckErase"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             IT::CReqErase erase(&c.it);
             erase.sector = 1;
             // Same idea for an acknowledgement: the erase is answered by the one that belongs to
             // starting a transfer.
             ASSERT_EQ(0, c.Ask(erase));
             ASSERT_FALSE(c.it.calls.empty());
             EXPECT_EQ("OnAckXfrBegin", c.it.calls.back());
         }},
        {{"--unexpected", "ui.CAckBegin"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             UI::CReqBegin begin(&c.ui);
             ASSERT_EQ(0, c.Ask(begin));
             ASSERT_FALSE(c.ui.calls.empty());
             EXPECT_EQ("OnAckEnd", c.ui.calls.back());
         }},
        {{"--duplicate", "CAckXfrData@2"},
         [&six](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             ASSERT_EQ(0, Begin(c, kBase + kSector, 6));
             EXPECT_EQ(0, Data(c, six, 2));
             EXPECT_EQ(0, Data(c, six + 2, 2));
             // The second block's acknowledgement came twice: the copy answers the next one.
             const std::size_t before = c.it.calls.size();
             // Reading the copy here keeps the pairing intact. Left in the pipe, it would be taken
             // for the third block's acknowledgement.
             ASSERT_EQ(0, c.Receive());
             EXPECT_EQ(before + 1, c.it.calls.size());
             EXPECT_EQ("OnAckXfrData", c.it.calls.back());
             EXPECT_EQ(0, Data(c, six + 4, 2));
         }},
        {{"--stray", "CAckXfrData=CAckXfrBegin@1"},
         [&six](CClient& c, Sim::CSimInstrument&, CLines& lines)
         {
             // The argument names the stray first and the reply it follows second: CAckXfrData is
             // sent after the first CAckXfrBegin.
             ASSERT_EQ(0, Begin(c, kBase + kSector, 6));
             // An acknowledgement of data that was never sent follows, unasked.
             ASSERT_EQ(0, c.Receive());
             EXPECT_EQ("OnAckXfrData", c.it.calls.back());
             EXPECT_TRUE(lines.Contains("then CAckXfrData result=0 unasked (fault: stray reply)"));
             // The transfer itself is as before: each block answered once.
             EXPECT_EQ(0, Data(c, six, 6));
             Bytes frame;
             // A timeout is the expected outcome: nothing is left in the pipe once the block has
             // been answered.
             EXPECT_EQ(ETIMEDOUT, c.Read(frame, std::chrono::milliseconds(200)));
         }},
        {{"--silent-controls"},
         [](CClient& c, Sim::CSimInstrument&, CLines& lines)
         {
             // The host gives up after the driver's limit; the bulk pipes still work.
             Bytes name;
             EXPECT_EQ(ETIMEDOUT, c.Io(USB::IoControl::kDriverName, {}, name));
             EXPECT_TRUE(lines.Contains("fault: I/O control 0x222080 never answered"));
             EXPECT_EQ(102, VersionOf(c, Ctrl::ImageUpdate));
         }},
        {{"--fail-write", "5@3"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             // The fault starts at the third write, so two questions are answered and the next
             // Send fails.
             EXPECT_EQ(102, VersionOf(c, Ctrl::ImageUpdate));
             EXPECT_EQ(100, VersionOf(c, Ctrl::ImageBoot));
             Ctrl::CQryVersion query(&c.ctrl);
             EXPECT_EQ(EIO, c.Send(query));
         }},
        {{"--never-confirm=3"},
         [](CClient& c, Sim::CSimInstrument&, CLines& lines)
         {
             EXPECT_EQ(102, VersionOf(c, Ctrl::ImageUpdate));
             EXPECT_EQ(100, VersionOf(c, Ctrl::ImageBoot));
             // The simulator prints an exchange once its answer is sent: the count starts after.
             ASSERT_TRUE(lines.WaitFor("(Boot) -> CRpyVersionSpec"));
             // Marks where the third request's lines may begin, so the two answered exchanges are
             // not searched.
             const std::size_t before = lines.All().size();
             Ctrl::CQryVersion query(&c.ctrl);
             // The write is given 500 ms and is still pending then, which is how a transfer
             // without confirmation appears to the host.
             EXPECT_EQ(EINPROGRESS,
                       c.WriteRaw(TestSupport::WriteFrame(query), std::chrono::milliseconds(500)));
             // Other lines may still come (the fault's own note among them); none of them may
             // be the withheld request's exchange.
             const std::vector<std::string> all = lines.All();
             for (std::size_t i = before; i < all.size(); ++i)
             {
                 // The space right after CQryVersion matters: without it the text could also match
                 // lines about CQryVersionSpec.
                 EXPECT_EQ(std::string::npos, all[i].find("CQryVersion -> "))
                     << "the withheld request was handled: " << all[i];
             }
             EXPECT_TRUE(lines.Contains("neither confirmed nor carried out"));
         }},
        {{"--flood=2"},
         [](CClient& c, Sim::CSimInstrument&, CLines& lines)
         {
             EXPECT_EQ(102, VersionOf(c, Ctrl::ImageUpdate));
             Ctrl::CQryVersionSpec query(&c.ctrl);
             query.image = Ctrl::ImageBoot;
             // Sent without Ask because the frames that follow are read raw, junk included. The
             // first question passed normally; this second one starts the flood.
             ASSERT_EQ(0, c.Send(query));
             // Its reply, then junk that never stops, until the host gives up on a device that
             // keeps more than it can take waiting (which one comes first depends on timing).
             Bytes frame;
             ASSERT_EQ(0, c.Read(frame));
             int junk = 0;
             int error = 0;
             // Stops at 300 junk frames or at the first read error. The count is tested first, so
             // on reaching 300 the error is still 0, which the check below accepts beside EPROTO.
             while (junk < 300 && (error = c.Read(frame)) == 0)
             {
                 ASSERT_EQ(Bytes(1024, 0xA5), frame);
                 ++junk;
             }
             EXPECT_TRUE(error == 0 || error == EPROTO) << error;
             EXPECT_GT(junk, 0);
             c.Close();
             // Waits instead of looking once, because the line may be printed only after Close has
             // returned.
             EXPECT_TRUE(lines.WaitFor("flood ended after"));
         }},
        {{"--silent-display", "begin,info"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             UI::CReqBegin begin(&c.ui);
             // Both requests are sent without waiting for replies. The final Ask then takes the
             // first reply that arrives, and a list holding nothing but OnAckEnd shows the two
             // before it stayed unanswered.
             ASSERT_EQ(0, c.Send(begin));
             UI::CQryInfo info(&c.ui);
             ASSERT_EQ(0, c.Send(info));
             UI::CReqEnd end(&c.ui);
             ASSERT_EQ(0, c.Ask(end));
             EXPECT_EQ((std::vector<std::string>{"OnAckEnd"}), c.ui.calls);
         }},
        {{"--wrong-version"},
         [](CClient& c, Sim::CSimInstrument& sim, CLines&)
         {
             EXPECT_EQ(97, VersionOf(c, Ctrl::ImageOS));
             ASSERT_EQ(0, Transfer(c, Container(98, 6)));
             // The flash itself holds 98, while the control reply and the vendor request below
             // both keep reporting the old 97.
             EXPECT_EQ(98, sim.FlashOsVersion()->version);
             EXPECT_EQ(97, VersionOf(c, Ctrl::ImageOS));
             std::uint32_t version = 0;
             ASSERT_EQ(0, c.Vendor(USB::VendorRequest::kOSVersion, version));
             EXPECT_EQ(97u, version);
         }},
        {{"--wrong-version=40"},
         [](CClient& c, Sim::CSimInstrument&, CLines&)
         {
             EXPECT_EQ(97, VersionOf(c, Ctrl::ImageOS)); // nothing written yet
             ASSERT_EQ(0, Transfer(c, Container(98, 6)));
             // After the write the given 40 is reported, neither the old 97 nor the 98 just
             // written.
             EXPECT_EQ(40, VersionOf(c, Ctrl::ImageOS));
         }},
        {{"--frame-size", "64"},
         [](CClient& c, Sim::CSimInstrument&, CLines& lines)
         {
             const Bytes big(100, 0);
             IT::CReqXfrData data(&c.it);
             // The 100 data bytes and 22 bytes around them make the 122 in the printed line, above
             // the limit of 64. A dropped frame gets no answer, hence Send; the small version
             // query still fits and is answered.
             data.count = static_cast<std::uint32_t>(big.size());
             data.data = big.data();
             ASSERT_EQ(0, c.Send(data));
             EXPECT_EQ(102, VersionOf(c, Ctrl::ImageUpdate));
             EXPECT_TRUE(lines.Contains("frame of 122 bytes dropped"));
         }},
        {{"--no-return=0"},
         [](CClient& c, Sim::CSimInstrument& sim, CLines& lines)
         {
             Ctrl::CReqReboot reboot(&c.ctrl);
             reboot.image = Ctrl::ImageOS;
             ASSERT_EQ(0, c.Send(reboot));
             Bytes frame;
             // The open handle loses its device as the simulator leaves for the restart.
             EXPECT_EQ(ENODEV, c.Read(frame));
             // With no restart delay it would be back at once.
             EXPECT_FALSE(sim.WaitForBoot(2, std::chrono::milliseconds(500)));
             EXPECT_EQ("", sim.NodePath());
             EXPECT_TRUE(lines.Contains("it never comes back"));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.args[0]) +
                     (c.args.size() > 1 ? " " + std::string(c.args[1]) : ""));
        // UseArgs and the start image change the fixture's options, so they are kept here and
        // restored at the end of the round.
        const Sim::Options defaults = options;
        UseArgs(c.args);
        // Set after UseArgs, which would otherwise overwrite it.
        options.startImage = Ctrl::ImageUpdate;
        Plug();
        CClient client;
        ASSERT_EQ(0, client.Open(sim->NodePath()));
        c.check(client, *sim, lines);
        client.Close();
        // The simulator is destroyed before its flash file is removed, so the next case starts
        // from newly seeded flash and not from what this one wrote or erased.
        sim.reset();
        std::filesystem::remove(options.flashPath);
        options = defaults;
    }
}

// The value limits the fault to restarts into image kind 0. A restart into the update image, kind
// 4, returns as usual.
TEST_F(FaultTest, ARestartThatNeverComesBackOnlyForItsKind)
{
    UseArgs({"--no-return=0"});
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    Restart(client, Ctrl::ImageUpdate);
    EXPECT_EQ(4u, sim->RunningImage());
}

TEST_F(FaultTest, SlowErasesTakeTheirTime)
{
    UseArgs({"--erase-delay", "300", "--image", "4"});
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Erase(client, 1));
    // Only a lower bound is checked, since a loaded machine can take longer than the 300 ms asked
    // for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(FaultTest, BusyRefusesEveryOpen)
{
    UseArgs({"--busy"});
    Plug();
    CClient client;
    // Both kinds of access are tried, as a client might open for queries where data access is
    // refused.
    EXPECT_EQ(EACCES, client.Open(sim->NodePath(), Platform::DeviceAccess::Query));
    EXPECT_EQ(EACCES, client.Open(sim->NodePath(), Platform::DeviceAccess::Data));
}

TEST_F(FaultTest, BusyForAWhileLetsGoAfterwards)
{
    UseArgs({"--busy=200"});
    Plug();
    CClient client;
    // This open has to fall within the first 200 ms. The retry waits for the printed line instead
    // of sleeping, so it does not depend on timing.
    EXPECT_EQ(EACCES, client.Open(sim->NodePath()));
    ASSERT_TRUE(lines.WaitFor("the other handle lets go"));
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    EXPECT_EQ(97, VersionOf(client, Ctrl::ImageOS));
}

TEST_F(FaultTest, BusyFromALaterStart)
{
    UseArgs({"--busy", "--busy-from", "2"});
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    // Read before the restart is requested, so that the wait below is for the next start and not
    // one already counted.
    const unsigned boots = sim->Boots();
    Ctrl::CReqReboot reboot(&client.ctrl);
    reboot.image = Ctrl::ImageUpdate;
    ASSERT_EQ(0, client.Send(reboot));
    ASSERT_TRUE(sim->WaitForBoot(boots + 1, kPatience));
    client.Close();
    // The second start is the first busy one, so the same client that got in before is now
    // refused.
    EXPECT_EQ(EACCES, client.Open(sim->NodePath()));
}

// A power cycle leaves and comes back running the OS when the flash holds a valid one, whatever
// image ran before, and ends the faults that last until it leaves.
TEST_F(FaultTest, APowerCycleComesBackInTheOsAndEndsTheFaultsOfItsStart)
{
    UseArgs({"--image", "4", "--never-confirm=2"});
    Plug();
    const std::string before = sim->NodePath();
    CClient client;
    ASSERT_EQ(0, client.Open(before));
    EXPECT_EQ(110, VersionOf(client, Ctrl::ImageTP));
    // The second write is the first one withheld. Its 64 zero bytes are no real request, and need
    // not be, since it is never handled.
    EXPECT_EQ(EINPROGRESS, client.WriteRaw(Bytes(64, 0), std::chrono::milliseconds(300)));

    ASSERT_EQ(0, sim->PowerCycle());
    // The device returns under a new node, so a path kept from before is useless and the client
    // has to open again.
    EXPECT_NE(before, sim->NodePath());
    EXPECT_EQ(Ctrl::ImageOS, sim->RunningImage());
    EXPECT_FALSE(std::filesystem::exists(before));
    EXPECT_TRUE(lines.Contains("confirmed again"));
    client.Close();
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    EXPECT_EQ(110, VersionOf(client, Ctrl::ImageTP));
}

// ... on the same flash: what was written there is what runs.
TEST_F(FaultTest, APowerCycleRunsWhatWasWrittenOnTheSameFlash)
{
    // With nothing seeded there is no OS to start, so the simulator comes up in the update image.
    // The transfer then supplies the OS that the power cycle finds.
    options.seed = Sim::Seed::None;
    Plug();
    ASSERT_EQ(Ctrl::ImageUpdate, sim->RunningImage());
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    ASSERT_EQ(0, Transfer(client, Container(98, 6)));
    client.Close();
    ASSERT_EQ(0, sim->PowerCycle());
    EXPECT_EQ(Ctrl::ImageOS, sim->RunningImage());
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    EXPECT_EQ(98, VersionOf(client, Ctrl::ImageOS));
}

TEST_F(FaultTest, SeveralSimulatorsSideBySide)
{
    options.serial = "LEFT";
    Plug();
    Sim::Options second = options;
    second.serial = "RIGHT";
    // Copied options would name the same flash file, and each simulator needs its own.
    second.flashPath = folder + "/flash-right";
    // Both simulators print into the fixture's lines. As a local, this one is destroyed before the
    // fixture members its callback uses.
    Sim::CSimInstrument right(second, [this](std::string_view line) { lines.Add(line); });
    ASSERT_EQ(0, right.Start());

    std::vector<std::string> present;
    ASSERT_EQ(0, Platform::EnumerateDevices(Sim::kControlClass, present));
    // Comparing whole vectors also checks the order, LEFT before RIGHT, and that no other device
    // is listed.
    EXPECT_EQ((std::vector<std::string>{sim->NodePath(), right.NodePath()}), present);
    const std::pair<std::string, std::string> nodes[] = {{sim->NodePath(), "LEFT."},
                                                         {right.NodePath(), "RIGHT."}};
    for (const auto& [path, serial] : nodes)
    {
        EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with(serial)) << path;
        CClient client;
        ASSERT_EQ(0, client.Open(path));
        EXPECT_EQ(97, VersionOf(client, Ctrl::ImageOS));
    }
}

} // namespace
} // namespace SimTest
