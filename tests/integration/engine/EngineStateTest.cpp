// The engine's states, each reached through the real port with the written instrument, and what
// each event does there: connection, disconnection, timeout and port errors.

#include "protocol/ui/UIProtocol.h"
#include "tests/integration/engine/EngineFixture.h"

#include <cerrno>

namespace EngineTest
{
namespace
{

enum class Event
{
    Connect,    // the port tells of an opened device
    Unplug,     // the instrument goes away
    ComeBack,   // the instrument comes back from its restart
    PortClosed, // the port tells of a closed device, the instrument already gone
    Timeout,
};

const char* EventName(Event event)
{
    switch (event)
    {
    case Event::Connect:
        return "Connect";
    case Event::Unplug:
        return "Unplug";
    case Event::ComeBack:
        return "ComeBack";
    case Event::PortClosed:
        return "PortClosed";
    case Event::Timeout:
        return "Timeout";
    }
    return "";
}

struct TransitionCase
{
    State from;
    Event event;
    std::vector<std::string> calls; // the sink's calls that the event causes
    State to;
};

void PrintTo(const TransitionCase& c, std::ostream* os)
{
    *os << StateName(c.from) << " " << EventName(c.event);
}

class TransitionTest : public EngineFixture, public ::testing::WithParamInterface<TransitionCase>
{
};

TEST_P(TransitionTest, EventLeadsToNextStateWithItsTexts)
{
    const TransitionCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(DriveTo(c.from));
    const std::size_t mark = progress.Mark();
    switch (c.event)
    {
    case Event::Connect:
        port->NotifyConnect();
        break;
    case Event::Unplug:
        device->Leave();
        ASSERT_TRUE(RunUntil([&] { return progress.Mark() > mark; }));
        // Whatever else the instrument's going away brings.
        RunFor(std::chrono::milliseconds(300));
        break;
    case Event::ComeBack:
        // Held at its first question, so that the state it leads to stays visible.
        script->Change([](InstrumentSetup& s) { s.silent = SilentOn(kCtrl, CtrlId::QryVersion); });
        ComeBack(c.from == State::WaitUpdateReconnect ? 4 : 0, Sim::OsVersion{98, 6});
        ASSERT_TRUE(RunUntil([&] { return engine->GetState() != c.from; }));
        break;
    case Event::PortClosed:
        port->NotifyDisconnect();
        break;
    case Event::Timeout:
        EXPECT_TRUE(engine->IsRunning()) << "every answer is guarded by the timeout";
        engine->Notify();
        break;
    }
    EXPECT_EQ(c.calls, progress.Since(mark));
    EXPECT_EQ(c.to, engine->GetState());
}

const std::string kLostContact = "Message:ERROR: Lost contact with instrument";
const std::string kTimedOut = "Message:ERROR: Timeout: No reply from synth";

std::vector<TransitionCase> Transitions()
{
    std::vector<TransitionCase> cases = {
        {State::Idle, Event::Connect, {}, State::WaitOSVersion},
        {State::Idle,
         Event::Unplug,
         {"Info:", "Message:Please connect your Cendra to the USB port.", "Enable:0"},
         State::Idle},
        // A connection in Failed comes from an instrument that has gone already.
        {State::Failed, Event::Connect, {}, State::WaitOSVersion},
        {State::Failed, Event::Unplug, {"Info:"}, State::Idle},
        {State::RebootToUpdate, Event::Connect, {}, State::Failed},
        {State::RebootToUpdate,
         Event::Unplug,
         {"Info:", "Message:Rebooting to update mode..."},
         State::WaitUpdateReconnect},
        {State::WaitUpdateReconnect, Event::ComeBack, {}, State::WaitImageKind},
        {State::WaitUpdateReconnect, Event::PortClosed, {"Info:", kLostContact}, State::Failed},
        {State::Transferring, Event::Connect, {}, State::Failed},
        {State::Transferring, Event::Unplug, {"Info:", kLostContact}, State::Failed},
        {State::RestartToOS, Event::Connect, {}, State::Failed},
        {State::RestartToOS,
         Event::Unplug,
         {"Info:", "Message:Waiting for reboot to complete..."},
         State::WaitOSReconnect},
        {State::WaitOSReconnect,
         Event::ComeBack,
         {"Message:Update completed successfully."},
         State::Idle},
        {State::WaitOSReconnect, Event::PortClosed, {"Info:", kLostContact}, State::Failed},
    };
    for (State waiting : {State::WaitOSVersion, State::WaitBootVersion, State::WaitUpdateVersion,
                          State::WaitTPVersion, State::WaitImageKind, State::WaitProtocols})
    {
        cases.push_back({waiting, Event::Connect, {}, State::Failed});
        cases.push_back({waiting, Event::Unplug, {"Info:", kLostContact}, State::Failed});
        cases.push_back({waiting, Event::Timeout, {kTimedOut}, State::Failed});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Engine, TransitionTest, ::testing::ValuesIn(Transitions()),
                         [](const ::testing::TestParamInfo<TransitionCase>& info) {
                             return std::string(StateName(info.param.from)) + "_" +
                                    EventName(info.param.event);
                         });

// Port errors: a failed bulk-pipe read (19) and a failed interrupt-pipe read (21) are what an
// instrument leaves behind when it goes away or restarts; the engine ignores them while idle,
// failed or waiting for a restart, and reports them everywhere else.
class PortErrorTest : public EngineFixture, public ::testing::WithParamInterface<State>
{
protected:
    std::string Reported(const char* protocol, std::uint32_t code, std::uint32_t detail = ENODEV)
    {
        const Tarn::PortError error{code, detail};
        return wxString::Format("Message:%s::OnError %u (%s)", protocol, code,
                                port->GetErrorText(error))
            .utf8_string();
    }
};

TEST_P(PortErrorTest, ReadFailuresAreIgnoredWhereTheInstrumentMayBeGone)
{
    ASSERT_NO_FATAL_FAILURE(DriveTo(GetParam()));
    const std::size_t mark = progress.Mark();
    port->NotifyError({19, ENODEV});
    port->NotifyError({21, ENODEV});
    EXPECT_TRUE(progress.Since(mark).empty());
    EXPECT_EQ(GetParam(), engine->GetState());

    port->NotifyError({2, ENODEV});
    const std::vector<std::string> expected = {Reported("CtrlProtocol", 2)};
    EXPECT_EQ(expected, progress.Since(mark));
    EXPECT_EQ(State::Failed, engine->GetState());
}

INSTANTIATE_TEST_SUITE_P(Engine, PortErrorTest,
                         ::testing::Values(State::Idle, State::Failed, State::RebootToUpdate,
                                           State::RestartToOS),
                         [](const ::testing::TestParamInfo<State>& info)
                         { return std::string(StateName(info.param)); });

class ReportedPortErrorTest : public PortErrorTest
{
};

TEST_P(ReportedPortErrorTest, ReadFailuresEndTheWork)
{
    ASSERT_NO_FATAL_FAILURE(DriveTo(GetParam()));
    // Both codes, in turn over the states.
    const std::uint32_t code = GetParam() % 2 == 0 ? 19 : 21;
    const std::size_t mark = progress.Mark();
    port->NotifyError({code, ENODEV});
    std::vector<std::string> expected;
    // The port tells its protocols in the order of their numbers: the transfer driver first.
    if (GetParam() == State::Transferring)
        expected.push_back(Reported("CITProtocol", code));
    expected.push_back(Reported("CtrlProtocol", code));
    EXPECT_EQ(expected, progress.Since(mark));
    EXPECT_EQ(State::Failed, engine->GetState());

    // A device that floods the pipe with broken frames: each failure is shown once, not once
    // for every frame.
    for (const std::uint32_t code : {3u, 20u})
    {
        for (int i = 0; i < 5; ++i)
            port->NotifyError({code, 0});
        if (GetParam() == State::Transferring)
            expected.push_back(Reported("CITProtocol", code, 0));
        expected.push_back(Reported("CtrlProtocol", code, 0));
    }
    EXPECT_EQ(expected, progress.Since(mark));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ReportedPortErrorTest,
    ::testing::Values(State::WaitOSVersion, State::WaitBootVersion, State::WaitUpdateVersion,
                      State::WaitTPVersion, State::WaitImageKind, State::WaitUpdateReconnect,
                      State::WaitProtocols, State::Transferring, State::WaitOSReconnect),
    [](const ::testing::TestParamInfo<State>& info) { return std::string(StateName(info.param)); });

class EngineStateTest : public EngineFixture
{
};

// Each of the three drivers guards its request with a timeout; an instrument that goes away
// stops it without a word, so that it cannot fail the instrument that is plugged in next.
enum class Waiter
{
    Engine,
    TransferDriver,
    DisplayDriver,
};

class RequestTimeoutTest : public EngineFixture, public ::testing::WithParamInterface<Waiter>
{
};

TEST_P(RequestTimeoutTest, TimeoutStopsSilentlyWhenTheInstrumentGoes)
{
    Tarn::CTimeoutHandler* timeout = nullptr;
    switch (GetParam())
    {
    case Waiter::Engine:
        ASSERT_NO_FATAL_FAILURE(DriveTo(State::WaitImageKind));
        timeout = engine.get();
        break;
    case Waiter::TransferDriver:
        ASSERT_NO_FATAL_FAILURE(DriveTo(State::Transferring));
        timeout = engine->GetTransferDriver();
        break;
    case Waiter::DisplayDriver:
    {
        InstrumentSetup setup;
        setup.hasDisplay = true;
        setup.silent = SilentOn(kUI, UIId::ReqBegin);
        ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
        ASSERT_TRUE(RunUntil([&] { return script->Count(kUI, UIId::ReqBegin) == 1; }));
        RunFor(std::chrono::milliseconds(100));
        timeout = engine->GetTransferDriver()->GetDisplayDriver();
        break;
    }
    }
    ASSERT_NE(nullptr, timeout);
    ASSERT_TRUE(timeout->IsRunning());
    const std::size_t mark = progress.Mark();
    device->Leave();
    ASSERT_TRUE(RunUntilState(State::Failed));
    RunFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(timeout->IsRunning());
    EXPECT_FALSE(engine->IsRunning());
    const std::vector<std::string> expected = {"Info:", kLostContact};
    EXPECT_EQ(expected, progress.Since(mark));
}

INSTANTIATE_TEST_SUITE_P(Engine, RequestTimeoutTest,
                         ::testing::Values(Waiter::Engine, Waiter::TransferDriver,
                                           Waiter::DisplayDriver),
                         [](const ::testing::TestParamInfo<Waiter>& info)
                         {
                             switch (info.param)
                             {
                             case Waiter::Engine:
                                 return std::string("Engine");
                             case Waiter::TransferDriver:
                                 return std::string("TransferDriver");
                             case Waiter::DisplayDriver:
                                 return std::string("DisplayDriver");
                             }
                             return std::string();
                         });

TEST_F(EngineStateTest, RestartsAreWaitedForWithoutTimeout)
{
    ASSERT_NO_FATAL_FAILURE(DriveTo(State::RebootToUpdate));
    EXPECT_FALSE(engine->IsRunning());
}

// The wait for a restart has no limit, but after a minute the user is told, once, how to help an
// instrument that does not come back; one that comes back late still finishes the update.
class RestartHintTest : public EngineFixture, public ::testing::WithParamInterface<State>
{
};

TEST_P(RestartHintTest, SlowRestartIsPointedOutOnceAndStillWaitedFor)
{
    const State restart = GetParam();
    ASSERT_NO_FATAL_FAILURE(DriveTo(restart));
    Tarn::CTimeoutHandler& hint = engine->GetRestartHint();
    ASSERT_TRUE(hint.IsRunning());
    EXPECT_TRUE(hint.IsOneShot());
    EXPECT_EQ(CUpdateEngine::kRestartHintMs, hint.GetInterval());

    device->Leave();
    const State waiting =
        restart == State::RebootToUpdate ? State::WaitUpdateReconnect : State::WaitOSReconnect;
    ASSERT_TRUE(RunUntilState(waiting));
    const std::size_t mark = progress.Mark();
    hint.Notify();
    EXPECT_EQ(std::vector<std::string>{"Message:The Cendra has not come back yet. If it does not, "
                                       "unplug it and plug it in again."},
              progress.Since(mark));
    EXPECT_EQ(waiting, engine->GetState());

    // Held at its first question, so that the connection's effect stays visible.
    script->Change(
        [](InstrumentSetup& s)
        {
            s.leaveOnReboot = true;
            s.silent = SilentOn(kCtrl, CtrlId::QryVersion);
        });
    ASSERT_NO_FATAL_FAILURE(ComeBack(restart == State::RebootToUpdate ? 4 : 0, {98, 6}));
    ASSERT_TRUE(RunUntil([&] { return engine->GetState() != waiting; }));
    EXPECT_FALSE(hint.IsRunning());
    if (restart == State::RebootToUpdate)
    {
        // On through the transfer and the second restart.
        ASSERT_EQ(State::WaitImageKind, engine->GetState());
        ASSERT_EQ(0, device->SendBulkIn(CProtocolScript::RpyVersion(4)));
        ASSERT_TRUE(RunUntilState(State::WaitOSReconnect));
        EXPECT_TRUE(hint.IsRunning());
        ASSERT_NO_FATAL_FAILURE(ComeBack(0, {98, 6}));
    }
    ASSERT_TRUE(RunUntil([&] { return App().updatesDone == 1; }));
    EXPECT_EQ("Message:Update completed successfully.", progress.calls.back());
    EXPECT_FALSE(hint.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Engine, RestartHintTest,
                         ::testing::Values(State::RebootToUpdate, State::RestartToOS),
                         [](const ::testing::TestParamInfo<State>& info)
                         { return std::string(StateName(info.param)); });

// Every way out of the waits for a restart other than the instrument coming back stops the hint
// with them: it must not appear a minute later over whatever the window shows by then.
enum class WayOut
{
    Connect,      // the port tells of an opened device while the instrument should be away
    PortClosed,   // the port tells of a closed device, the instrument already gone
    PortError,    // one that is never ignored
    RequestFails, // the instrument refuses the restart request's write
};

struct HintEndCase
{
    State from;
    WayOut way;
};

class RestartHintEndTest : public EngineFixture, public ::testing::WithParamInterface<HintEndCase>
{
protected:
    // From the answer to trigger on, the instrument confirms every write as failed.
    void FailWritesAfter(std::uint32_t protocol, std::uint32_t id)
    {
        device->SetResponder(
            [protocol, id, answer = script->Responder()](TestSupport::CScriptedInstrument& i,
                                                         const Bytes& data)
            {
                answer(i, data);
                Request request;
                request.frame = data;
                if (data.size() >= 16 && request.At(4, 4) == protocol && request.At(12, 4) == id)
                    i.server.FailBulkOut(EIO);
            });
    }
};

TEST_P(RestartHintEndTest, HintStopsWithTheWait)
{
    const HintEndCase& c = GetParam();
    if (c.way == WayOut::RequestFails)
    {
        InstrumentSetup setup;
        setup.image = c.from == State::RebootToUpdate ? 0 : 4;
        ASSERT_NO_FATAL_FAILURE(Connect(setup));
        if (c.from == State::RebootToUpdate)
            FailWritesAfter(kCtrl, CtrlId::QryVersion);
        else
            FailWritesAfter(kIT, ITId::ReqXfrEnd);
        ASSERT_TRUE(StartUpdate());
        ASSERT_TRUE(RunUntilState(State::Failed));
        // The failed write was the restart request's: the last one sent.
        const std::string failed =
            wxString::Format("Message:CtrlProtocol::OnError 20 (%s)", port->GetErrorText({20, EIO}))
                .utf8_string();
        EXPECT_EQ(failed, progress.calls.back());
        EXPECT_EQ(c.from == State::RebootToUpdate ? 0u : 1u, script->Count(kIT, ITId::ReqXfrEnd));
    }
    else
    {
        ASSERT_NO_FATAL_FAILURE(DriveTo(c.from));
        ASSERT_TRUE(engine->GetRestartHint().IsRunning());
        switch (c.way)
        {
        case WayOut::Connect:
            port->NotifyConnect();
            break;
        case WayOut::PortClosed:
            port->NotifyDisconnect();
            break;
        case WayOut::PortError:
            port->NotifyError({Tarn::MessageCRCError, 0});
            break;
        case WayOut::RequestFails:
            break;
        }
    }
    RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(State::Failed, engine->GetState());
    EXPECT_FALSE(engine->GetRestartHint().IsRunning());
}

std::string HintEndName(const HintEndCase& c)
{
    const char* const ways[] = {"Connect", "PortClosed", "PortError", "RequestFails"};
    return std::string(StateName(c.from)) + "_" + ways[static_cast<int>(c.way)];
}

void PrintTo(const HintEndCase& c, std::ostream* os)
{
    *os << HintEndName(c);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, RestartHintEndTest,
    ::testing::Values(HintEndCase{State::RebootToUpdate, WayOut::RequestFails},
                      HintEndCase{State::RebootToUpdate, WayOut::Connect},
                      HintEndCase{State::RebootToUpdate, WayOut::PortError},
                      HintEndCase{State::WaitUpdateReconnect, WayOut::PortClosed},
                      HintEndCase{State::WaitUpdateReconnect, WayOut::PortError},
                      HintEndCase{State::RestartToOS, WayOut::RequestFails},
                      HintEndCase{State::RestartToOS, WayOut::Connect},
                      HintEndCase{State::RestartToOS, WayOut::PortError},
                      HintEndCase{State::WaitOSReconnect, WayOut::PortClosed},
                      HintEndCase{State::WaitOSReconnect, WayOut::PortError}),
    [](const ::testing::TestParamInfo<HintEndCase>& info) { return HintEndName(info.param); });

TEST_F(EngineStateTest, ClosingThePortNamesTheProduct)
{
    // The port's Close while its stream still holds the device, as during a driver installation.
    ASSERT_NO_FATAL_FAILURE(DriveTo(State::Idle));
    std::size_t mark = progress.Mark();
    port->Close();
    std::vector<std::string> expected = {"Info:", "Message:Cendra disconnected.", "Enable:0"};
    EXPECT_EQ(expected, progress.Since(mark));
    EXPECT_EQ(State::Idle, engine->GetState());
}

// A product name with a byte above 0x7F is read as Latin-1 in every text that names it, the same
// in every build: a debug build of the toolkit must not stop at it with an assertion.
TEST_F(EngineStateTest, ProductNameBeyondAsciiIsReadAsLatin1)
{
    InstrumentSetup setup;
    setup.caps.product = "Cendr\xE0";
    setup.noFlash = true;
    ASSERT_NO_FATAL_FAILURE(StartTransfer(setup));
    ASSERT_TRUE(RunUntilIT(ITState::ITFailed));
    const std::size_t mark = progress.Mark();
    port->Close();
    // "Cendrà" in the log's UTF-8.
    const std::string name = "Cendr\xC3\xA0";
    EXPECT_TRUE(progress.Has("Info:" + name +
                             " Update (HW 2):  Boot v1.00 b3,  Update v1.20 b2,  "
                             "OS v0.97 b5,  TP n/a"));
    EXPECT_TRUE(progress.Has("Message:ERROR: The " + name + " reported no flash memory."));
    EXPECT_EQ((std::vector<std::string>{"Info:", "Message:ERROR: Lost contact with " + name + "."}),
              progress.Since(mark));
}

TEST_F(EngineStateTest, ClosingThePortDuringWorkNamesTheProduct)
{
    ASSERT_NO_FATAL_FAILURE(DriveTo(State::WaitImageKind));
    const std::size_t mark = progress.Mark();
    port->Close();
    const std::vector<std::string> expected = {"Info:", "Message:ERROR: Lost contact with Cendra."};
    EXPECT_EQ(expected, progress.Since(mark));
    EXPECT_EQ(State::Failed, engine->GetState());
}

// However the engine came to fail, the instrument that is plugged in next is queried again: one
// that failed while connected goes away first (to Idle), one that was lost is plugged straight in.
class ReconnectAfterFailureTest : public EngineFixture, public ::testing::WithParamInterface<State>
{
};

TEST_P(ReconnectAfterFailureTest, InstrumentPluggedInAgainIsQueried)
{
    ASSERT_NO_FATAL_FAILURE(DriveTo(GetParam()));
    script->Change([](InstrumentSetup& s) { s.silent = nullptr; });
    if (GetParam() == State::Failed)
    {
        device->Leave();
        ASSERT_TRUE(RunUntilState(State::Idle));
    }
    else
    {
        device->Leave();
        ASSERT_TRUE(RunUntilState(State::Failed));
        ASSERT_TRUE(progress.Has(kLostContact));
    }
    const std::size_t queries = script->Count(kCtrl, CtrlId::QryVersionSpec);
    const std::size_t mark = progress.Mark();
    ASSERT_EQ(0, device->Start());
    ASSERT_TRUE(RunUntil(
        [&]
        {
            const std::vector<std::string> since = progress.Since(mark);
            return std::find(since.begin(), since.end(), "Enable:1") != since.end();
        }));
    EXPECT_EQ(queries + 4, script->Count(kCtrl, CtrlId::QryVersionSpec));
    EXPECT_EQ(State::Idle, engine->GetState());
    EXPECT_EQ("Status:Your current OS is v0.97, build 5.", progress.calls.back());
}

INSTANTIATE_TEST_SUITE_P(Engine, ReconnectAfterFailureTest,
                         ::testing::Values(State::Failed, State::WaitImageKind,
                                           State::Transferring),
                         [](const ::testing::TestParamInfo<State>& info)
                         { return std::string(StateName(info.param)); });

} // namespace
} // namespace EngineTest
