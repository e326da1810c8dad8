// Updates through the real port against the written instrument: the version queries, the road
// from the OS through the update image back to the OS, and the image transfer driver with its
// display session, its layout check, erasing, blocks and every failure.

#include "protocol/ui/UIProtocol.h"
#include "tests/integration/engine/EngineFixture.h"

#include <cerrno>
#include <numeric>

namespace EngineTest
{
namespace
{

using Strings = std::vector<std::string>;

// Always pads to eight digits, so a 16-bit sum such as 0xABCD comes out as 0x0000ABCD. Expected
// and observed texts both go through here, which keeps the width from ever making them differ.
std::string Hex(std::uint32_t value)
{
    return wxString::Format("0x%08X", value).utf8_string();
}

// A request as the tests name it, with the fields that matter.
std::string Describe(const Request& r)
{
    // Whatever is neither control nor image transfer gets the "ui." prefix, a protocol without any
    // case below included. Read "ui.id 7" in a failure message with that in mind.
    const std::string prefix = r.protocol == kCtrl ? "ctrl." : r.protocol == kIT ? "it." : "ui.";
    if (r.protocol == kCtrl)
    {
        // There is no default case on purpose of the last line of the function: an id not listed
        // leaves the switch and is described by its number, so an unexpected request still shows
        // up in a comparison instead of being lost.
        switch (r.id)
        {
        case CtrlId::QryVersion:
            return prefix + "QryVersion";
        case CtrlId::QryProtocol:
            return prefix + "QryProtocol";
        case CtrlId::ReqReboot:
            // The one body byte is the number of the image to start: the tests expect 4 on the way
            // into the update image and 0 on the way back to the OS.
            return prefix + "ReqReboot " + std::to_string(r.Body(0, 1));
        case CtrlId::QryVersionSpec:
            return prefix + "QryVersionSpec " + std::to_string(r.Body(0, 1));
        }
    }
    if (r.protocol == kIT)
    {
        switch (r.id)
        {
        case ITId::QryInfo:
            return prefix + "QryInfo";
        case ITId::ReqErase:
            // The third field, four bytes at body offset 4, is the sector number, so the erase of
            // sector 2 reads "it.Erase 0/0/2". The first two fields are 0 in every erase these
            // tests expect.
            return prefix + "Erase " + std::to_string(r.Body(0, 2)) + "/" +
                   std::to_string(r.Body(2, 2)) + "/" + std::to_string(r.Body(4, 4));
        case ITId::ReqXfrBegin:
            // The last field is the size of the whole container, not of a block. The fields take
            // 12 body bytes, and the smallest frame that carries this request is 30 bytes, which
            // leaves 18 bytes for everything around the body.
            return prefix + "XfrBegin " + std::to_string(r.Body(0, 2)) + "/" +
                   std::to_string(r.Body(2, 2)) + " " + Hex(r.Body(4, 4)) + " " +
                   std::to_string(r.Body(8, 4));
        case ITId::ReqXfrData:
            // Only the length of the block is described, not its bytes. The content is checked
            // elsewhere, by comparing the image with what the script has received.
            return prefix + "XfrData " + std::to_string(r.Body(0, 4));
        case ITId::ReqXfrEnd:
            return prefix + "XfrEnd " + Hex(r.Body(0, 2));
        }
    }
    if (r.protocol == kUI)
    {
        switch (r.id)
        {
        case UIId::QryInfo:
            return prefix + "QryInfo";
        case UIId::ReqBegin:
            return prefix + "Begin";
        case UIId::ReqEnd:
            return prefix + "End";
        case UIId::ReqText:
            // The text follows its own four-byte length. That length starts at body offset 3, so
            // the text starts at body offset 7, which is byte 23 of the frame when 16 bytes
            // precede the body. A change to the frame header would have to change the 23 as well.
            return prefix + "Text " +
                   std::string(r.frame.begin() + 23, r.frame.begin() + 23 + r.Body(3, 4));
        case UIId::ReqProgress:
            // Style and value are single bytes at body offsets 1 and 3; a gauge value of at most
            // 100 fits. A display at 47 in bar style reads "ui.Progress style 1 47".
            return prefix + "Progress style " + std::to_string(r.Body(1, 1)) + " " +
                   std::to_string(r.Body(3, 1));
        }
    }
    return prefix + "id " + std::to_string(r.id);
}

// The requests of the given protocols (all when empty), from the index first on.
Strings Described(const std::vector<Request>& requests, std::vector<std::uint32_t> protocols = {},
                  std::size_t first = 0)
{
    Strings described;
    // Order is kept and nothing is merged, so comparing the result checks the sequence of requests
    // as well as their number. A first index at or past the end gives an empty list.
    for (std::size_t i = first; i < requests.size(); ++i)
    {
        const Request& r = requests[i];
        if (protocols.empty() ||
            std::find(protocols.begin(), protocols.end(), r.protocol) != protocols.end())
            described.push_back(Describe(r));
    }
    return described;
}

// The checksum the transfer ends with: all bytes added up, then cut to the low 16 bits. The start
// value 0u makes the addition unsigned, so it wraps instead of overflowing. For example 300 bytes
// of 0xFF add up to 76500, which is cut to 10964. No bytes give 0.
std::uint16_t ByteSum(const Bytes& bytes)
{
    return static_cast<std::uint16_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

// The engine asks for the OS (0), Boot (5), Update (4) and TP (1) in this order, and the texts
// about versions it could not get follow the same order. The numbers are those of the images, and
// also the indices into the versions of an InstrumentSetup.
const Strings kQueries = {"ctrl.QryVersionSpec 0", "ctrl.QryVersionSpec 5", "ctrl.QryVersionSpec 4",
                          "ctrl.QryVersionSpec 1"};

// Every expectation built here is derived from the fixture's current image, so a test that
// replaces the image has to do so before it calls one of these helpers. Otherwise sector size,
// block size and checksum belong to another container than the one sent.
class UpdateTest : public EngineFixture
{
protected:
    // Four sectors and four blocks for the test container, so that every gauge value is known:
    // 0, 7, 15, 22 and 50 while erasing, 30, 47, 65, 82 and 100 while sending.
    InstrumentSetup FourByFour()
    {
        InstrumentSetup setup;
        // Rounded up, so that four pieces always hold the image. With 1001 bytes a quarter is 251,
        // giving three blocks of 251 and a last one of 248; rounded down to 250 it would take a
        // fifth block and shift every gauge value.
        const std::uint32_t quarter = static_cast<std::uint32_t>(image.size() + 3) / 4;
        setup.flash.sectorSize = quarter;
        // A data block travels with 22 bytes of frame around it, so this frame size makes the
        // driver's block exactly one quarter of the image.
        setup.caps.maxFrameSize = quarter + 22;
        return setup;
    }
    // Has to stay the same calculation as in FourByFour, since the expected block lengths are
    // taken from here and the real ones from the setup.
    std::uint32_t Quarter() const { return static_cast<std::uint32_t>(image.size() + 3) / 4; }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(image.size()); }

    // The image transfer requests of one whole transfer of the four-by-four setup.
    Strings TransferRequests() const
    {
        // The sectors are erased one request at a time, and the last block carries only what the
        // first three left over. StepFailureTest also compares with the first entries of this
        // list, so its counts depend on the order and number of the lines here.
        return {"it.QryInfo",
                "it.Erase 0/0/0",
                "it.Erase 0/0/1",
                "it.Erase 0/0/2",
                "it.Erase 0/0/3",
                "it.XfrBegin 0/0 0x01000000 " + std::to_string(Size()),
                "it.XfrData " + std::to_string(Quarter()),
                "it.XfrData " + std::to_string(Quarter()),
                "it.XfrData " + std::to_string(Quarter()),
                "it.XfrData " + std::to_string(Size() - 3 * Quarter()),
                "it.XfrEnd " + Hex(ByteSum(image))};
    }

    // Null until a transfer has started, and null again as soon as a new update begins. A pointer
    // from here must not be kept across StartUpdate; after a finished or failed transfer the
    // driver can still be asked for its state.
    CITProtocol* Driver() const { return engine->GetTransferDriver(); }
};

// Erasing counts 30 in four steps, cut to whole numbers: 0, 7.5, 15 and 22.5 become 0, 7, 15 and
// 22. The end of erasing shows 50, then sending starts at 30 and adds 70 in four steps: 47.5, 65,
// 82.5 and 100. The gauge therefore goes back once, from 50 to 30.
const std::vector<int> kGauge = {0, 7, 15, 22, 50, 30, 47, 65, 82, 100};

// ---- version queries

TEST_F(UpdateTest, ConnectionShowsTheVersionsOfFourImages)
{
    InstrumentSetup setup;
    // Versions are whole hundredths: 98 is shown as v0.98 and 100 as v1.00. The second number is
    // the build, shown after the b.
    setup.versions[0] = Sim::OsVersion{98, 6};
    // A version the instrument cannot report becomes "n/a" in the info line and gets its own
    // status text. It does not stop the remaining queries.
    setup.versions[4] = std::nullopt;
    setup.versions[5] = Sim::OsVersion{100, 3};
    ASSERT_NO_FATAL_FAILURE(Connect(setup));
    // The first line is the version inside the container, told before any instrument is asked;
    // that it equals the OS version below is only this setup's choice. The closing status is about
    // the instrument's OS.
    const Strings expected = {
        "OSVersion:v0.98",
        "Status:Connected, but unable to get Update version and build.",
        "Status:Connected, but unable to get TP version and build.",
        "Info:Cendra OS (HW 2):  Boot v1.00 b3,  Update n/a,  OS v0.98 b6,  TP n/a",
        "Enable:1",
        "Status:Your current OS is v0.98."};
    EXPECT_EQ(expected, progress.calls);
    EXPECT_EQ(kQueries, Described(script->Requests()));
}

// With no OS version heard there is nothing to say about the current OS, so the list ends with
// Enable:1. The update is offered all the same: an instrument that cannot name a single version
// may still be updated.
TEST_F(UpdateTest, InstrumentWithoutAnyVersionGetsNoCurrentOSText)
{
    InstrumentSetup setup;
    for (auto& version : setup.versions)
        version = std::nullopt;
    // The instrument runs its update image here, which is why the info line names it "Cendra
    // Update" rather than "Cendra OS".
    setup.image = 4;
    setup.caps.hardwareVersion = 3;
    ASSERT_NO_FATAL_FAILURE(Connect(setup));
    const Strings expected = {"OSVersion:v0.98",
                              "Status:Connected, but unable to get OS version and build.",
                              "Status:Connected, but unable to get Boot version and build.",
                              "Status:Connected, but unable to get Update version and build.",
                              "Status:Connected, but unable to get TP version and build.",
                              "Info:Cendra Update (HW 3):  Boot n/a,  Update n/a,  OS n/a,  TP n/a",
                              "Enable:1"};
    EXPECT_EQ(expected, progress.calls);
}

// The port is open before the engine exists, so the engine cannot rely on being told of the
// opening. Its constructor has to look at the port and start the queries itself, which is why the
// state is checked right after construction, before any event is handled.
TEST_F(UpdateTest, EngineBuiltOnAnOpenPortQueriesAtOnce)
{
    MakeInstrument();
    ASSERT_EQ(0, device->Start());
    StartPort();
    ASSERT_TRUE(RunUntil([&] { return port->IsOpen(); }));
    engine = std::make_unique<CUpdateEngine>(&progress, port.get());
    EXPECT_EQ(State::WaitOSVersion, engine->GetState());
    // The first call arrives only when all four versions have been heard, so waiting for it also
    // waits for the last query.
    ASSERT_TRUE(RunUntil([&] { return !progress.calls.empty(); }));
    // No image has been checked yet: the versions are heard, but nothing is offered or shown.
    EXPECT_EQ(
        Strings{"Info:Cendra OS (HW 2):  Boot v1.00 b3,  Update v1.20 b2,  OS v0.97 b5,  TP n/a"},
        progress.calls);
    EXPECT_EQ(kQueries, Described(script->Requests()));
    EXPECT_EQ(State::Idle, engine->GetState());
}

// An image that fails its check must never reach the instrument: the window's start-up error
// stays, whatever the instrument does, and an update is refused without a word or a request.
TEST_F(UpdateTest, InstrumentIsNotOfferedAnImageThatFailedItsCheck)
{
    // Only the checksum of a section is wrong here, unlike the overlapping table in
    // ContainerWithInvalidTableIsRefused.
    MkImage::Options options;
    options.compact = true;
    options.fault = MkImage::Fault::SectionChecksum;
    image = MkImage::BuildContainer(options);
    InstrumentSetup setup;
    // Versions it cannot report would each have their own text.
    setup.versions[0] = std::nullopt;
    setup.versions[4] = std::nullopt;
    MakeInstrument(setup);
    StartPort();
    engine = std::make_unique<CUpdateEngine>(&progress, port.get());
    ASSERT_FALSE(engine->ValidateResource(image.data(), static_cast<std::uint32_t>(image.size())));
    // Taken after the check, so that the error the check itself reports stays out of the
    // comparison at the end.
    const std::size_t mark = progress.Mark();
    const std::string heard =
        "Info:Cendra OS (HW 2):  Boot v1.00 b3,  Update n/a,  OS n/a,  TP n/a";
    // Plugs the instrument in and waits until its versions have been heard.
    const auto plugIn = [&]
    {
        // The script's count runs on over all connections, so each connection has to be measured
        // from the count before it.
        const std::size_t queries = script->Count(kCtrl, CtrlId::QryVersionSpec);
        ASSERT_EQ(0, device->Start());
        // Both conditions are needed. The engine is idle before the first query too, and the
        // fourth request is counted before its reply has brought the engine back to idle.
        ASSERT_TRUE(RunUntil(
            [&]
            {
                return script->Count(kCtrl, CtrlId::QryVersionSpec) == queries + 4 &&
                       engine->GetState() == State::Idle;
            }));
        // Gives a text or request that should not come the time to come; without the wait its
        // absence would prove nothing.
        RunFor(std::chrono::milliseconds(200));
    };
    // The instrument fails the engine, which waits for it to go; it goes.
    const auto failThenUnplug = [&](const Bytes& frame)
    {
        ASSERT_EQ(0, device->SendBulkIn(frame));
        ASSERT_TRUE(RunUntilState(State::Failed));
        // A failed engine does not recover by itself while the instrument stays connected. Its
        // leaving is what brings the state back to idle, and the next plugIn depends on that.
        device->Leave();
        ASSERT_TRUE(RunUntilState(State::Idle));
    };

    ASSERT_NO_FATAL_FAILURE(plugIn());
    EXPECT_EQ(Strings{heard}, progress.Since(mark));
    const std::size_t sent = script->Requests().size();
    // The refusal is silent: no call is recorded between the two versions of the info line in the
    // list at the end, and no request goes out.
    EXPECT_FALSE(StartUpdate());
    RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(sent, script->Requests().size());
    EXPECT_EQ(State::Idle, engine->GetState());

    // A frame that fails its CRC, which the port reports as an error.
    Bytes corrupted = CProtocolScript::RpyVersion(4);
    // Inverting all the bits of the last byte is certain to change it, whatever the reply
    // contains.
    corrupted.back() ^= 0xFF;
    ASSERT_NO_FATAL_FAILURE(failThenUnplug(corrupted));
    // A reply to a question never asked.
    ASSERT_NO_FATAL_FAILURE(plugIn());
    // The frame is valid this time. It fails the engine because a version reply is not expected
    // while idle.
    ASSERT_NO_FATAL_FAILURE(failThenUnplug(CProtocolScript::RpyVersion(4)));

    // Frames too small for any request.
    script->Change([](InstrumentSetup& s) { s.caps.maxFrameSize = 0; });
    // Started directly instead of through plugIn, which would wait in vain for four version
    // queries that are never sent with frames this small.
    ASSERT_EQ(0, device->Start());
    ASSERT_TRUE(RunUntil([&] { return port->IsOpen(); }));
    RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(State::Idle, engine->GetState());
    device->Leave();
    ASSERT_TRUE(RunUntil([&] { return progress.Has("Enable:0"); }));
    // Each "Info:" without text is the info line being cleared when the instrument leaves. The
    // first two departures are from the failed state and say no more; the third is from idle and
    // also withdraws the offer. Neither the errors nor the frame size nor a request to connect the
    // instrument leaves a text, since any of them would replace the start-up error.
    const Strings expected = {heard, "Info:", heard, "Info:", "Info:", "Enable:0"};
    EXPECT_EQ(expected, progress.Since(mark));
}

// ---- refused updates

TEST_F(UpdateTest, UpdateWithoutInstrumentIsRefused)
{
    // Host and engine run without a device ever being started, so the refusal comes from the
    // missing instrument and not from the engine's state, which is idle.
    StartHost();
    const std::size_t mark = progress.Mark();
    EXPECT_FALSE(StartUpdate());
    EXPECT_EQ(Strings{"Message:ERROR: No Cendra connected."}, progress.Since(mark));
    EXPECT_EQ(State::Idle, engine->GetState());
}

// A failed engine refuses with the same text as a busy one: everything other than idle counts as
// not ready. The state stays failed, so pressing Update is no way out of it.
TEST_F(UpdateTest, UpdateWhileFailedIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(DriveTo(State::Failed));
    // The request that led here may still be on its way to the device.
    RunFor(std::chrono::milliseconds(200));
    const std::size_t mark = progress.Mark();
    const std::size_t sent = script->Requests().size();
    EXPECT_FALSE(StartUpdate());
    EXPECT_EQ(Strings{"Message:Cannot process files if not idle."}, progress.Since(mark));
    EXPECT_EQ(State::Failed, engine->GetState());
    RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(sent, script->Requests().size());
}

// The update under way must not notice the second call. Its state is unchanged afterwards, still
// waiting for the answer to its own question.
TEST_F(UpdateTest, SecondUpdateWhileBusyIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(DriveTo(State::WaitImageKind));
    const std::size_t mark = progress.Mark();
    EXPECT_FALSE(StartUpdate());
    EXPECT_EQ(Strings{"Message:Cannot process files if not idle."}, progress.Since(mark));
    EXPECT_EQ(State::WaitImageKind, engine->GetState());
}

TEST_F(UpdateTest, ContainerWithInvalidTableIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    MkImage::Options broken;
    broken.compact = true;
    broken.fault = MkImage::Fault::Overlap;
    // StartUpdate is handed a pointer into these bytes, so they are kept in a local variable that
    // lives until the end of the test and not in a temporary.
    const Bytes overlapping = MkImage::BuildContainer(broken);
    const std::size_t mark = progress.Mark();
    const std::size_t sent = script->Requests().size();
    // The container handed to StartUpdate is checked anew, even though the one used for connecting
    // passed. The refusal is told twice, as status and as message, and the engine stays idle, so a
    // good container can follow.
    EXPECT_FALSE(
        engine->StartUpdate(overlapping.data(), static_cast<std::uint32_t>(overlapping.size())));
    const Strings expected = {"Status:ERROR: CAB-file header is invalid.",
                              "Message:ERROR: CAB-file header is invalid."};
    EXPECT_EQ(expected, progress.Since(mark));
    EXPECT_EQ(State::Idle, engine->GetState());
    RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(sent, script->Requests().size());
}

// ---- the road

TEST_F(UpdateTest, WholeRoadFromTheOSThroughTheUpdateImageBackToTheOS)
{
    ASSERT_NO_FATAL_FAILURE(Connect(FourByFour()));
    const std::size_t mark = progress.Mark();
    ASSERT_TRUE(StartUpdate());
    EXPECT_TRUE(engine->IsBusy());
    // The instrument has left after the reboot request and the engine waits for it. It comes back
    // in image 4 and still with the old OS version, as the new OS has not been written yet.
    ASSERT_TRUE(RunUntilState(State::WaitUpdateReconnect));
    ASSERT_NO_FATAL_FAILURE(ComeBack(4, Sim::OsVersion{97, 5}));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    // Receiving the whole image is not yet success. The sink is told only after the instrument has
    // come back with the version and build of the container.
    EXPECT_EQ(0, App().updatesDone);
    ASSERT_NO_FATAL_FAILURE(ComeBack(0, Sim::OsVersion{98, 6}));
    ASSERT_TRUE(RunUntilState(State::Idle));

    // Both "Info:" lines come from the instrument leaving, which is why each stands before the
    // message about the reboot. StartUpdate itself shows nothing.
    const Strings calls = {"Info:",
                           "Message:Rebooting to update mode...",
                           "Message:Freeing space for update...",
                           "Progress:0",
                           "Progress:7",
                           "Progress:15",
                           "Progress:22",
                           "Progress:50",
                           "Message:Sending update...",
                           "Progress:30",
                           "Progress:47",
                           "Progress:65",
                           "Progress:82",
                           "Progress:100",
                           "Message:Restarting...",
                           "Info:",
                           "Message:Waiting for reboot to complete...",
                           "Message:Update completed successfully."};
    EXPECT_EQ(calls, progress.Since(mark));
    EXPECT_EQ(1, App().updatesDone);
    EXPECT_FALSE(engine->IsBusy());

    // The image in use is asked for twice, before the restart and after it, because the engine
    // does not take the restart as proof of being in update mode. Nothing follows the last reboot
    // request: the final check of version and build gets by without another request.
    Strings requests = kQueries;
    requests.insert(requests.end(),
                    {"ctrl.QryVersion", "ctrl.ReqReboot 4", "ctrl.QryVersion", "ctrl.QryProtocol"});
    const Strings transfer = TransferRequests();
    requests.insert(requests.end(), transfer.begin(), transfer.end());
    requests.push_back("ctrl.ReqReboot 0");
    // Lets a late request arrive before the comparison, so that the end of the list is checked
    // too.
    RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(requests, Described(script->Requests()));
    EXPECT_EQ(image, script->Received());
    for (const Request& r : script->Requests())
    {
        if (r.protocol == kIT)
        {
            EXPECT_EQ(3u, r.version) << "the version the instrument announced";
        }
    }
}

// Another instrument that is plugged in while the one being updated restarts arrives first, at
// each of the two restarts: the engine goes on with the instrument it started with, and the other
// is sent nothing.
TEST_F(UpdateTest, RestartingInstrumentIsFollowedPastAnotherThatArrivesFirst)
{
    ASSERT_NO_FATAL_FAILURE(Connect(FourByFour()));
    InstrumentSetup otherSetup;
    otherSetup.caps.serial = "OTHER";
    CProtocolScript otherScript(otherSetup);
    TestSupport::CScriptedInstrument other(otherScript.Controls(), otherScript.Responder());
    // Looks at what the USB manager has listed and not at the port, which is expected to ignore
    // this instrument. A slot may be empty, hence the check for null.
    const auto otherPresent = [&]
    {
        const Kelm::USB::CUSBMan& manager = *factory->GetManager();
        for (int slot = 0; slot < manager.GetSlotCount(); ++slot)
        {
            const Kelm::USB::CDeviceCapabilities* caps = manager.GetCaps(slot);
            if (caps != nullptr && caps->serialNumber == "OTHER")
                return true;
        }
        return false;
    };
    // Returns only when the manager lists the other instrument. That makes it certain that it
    // arrives before the one being updated; starting both without the wait would leave the order
    // to chance.
    const auto plugOther = [&]
    {
        ASSERT_EQ(0, other.Start(TestSupport::CScriptedInstrument::kControlClass, "OTHER"));
        ASSERT_TRUE(RunUntil(otherPresent));
    };

    ASSERT_TRUE(StartUpdate());
    ASSERT_TRUE(RunUntilState(State::WaitUpdateReconnect));
    ASSERT_NO_FATAL_FAILURE(plugOther());
    ASSERT_NO_FATAL_FAILURE(ComeBack(4, Sim::OsVersion{97, 5}));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    // Still plugged in from the first restart, the other instrument would not arrive again. It has
    // to leave and return to be the first arrival at the second restart as well.
    other.Leave();
    ASSERT_TRUE(RunUntil([&] { return !otherPresent(); }));
    ASSERT_NO_FATAL_FAILURE(plugOther());
    ASSERT_NO_FATAL_FAILURE(ComeBack(0, Sim::OsVersion{98, 6}));
    ASSERT_TRUE(RunUntilState(State::Idle));

    EXPECT_TRUE(progress.Has("Message:Update completed successfully."));
    EXPECT_EQ(1, App().updatesDone);
    EXPECT_EQ(image, script->Received());
    RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(Strings{}, Described(otherScript.Requests()));
    // Once the update is over the port takes any instrument again: the next one to arrive.
    device->Leave();
    // The port stays closed at first although the other instrument is connected, since it opens on
    // an arrival. So the other one is unplugged and plugged in once more, and only then is the
    // port expected to open it.
    ASSERT_TRUE(RunUntil([&] { return !port->IsOpen(); }));
    other.Leave();
    ASSERT_TRUE(RunUntil([&] { return !otherPresent(); }));
    ASSERT_NO_FATAL_FAILURE(plugOther());
    ASSERT_TRUE(RunUntil([&] { return port->IsOpen(); }));
    EXPECT_EQ("OTHER", port->GetDeviceCaps()->serialNumber);
}

// A completed update is told to the done sink that the engine was handed, and to no one when it
// has none: the engine does not go looking for the application object itself.
TEST_F(UpdateTest, CompletedUpdateIsToldOnlyToTheSinkTheEngineWasHanded)
{
    struct CCountingSink : IUpdateDoneSink
    {
        void OnUpdateDone() override { ++told; }
        int told = 0;
    };
    // Declared outside the loop, so it outlives every engine that is handed its address. Its count
    // is set back for each case instead.
    CCountingSink other;
    const struct
    {
        IUpdateDoneSink* sink;
        int toldOther;
    } cases[] = {{nullptr, 0}, {&other, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.toldOther);
        // Runs each case on a fresh fixture inside one test. The test framework has already called
        // SetUp once and will call TearDown once more at the end, so this order keeps the two in
        // pairs.
        TearDown();
        SetUp();
        // Without an empty log the success message of the first case would satisfy the check of
        // the second.
        progress = CProgressLog{};
        other.told = 0;
        ASSERT_NO_FATAL_FAILURE(Connect(FourByFour()));
        // Replaces the application object, which the other tests count on being told. That its
        // count stays 0 in both cases shows that the engine has no second way to it.
        engine->SetDoneSink(c.sink);
        ASSERT_NO_FATAL_FAILURE(RunWholeRoad());
        EXPECT_TRUE(progress.Has("Message:Update completed successfully."));
        EXPECT_EQ(c.toldOther, other.told);
        EXPECT_EQ(0, App().updatesDone);
    }
}

// One query finds the instrument in image 4, so the reboot request and the second query of the
// whole road are left out, and the protocols are asked for at once.
TEST_F(UpdateTest, InstrumentAlreadyInItsUpdateImageIsNotRestartedFirst)
{
    InstrumentSetup setup = FourByFour();
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    Strings requests = kQueries;
    requests.insert(requests.end(), {"ctrl.QryVersion", "ctrl.QryProtocol"});
    const Strings transfer = TransferRequests();
    requests.insert(requests.end(), transfer.begin(), transfer.end());
    requests.push_back("ctrl.ReqReboot 0");
    EXPECT_EQ(requests, Described(script->Requests()));
}

// An instrument back in its OS after the restart into update mode (restarted by hand, or stopped
// and plugged in again on the way) is healthy: the error stays in view, the versions are queried
// again and the next press of Update takes it the whole road.
TEST_F(UpdateTest, InstrumentBackInItsOSAfterTheRestartIsOfferedTheUpdateAgain)
{
    ASSERT_NO_FATAL_FAILURE(Connect(FourByFour()));
    const std::size_t mark = progress.Mark();
    ASSERT_TRUE(StartUpdate());
    ASSERT_TRUE(RunUntilState(State::WaitUpdateReconnect));
    // Image 0 again, with the old version: the instrument came back, but not in its update image.
    ASSERT_NO_FATAL_FAILURE(ComeBack(0, Sim::OsVersion{97, 5}));
    // Just before this the last call is the reboot message or the error, so an Enable:1 at the end
    // can only be the new offer and not the one from the first connection.
    ASSERT_TRUE(RunUntil([&] { return progress.calls.back() == "Enable:1"; }));
    const Strings expected = {
        "Info:", "Message:Rebooting to update mode...",
        "Message:ERROR: Synth is still not in update mode after reboot.",
        "Info:Cendra OS (HW 2):  Boot v1.00 b3,  Update v1.20 b2,  OS v0.97 b5,  TP n/a",
        "Enable:1"};
    EXPECT_EQ(expected, progress.Since(mark));
    EXPECT_EQ(State::Idle, engine->GetState());
    Strings requests = kQueries;
    // The second version query reveals the OS, and then the four queries of a new connection
    // follow. There is no protocol query and no transfer request in between.
    requests.insert(requests.end(), {"ctrl.QryVersion", "ctrl.ReqReboot 4", "ctrl.QryVersion"});
    requests.insert(requests.end(), kQueries.begin(), kQueries.end());
    EXPECT_EQ(requests, Described(script->Requests()));

    ASSERT_NO_FATAL_FAILURE(RunWholeRoad());
    EXPECT_EQ("Message:Update completed successfully.", progress.calls.back());
    EXPECT_EQ(image, script->Received());
    // One reboot from the attempt that stopped, and two from the whole road after it.
    EXPECT_EQ(3u, script->Count(kCtrl, CtrlId::ReqReboot));
}

TEST_F(UpdateTest, InstrumentWithoutImageTransferEndsTheUpdate)
{
    InstrumentSetup setup;
    setup.image = 4;
    setup.hasIT = false;
    // The display is offered on purpose: without image transfer there is nothing to show on it, so
    // it must not even be asked for its info.
    setup.hasDisplay = true;
    ASSERT_NO_FATAL_FAILURE(Connect(setup));
    const std::size_t mark = progress.Mark();
    ASSERT_TRUE(StartUpdate());
    ASSERT_TRUE(RunUntilState(State::Failed));
    EXPECT_EQ(Strings{"Message:ERROR: Instrument does not support IT-protocol."},
              progress.Since(mark));
    EXPECT_EQ(nullptr, Driver());
    EXPECT_EQ(0u, script->Count(kUI, UIId::QryInfo));
}

// An unsuitable display is treated like none. The update itself does not depend on it, so the
// gauge runs through all its values while no display request is sent.
TEST_F(UpdateTest, DisplayProtocolOfAnotherVersionIsNotUsed)
{
    InstrumentSetup setup = FourByFour();
    setup.hasDisplay = true;
    setup.displayVersion = 2;
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    EXPECT_TRUE(Described(script->Requests(), {kUI}).empty());
    EXPECT_EQ(kGauge, progress.Gauge());
}

TEST_F(UpdateTest, FinalCheckFailsOnTheBuildAlone)
{
    ASSERT_NO_FATAL_FAILURE(StartTransfer(FourByFour()));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    const std::size_t mark = progress.Mark();
    // The version matches the container's 98 and only the build differs, 7 instead of 6. A check
    // of the version alone would pass this as a success.
    ASSERT_NO_FATAL_FAILURE(ComeBack(0, Sim::OsVersion{98, 7}));
    ASSERT_TRUE(RunUntilState(State::Failed));
    EXPECT_EQ(Strings{"Message:ERROR: Update seems to have failed. Cendra has version 98, build 7"},
              progress.Since(mark));
    EXPECT_EQ(0, App().updatesDone);
}

TEST_F(UpdateTest, UnpluggingAfterSuccessAsksForTheInstrumentAndPluggingInQueriesAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartTransfer(FourByFour()));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    ASSERT_NO_FATAL_FAILURE(ComeBack(0, Sim::OsVersion{98, 6}));
    ASSERT_TRUE(RunUntil([&] { return App().updatesDone == 1; }));
    RunFor(std::chrono::milliseconds(200));
    // These four belong to the first connection. The count would be 8 if the engine treated the
    // return after the update as an ordinary connection.
    const std::size_t queries = script->Count(kCtrl, CtrlId::QryVersionSpec);
    EXPECT_EQ(4u, queries) << "no version queries follow a completed update";

    std::size_t mark = progress.Mark();
    device->Leave();
    ASSERT_TRUE(RunUntil([&] { return progress.Has("Enable:0"); }));
    const Strings unplugged = {"Info:", "Message:Please connect your Cendra to the USB port.",
                               "Enable:0"};
    EXPECT_EQ(unplugged, progress.Since(mark));

    mark = progress.Mark();
    ASSERT_EQ(0, device->Start());
    ASSERT_TRUE(RunUntil(
        [&]
        {
            // The log already holds an Enable:1 from the first connection, so only the calls after
            // the mark are searched.
            const Strings since = progress.Since(mark);
            return std::find(since.begin(), since.end(), "Enable:1") != since.end();
        }));
    EXPECT_EQ(queries + 4, script->Count(kCtrl, CtrlId::QryVersionSpec));
    EXPECT_EQ("Status:Your current OS is v0.98.", progress.calls.back());
}

// One unrequested frame and what it should lead to. The texts are the complete list of calls after
// the frame, so an empty list demands silence.
struct UnexpectedCase
{
    // Also the last part of the test's name, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    const char* name;
    State state;
    Bytes frame;
    Strings texts;
    State next;
};

// The test framework finds this by the type's namespace and prints the name in place of the raw
// bytes of the structure. It has to stay in the same namespace as the structure to be found.
void PrintTo(const UnexpectedCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnexpectedReplyTest : public UpdateTest, public ::testing::WithParamInterface<UnexpectedCase>
{
};

TEST_P(UnexpectedReplyTest, OnlyTheExpectedReplyMovesTheEngine)
{
    const UnexpectedCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(DriveTo(c.state));
    const std::size_t mark = progress.Mark();
    ASSERT_EQ(0, device->SendBulkIn(c.frame));
    // A fixed time and not a wait for a state, because in two of the cases nothing is supposed to
    // change.
    RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(c.texts, progress.Since(mark));
    EXPECT_EQ(c.next, engine->GetState());
}

// The number in the text is the state in which the reply arrived, 0 for idle and 9 for waiting for
// the image kind. A reply about the version of a single image is ignored in both states, while the
// other two replies put the engine into its failed state.
INSTANTIATE_TEST_SUITE_P(
    Engine, UnexpectedReplyTest,
    ::testing::Values(
        UnexpectedCase{"VersionWhileIdle",
                       State::Idle,
                       CProtocolScript::RpyVersion(4),
                       {"Message:Unexpected CRpyVersion message. State seems broken (0)."},
                       State::Failed},
        UnexpectedCase{"ProtocolsWhileAskingForTheImage",
                       State::WaitImageKind,
                       CProtocolScript::RpyProtocol({{2, 3}}),
                       {"Message:Unexpected CRpyProtocol message. State seems broken (9)."},
                       State::Failed},
        UnexpectedCase{"VersionOfAnImageWhileIdle",
                       State::Idle,
                       CProtocolScript::RpyVersionSpec(Sim::OsVersion{1, 2}),
                       {},
                       State::Idle},
        UnexpectedCase{"VersionOfAnImageWhileAskingForTheImage",
                       State::WaitImageKind,
                       CProtocolScript::RpyVersionSpec(Sim::OsVersion{1, 2}),
                       {},
                       State::WaitImageKind}),
    [](const ::testing::TestParamInfo<UnexpectedCase>& info) { return info.param.name; });

// A new update lets go of the last one's transfer driver at once, so that it hears nothing of the
// new update: here a driver that failed, which would report the read failures of the restart.
TEST_F(UpdateTest, NewUpdateDropsTheLastTransferDriver)
{
    InstrumentSetup setup = FourByFour();
    // The second block is refused, so the driver ends as failed and is still there when the
    // instrument leaves.
    setup.failDataBlock = 2;
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilIT(ITState::ITFailed));
    device->Leave();
    ASSERT_TRUE(RunUntilState(State::Failed));
    // The instrument returns in its OS, so the new update begins with a restart. It also stays
    // connected when told to reboot, which holds the engine in RebootToUpdate long enough to hand
    // it an error there.
    script->Change(
        [](InstrumentSetup& s)
        {
            s.image = 0;
            s.leaveOnReboot = false;
        });
    ASSERT_EQ(0, device->Start());
    // Four queries from the first connection and four from this one. Waiting for idle alone could
    // end too early.
    ASSERT_TRUE(RunUntil([&] { return script->Count(kCtrl, CtrlId::QryVersionSpec) == 8; }));
    ASSERT_TRUE(RunUntilState(State::Idle));
    // The old driver outlives its failed transfer; otherwise the check for null after StartUpdate
    // would show nothing.
    ASSERT_NE(nullptr, Driver());

    const std::size_t mark = progress.Mark();
    ASSERT_TRUE(StartUpdate());
    EXPECT_EQ(nullptr, Driver());
    ASSERT_TRUE(RunUntilState(State::RebootToUpdate));
    // The error is handed to the port's listeners directly. The engine expects it during a restart
    // and stays quiet, so any text here would come from the old driver still listening.
    port->NotifyError({19, ENODEV});
    EXPECT_TRUE(progress.Since(mark).empty());
    EXPECT_EQ(State::RebootToUpdate, engine->GetState());
}

TEST_F(UpdateTest, TransferReportOutsideTheTransferIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::size_t mark = progress.Mark();
    // Called directly, as a driver would do it. Even a report of success is an error while idle,
    // and the engine fails instead of going on to restart the instrument.
    engine->ITProtocolFinished(true);
    EXPECT_EQ(Strings{"Message:Unexpected ITProtocolFinished. State seems broken (0)."},
              progress.Since(mark));
    EXPECT_EQ(State::Failed, engine->GetState());
}

// ---- the transfer driver

// The instrument is given a moment after its last erase: the GUI thread pauses for 50 ms between
// the gauge's 50 and the begin of the transfer, once per transfer.
TEST_F(UpdateTest, LastEraseIsFollowedByAPauseBeforeTheTransferBegins)
{
    // A snapshot taken at the moment of the pause. Its place in the sequence can then be checked
    // afterwards, against the complete log.
    struct Pause
    {
        std::chrono::milliseconds length;
        std::size_t calls;  // the sink's calls made before it
        std::size_t erases; // requested before it
        std::size_t begins;
    };
    std::vector<Pause> pauses;
    InstrumentSetup setup = FourByFour();
    setup.image = 4;
    ASSERT_NO_FATAL_FAILURE(Connect(setup));
    // The recorder takes the place of the real pause, so the test checks the length asked for
    // without spending it.
    engine->SetTransferPause(
        [&](std::chrono::milliseconds length)
        {
            pauses.push_back({length, progress.Mark(), script->Count(kIT, ITId::ReqErase),
                              script->Count(kIT, ITId::ReqXfrBegin)});
        });
    ASSERT_TRUE(StartUpdate());
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    ASSERT_EQ(1u, pauses.size());
    EXPECT_EQ(std::chrono::milliseconds(50), pauses[0].length);
    EXPECT_EQ(4u, pauses[0].erases);
    EXPECT_EQ(0u, pauses[0].begins);
    ASSERT_LT(pauses[0].calls, progress.calls.size());
    // The number of calls made before the pause is also the index of the first call after it. So
    // the entry one below is the last thing shown before the pause, and the entry at the index is
    // the first thing shown after.
    EXPECT_EQ("Progress:50", progress.calls[pauses[0].calls - 1]);
    EXPECT_EQ("Message:Sending update...", progress.calls[pauses[0].calls]);
}

TEST_F(UpdateTest, DisplayThatShowsTextGetsTheTextsAndEveryProgressValue)
{
    InstrumentSetup setup = FourByFour();
    setup.hasDisplay = true;
    // The first element decides alone. Its first value, 3, gets the texts sent here, while the 1
    // in DisplayWithoutTextGetsOnlyProgressValues does not.
    setup.elements = {{3, 2, 0}, {0, 1, 1}};
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    const Strings transfer = TransferRequests();
    // Each value goes to the display before the request it belongs to, so the display shows 7
    // while sector 1 is being erased. The session begins before the instrument is asked for its
    // flash layout and ends after the transfer has been closed.
    const Strings expected = {
        "ui.QryInfo", "ui.Begin", transfer[0],
        // The second value of the first element above 1 asks for the bar style.
        "ui.Text Erasing...", "ui.Progress style 1 0", transfer[1], "ui.Progress style 1 7",
        transfer[2], "ui.Progress style 1 15", transfer[3], "ui.Progress style 1 22", transfer[4],
        // No display value for the end of erasing.
        "ui.Text Receiving...", transfer[5], "ui.Progress style 1 30", transfer[6],
        "ui.Progress style 1 47", transfer[7], "ui.Progress style 1 65", transfer[8],
        "ui.Progress style 1 82", transfer[9], "ui.Progress style 1 100", transfer[10], "ui.End"};
    EXPECT_EQ(expected, Described(script->Requests(), {kIT, kUI}));
    EXPECT_EQ(kGauge, progress.Gauge());
    EXPECT_EQ(image, script->Received());
}

TEST_F(UpdateTest, DisplayWithoutTextGetsOnlyProgressValues)
{
    InstrumentSetup setup = FourByFour();
    setup.hasDisplay = true;
    // The 5 in the second element would ask for the bar style if it counted. Style 0 in the
    // requests shows that only the first element is looked at.
    setup.elements = {{1, 0, 0}, {2, 5, 5}};
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    const Strings expected = {"ui.QryInfo",
                              "ui.Begin",
                              "ui.Progress style 0 0",
                              "ui.Progress style 0 7",
                              "ui.Progress style 0 15",
                              "ui.Progress style 0 22",
                              "ui.Progress style 0 30",
                              "ui.Progress style 0 47",
                              "ui.Progress style 0 65",
                              "ui.Progress style 0 82",
                              "ui.Progress style 0 100",
                              "ui.End"};
    EXPECT_EQ(expected, Described(script->Requests(), {kUI}));
    EXPECT_EQ(kGauge, progress.Gauge());
}

// Where the gauge stays on a value for several steps, the display is given it once: 40 sectors
// and about 150 blocks for 30 and 70 steps of the gauge.
TEST_F(UpdateTest, DisplayIsGivenAValueOnlyWhenItChanges)
{
    InstrumentSetup setup;
    setup.hasDisplay = true;
    setup.elements = {{1, 0, 0}};
    setup.flash.sectors = 40;
    // Both sizes are rounded up, so the image fits into 40 sectors and takes at most 160 blocks.
    // Sending then moves the gauge by less than one step per block, which is what makes values
    // repeat.
    setup.flash.sectorSize = (Size() + 39) / 40;
    setup.caps.maxFrameSize = (Size() + 159) / 160 + 22;
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    ASSERT_EQ(image, script->Received());
    const std::vector<int> gauge = progress.Gauge();
    // 40 erase steps, the end of erasing, and over two steps for each of the 70 while sending.
    ASSERT_LT(40u + 1 + 140, gauge.size());
    Strings expected = {"ui.QryInfo", "ui.Begin"};
    // Rebuilds the display's values from the window's gauge by leaving out repeats. Erasing runs
    // through step * 30 / 40: steps 0 and 1 both give 0, step 2 gives 1, and step 39 gives 29.
    // Index 40 is the window's 50; the 30 after it differs from it and is therefore kept.
    for (std::size_t step = 0; step < gauge.size(); ++step)
    {
        // The first erase step shows 0 twice, and the end of erasing is the window's alone.
        if (step == 40 || (step > 0 && gauge[step] == gauge[step - 1]))
            continue;
        expected.push_back("ui.Progress style 0 " + std::to_string(gauge[step]));
    }
    expected.push_back("ui.End");
    // One info query, begin and end, 30 values while erasing and 71 while sending make 104. This
    // guards the loop above, which would otherwise accept a gauge that skips values.
    ASSERT_EQ(1u + 2 + 30 + 71, expected.size()) << "0 to 29 while erasing, 30 to 100 after";
    EXPECT_EQ(expected, Described(script->Requests(), {kUI}));
}

TEST_F(UpdateTest, DisplayThatRefusesItsInfoIsLeftAlone)
{
    InstrumentSetup setup = FourByFour();
    setup.hasDisplay = true;
    // A result other than 0 refuses the query. No session is begun, so there is none to end
    // either, and the transfer runs as it would without a display.
    setup.displayInfoResult = 4;
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    EXPECT_EQ(Strings{"ui.QryInfo"}, Described(script->Requests(), {kUI}));
    EXPECT_EQ(TransferRequests(), Described(script->Requests(), {kIT}));
    EXPECT_EQ(image, script->Received());
}

// A display that never answers one of the requests that wait for it: its driver gives up after its
// timeout and reports the request as failed, and the transfer goes on as after a refusal.
class SilentDisplayTest : public UpdateTest, public ::testing::WithParamInterface<std::uint32_t>
{
};

TEST_P(SilentDisplayTest, TransferGoesOnWhenTheDisplayNeverAnswers)
{
    InstrumentSetup setup = FourByFour();
    setup.hasDisplay = true;
    setup.silent = SilentOn(kUI, GetParam());
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntil([&] { return script->Count(kUI, GetParam()) == 1; }));
    // Time enough for a driver that does not wait to go on by itself; the engine's state below
    // shows that it has not.
    RunFor(std::chrono::milliseconds(300));
    Kelm::Protocol::UI::CUIProtocol* display = Driver()->GetDisplayDriver();
    ASSERT_NE(nullptr, display);
    // A running driver is one whose timeout is counting, so the call to Notify below stands for a
    // timeout that could really happen.
    ASSERT_TRUE(display->IsRunning());
    EXPECT_EQ(State::Transferring, engine->GetState());

    // Fires the timeout by hand, so the test need not wait for it. The request counts as failed
    // and the transfer continues from where it waited.
    display->Notify();
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    // The display's driver can still be asked here, because the transfer driver it belongs to is
    // kept until the next update starts.
    EXPECT_EQ(Kelm::Protocol::UI::CUIProtocol::UIFailed, display->GetState());
    EXPECT_EQ(TransferRequests(), Described(script->Requests(), {kIT}));
    EXPECT_EQ(image, script->Received());
    EXPECT_EQ(1u, script->Count(kUI, GetParam())) << "nothing is asked of the display again";
    EXPECT_TRUE(progress.Has("Message:Restarting..."));
}

// Exactly these requests hold up the transfer until they are answered, at its start and at its
// end. The name of each case is made from its request id.
INSTANTIATE_TEST_SUITE_P(Driver, SilentDisplayTest,
                         ::testing::Values(UIId::QryInfo, UIId::ReqBegin, UIId::ReqEnd),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info)
                         {
                             return std::string(info.param == UIId::QryInfo    ? "Info"
                                                : info.param == UIId::ReqBegin ? "Begin"
                                                                               : "End");
                         });

// Success is passed on in two steps: the transfer driver is done first, and the engine hears of it
// only when the display has confirmed the end of its session. Were the engine told at once, it
// would restart the instrument with that session still open.
TEST_F(UpdateTest, DisplaySessionEndsBeforeTheEngineHearsOfSuccess)
{
    InstrumentSetup setup = FourByFour();
    setup.hasDisplay = true;
    setup.silent = SilentOn(kUI, UIId::ReqEnd);
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntil([&] { return script->Count(kUI, UIId::ReqEnd) == 1; }));
    RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(ITState::ITDone, Driver()->GetState());
    EXPECT_EQ(State::Transferring, engine->GetState());
    EXPECT_FALSE(progress.Has("Message:Restarting..."));

    // The acknowledgement held back by the silent setup, with result 0. It is all that is needed
    // for the engine to go on.
    ASSERT_EQ(0, device->SendBulkIn(CProtocolScript::UIAck(UIId::AckEnd, 0)));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    EXPECT_TRUE(progress.Has("Message:Restarting..."));
}

struct LayoutCase
{
    const char* name;
    std::function<void(InstrumentSetup&)> change;
    bool shipped; // the container of the shipped size
    Strings texts;
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class LayoutTest : public UpdateTest, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(LayoutTest, LayoutThatCannotTakeTheContainerEndsTheTransferBeforeErasing)
{
    const LayoutCase& c = GetParam();
    // Set before Connect and StartUpdate, so that the check and the transfer see the same
    // container.
    if (c.shipped)
        image = Container(98, 6, false);
    InstrumentSetup setup;
    setup.image = 4;
    c.change(setup);
    ASSERT_NO_FATAL_FAILURE(Connect(setup));
    const std::size_t mark = progress.Mark();
    ASSERT_TRUE(StartUpdate());
    // The driver has failed but the engine has not. It stays in its transferring state and counts
    // as busy, as it does after every failure within the transfer.
    ASSERT_TRUE(RunUntilIT(ITState::ITFailed));
    RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(c.texts, progress.Since(mark));
    // The important part: the old contents of the flash are untouched when the layout is refused.
    EXPECT_EQ(0u, script->Count(kIT, ITId::ReqErase));
    EXPECT_EQ(State::Transferring, engine->GetState());
    EXPECT_TRUE(engine->IsBusy());
}

// In the first case 50 sectors of 65536 bytes are 3276800 bytes, the 3200 KB of the text, and the
// shipped container has 3970046 bytes. The other cases describe memory that holds nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Driver, LayoutTest,
    ::testing::Values(LayoutCase{"TooBig",
                                 [](InstrumentSetup& s)
                                 {
                                     s.flash.sectors = 50;
                                     s.flash.sectorSize = 65536;
                                 },
                                 true,
                                 {"Status:Error: File is too big! Memory is only 3200 KB."}},
                      LayoutCase{"NoFlash",
                                 [](InstrumentSetup& s) { s.noFlash = true; },
                                 false,
                                 {"Message:ERROR: The Cendra reported no flash memory."}},
                      // Not a file too big for 0 KB: no memory at all.
                      LayoutCase{"NoSectors",
                                 [](InstrumentSetup& s) { s.flash.sectors = 0; },
                                 false,
                                 {"Message:ERROR: The Cendra reported no flash memory."}},
                      LayoutCase{
                          "SectorsOfNoBytes",
                          [](InstrumentSetup& s) { s.flash.sectorSize = 0; },
                          false,
                          {"Status:Error: The instrument reports flash sectors of 0 bytes."}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// Frames too small for one of the update's requests are reported as soon as the instrument's
// frame size is known, when it connects: nothing is asked of it, nothing is waited for, and
// unplugged it is asked for again. The smallest frames that work carry CReqXfrBegin, 30 bytes,
// and data blocks of 8 bytes.
class FrameSizeTest : public UpdateTest, public ::testing::WithParamInterface<std::uint32_t>
{
};

TEST_P(FrameSizeTest, FramesTooSmallForTheUpdateAreReportedAtTheConnection)
{
    const std::uint32_t frame = GetParam();
    InstrumentSetup setup;
    setup.image = 4;
    setup.caps.maxFrameSize = frame;
    // From 30 bytes on the whole transfer must work. At exactly 30 the block size is 30 - 22 = 8,
    // the smallest one used.
    if (frame >= 30)
    {
        ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
        ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
        EXPECT_EQ(frame - 22, Driver()->GetBlockSize());
        EXPECT_EQ(image, script->Received());
        return;
    }
    const std::string error = "Status:Error: Frames of only " + std::to_string(frame) +
                              " bytes leave no room for update data.";
    ASSERT_NO_FATAL_FAILURE(Plug(setup));
    // No version query is sent, so the error text is the only sign that the connection has been
    // dealt with.
    ASSERT_TRUE(RunUntil([&] { return progress.Has(error); }));
    RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ((Strings{"OSVersion:v0.98", error}), progress.calls);
    EXPECT_TRUE(script->Requests().empty());
    EXPECT_EQ(State::Idle, engine->GetState());
    EXPECT_FALSE(engine->IsRunning()) << "nothing is waited for";

    // Refused for the same reason, and the reason is told again: that is the second copy of the
    // error in the list below.
    EXPECT_FALSE(StartUpdate());
    RunFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(script->Requests().empty());
    device->Leave();
    ASSERT_TRUE(RunUntil([&] { return progress.Has("Enable:0"); }));
    const Strings expected = {"OSVersion:v0.98",
                              error,
                              error,
                              "Info:",
                              "Message:Please connect your Cendra to the USB port.",
                              "Enable:0"};
    EXPECT_EQ(expected, progress.calls);
}

// 0 and 1 would go below zero if the 22 bytes around a block were simply subtracted, 22 leaves no
// data, and 23 and 29 leave some data but no room for the begin request. 30 is the first size that
// works.
INSTANTIATE_TEST_SUITE_P(Driver, FrameSizeTest, ::testing::Values(0u, 1u, 22u, 23u, 29u, 30u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info)
                         { return "Frames" + std::to_string(info.param); });

// The setup starts as the four-by-four one and is changed at a single step, so each case shares
// its calls and requests with a good transfer up to that step.
struct StepFailureCase
{
    const char* name;
    std::function<void(InstrumentSetup&)> change;
    Strings calls;        // from "Freeing space for update..." on
    std::size_t requests; // image transfer requests sent
};

void PrintTo(const StepFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class StepFailureTest : public UpdateTest, public ::testing::WithParamInterface<StepFailureCase>
{
};

TEST_P(StepFailureTest, FailedStepStopsTheTransferAndLeavesTheEngineBusy)
{
    const StepFailureCase& c = GetParam();
    InstrumentSetup setup = FourByFour();
    c.change(setup);
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilIT(ITState::ITFailed));
    RunFor(std::chrono::milliseconds(200));
    const auto& calls = progress.calls;
    // If the message never came, the list from here is empty and the comparison fails, so no
    // separate check is needed.
    const auto from = std::find(calls.begin(), calls.end(), "Message:Freeing space for update...");
    EXPECT_EQ(c.calls, Strings(from, calls.end()));
    const Strings all = TransferRequests();
    // Only the first requests of a good transfer may have been sent, the refused one being the
    // last. Anything sent after the failure makes the two lists differ.
    EXPECT_EQ(Strings(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.requests)),
              Described(script->Requests(), {kIT}));
    EXPECT_EQ(State::Transferring, engine->GetState());
    EXPECT_TRUE(engine->IsBusy());
    // A failed transfer must not restart the instrument into an OS that is missing or incomplete.
    EXPECT_EQ(0u, script->Count(kCtrl, CtrlId::ReqReboot));
}

// The counts follow from the list of a good transfer: the info query and the erases of sectors 0
// to 2 make 4, the begin request is number 6, the second block number 8 and the end number 11. The
// gauge value of a step is shown before its request, so Progress:15 precedes the failed erase of
// sector 2.
INSTANTIATE_TEST_SUITE_P(
    Driver, StepFailureTest,
    ::testing::Values(
        StepFailureCase{"EraseOfSectorTwo",
                        [](InstrumentSetup& s) { s.eraseResults[2] = 1; },
                        {"Message:Freeing space for update...", "Progress:0", "Progress:7",
                         "Progress:15", "Status:Erase sector 2 failed"},
                        4},
        StepFailureCase{"Begin",
                        [](InstrumentSetup& s) { s.beginResult = 3; },
                        {"Message:Freeing space for update...", "Progress:0", "Progress:7",
                         "Progress:15", "Progress:22", "Progress:50", "Message:Sending update...",
                         "Message:ERROR: Unable to initiate data transfer."},
                        6},
        StepFailureCase{"SecondBlock",
                        [](InstrumentSetup& s) { s.failDataBlock = 2; },
                        {"Message:Freeing space for update...", "Progress:0", "Progress:7",
                         "Progress:15", "Progress:22", "Progress:50", "Message:Sending update...",
                         "Progress:30", "Progress:47",
                         "Message:ERROR: The Cendra refused update data (result 7)."},
                        8},
        StepFailureCase{"End",
                        [](InstrumentSetup& s) { s.endResult = 5; },
                        {"Message:Freeing space for update...", "Progress:0", "Progress:7",
                         "Progress:15", "Progress:22", "Progress:50", "Message:Sending update...",
                         "Progress:30", "Progress:47", "Progress:65", "Progress:82", "Progress:100",
                         "Message:ERROR: The Cendra refused the end of the update "
                         "(result 5)."},
                        11}),
    [](const ::testing::TestParamInfo<StepFailureCase>& info) { return info.param.name; });

// The instrument goes silent at one particular block. The counter is held by a shared pointer
// because a function object may be copied: all copies then count together. It grows only for data
// requests, since the comparison before it must hold first.
TEST_F(UpdateTest, DriverTimeoutEndsTheTransfer)
{
    InstrumentSetup setup = FourByFour();
    // The second block is never acknowledged.
    setup.silent = [blocks = std::make_shared<int>(0)](const Request& r)
    { return r.Is(kIT, ITId::ReqXfrData) && ++*blocks == 2; };
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntil([&] { return script->Count(kIT, ITId::ReqXfrData) == 2; }));
    RunFor(std::chrono::milliseconds(200));
    ASSERT_EQ(ITState::WaitXfrData, Driver()->GetState());
    EXPECT_TRUE(Driver()->IsRunning());
    const std::size_t mark = progress.Mark();
    // Stands in for the timer running out. The driver reports it and fails, and the engine again
    // stays in its transferring state.
    Driver()->Notify();
    EXPECT_EQ(Strings{"Message:ERROR: Timeout: No reply from synth"}, progress.Since(mark));
    EXPECT_EQ(ITState::ITFailed, Driver()->GetState());
    EXPECT_EQ(State::Transferring, engine->GetState());
}

TEST_F(UpdateTest, LateAndWrongRepliesToTheDriverAreReported)
{
    InstrumentSetup setup = FourByFour();
    // Body offset 4 is the sector, so the erase of sector 1 stays unanswered and the driver is
    // held waiting for that acknowledgement.
    setup.silent = [](const Request& r) { return r.Is(kIT, ITId::ReqErase) && r.Body(4, 4) == 1; };
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntil([&] { return script->Count(kIT, ITId::ReqErase) == 2; }));
    const std::size_t mark = progress.Mark();
    // The right protocol and version, but an acknowledgement of the wrong kind. It ends the
    // transfer, reported with state 11, the one waiting for the erase.
    ASSERT_EQ(0, device->SendBulkIn(CProtocolScript::ITAck(3, ITId::AckXfrData, 0)));
    ASSERT_TRUE(RunUntilIT(ITState::ITFailed));
    // The reply that was really awaited, now too late. It is reported with state 2, the failed
    // one, and does not revive the transfer: the count below shows that no third erase follows.
    ASSERT_EQ(0, device->SendBulkIn(CProtocolScript::ITAck(3, ITId::AckErase, 0)));
    RunFor(std::chrono::milliseconds(300));
    const Strings expected = {"Message:Unexpected CAckXfrData message. State seems broken (11).",
                              "Message:Unexpected CAckErase message. State seems broken (2)."};
    EXPECT_EQ(expected, progress.Since(mark));
    EXPECT_EQ(2u, script->Count(kIT, ITId::ReqErase));
}

TEST_F(UpdateTest, ResetAcknowledgementOnlyStopsTheTimeout)
{
    InstrumentSetup setup;
    setup.silent = SilentOn(kIT, ITId::QryInfo);
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntil([&] { return script->Count(kIT, ITId::QryInfo) == 1; }));
    RunFor(std::chrono::milliseconds(200));
    ASSERT_TRUE(Driver()->IsRunning());
    const std::size_t mark = progress.Mark();
    // Nothing asked for this acknowledgement. It is neither reported nor taken as the awaited
    // info, so the driver stays where it was, but from here on without a timeout to end the wait.
    ASSERT_EQ(0, device->SendBulkIn(CProtocolScript::ITAck(3, ITId::AckReset, 0)));
    ASSERT_TRUE(RunUntil([&] { return !Driver()->IsRunning(); }));
    RunFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(progress.Since(mark).empty());
    EXPECT_EQ(ITState::WaitInfo, Driver()->GetState());
}

TEST_F(UpdateTest, ReadFailuresDuringTheRestartAfterSuccessAreIgnored)
{
    InstrumentSetup setup = FourByFour();
    // The instrument ignores the reboot and stays connected. The engine is thereby held in
    // RestartToOS, where the errors can be handed to it one by one.
    setup.leaveOnReboot = false;
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilState(State::RestartToOS));
    ASSERT_EQ(ITState::ITDone, Driver()->GetState());
    const std::size_t mark = progress.Mark();
    // Both the finished driver and the engine hear this one. During the restart it is what a
    // departing instrument causes, so neither reports it.
    port->NotifyError({19, ENODEV});
    EXPECT_TRUE(progress.Since(mark).empty());
    // The finished driver stays quiet about any error; the engine reports what it does not expect.
    port->NotifyError({20, EIO});
    // Taken from the port and not written out, as the system's text for an error can differ from
    // one machine to another.
    const std::string text = port->GetErrorText({20, EIO}).utf8_string();
    EXPECT_EQ(Strings{"Message:CtrlProtocol::OnError 20 (" + text + ")"}, progress.Since(mark));
    EXPECT_EQ(State::Failed, engine->GetState());
}

TEST_F(UpdateTest, FramesAsLargeAsTheLinkCarriesAreFilledExactly)
{
    image = Container(98, 6, false);
    // The counts below rest on this size, so a container of another size stops the test here with
    // a clear reason.
    ASSERT_EQ(3970046u, image.size());
    InstrumentSetup setup;
    setup.caps.maxFrameSize = 49152;
    setup.flash.sectors = 64;
    setup.flash.sectorSize = 65536;
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
    // 49152 - 22 = 49130 bytes to a block. 80 full blocks carry 3930400 bytes and the 81st the
    // remaining 39646. In sectors of 65536 bytes the image needs 61 of the 64, and only those are
    // erased.
    EXPECT_EQ(49130u, Driver()->GetBlockSize());
    std::size_t blocks = 0;
    for (const Request& r : script->Requests())
    {
        if (!r.Is(kIT, ITId::ReqXfrData))
            continue;
        ++blocks;
        // The last block is exempt, as it holds only the remainder.
        if (blocks < 81)
        {
            EXPECT_EQ(49152u, r.frame.size());
        }
    }
    EXPECT_EQ(81u, blocks);
    EXPECT_EQ(61u, script->Count(kIT, ITId::ReqErase));
    EXPECT_EQ(image, script->Received());
}

TEST_F(UpdateTest, BlockSizeFillsTheLargestFrame)
{
    StartPort();
    struct : IITFinish
    {
        void ITProtocolFinished(bool) override {}
    } finish;
    // The block is the frame less 22 bytes, but never more than 65536. 65557 lies one byte below
    // that limit and 65558 reaches it; 100000 shows that a larger frame gains nothing.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {22, 0},        {23, 1},        {1024, 1002},   {49152, 49130},
        {65557, 65535}, {65558, 65536}, {100000, 65536}};
    for (const auto& [frame, block] : cases)
    {
        SCOPED_TRACE(frame);
        // Declared before the driver, which is given a pointer into it, so it is destroyed after
        // the driver.
        std::vector<std::uint8_t> buffer(frame);
        CITProtocol driver(port.get(), &finish, &progress, buffer.data(), frame, false, 3);
        EXPECT_EQ(block, driver.GetBlockSize());
    }
}

// The driver keeps to its own limit, whoever built it: a buffer too small for one of the requests
// ends the transfer before anything is sent.
TEST_F(UpdateTest, DriverRefusesToStartWithFramesTooSmallForTheTransfer)
{
    StartPort();
    struct : IITFinish
    {
        void ITProtocolFinished(bool) override {}
    } finish;
    // 0 is below the 22 bytes around a block, so an unchecked unsigned subtraction would give a
    // huge block size. 22 leaves a block of 0 bytes. 29 leaves 7 bytes of data but is one byte
    // short for the begin request.
    for (const std::uint32_t frame : {0u, 22u, 29u})
    {
        SCOPED_TRACE(frame);
        std::vector<std::uint8_t> buffer(frame);
        CITProtocol driver(port.get(), &finish, &progress, buffer.data(), frame, false, 3);
        const std::size_t mark = progress.Mark();
        driver.StartTransfer(image.data(), static_cast<std::uint32_t>(image.size()));
        EXPECT_EQ(Strings{"Status:Error: Frames of only " + std::to_string(frame) +
                          " bytes leave no room for update data."},
                  progress.Since(mark));
        EXPECT_EQ(ITState::ITFailed, driver.GetState());
        // A driver that has refused must not leave a timeout running, which would report a second
        // error later on.
        EXPECT_FALSE(driver.IsRunning());
    }
}

} // namespace
} // namespace EngineTest
