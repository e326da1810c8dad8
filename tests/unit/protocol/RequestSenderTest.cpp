// The request sender of the protocol drivers: the order of its steps (written, state entered,
// sent, timed), its forms with and without a timeout, and the trace of every change of state.
// Also the record that lets a failed driver report a repeated port error once.

#include "protocol/RequestSender.h"

#include "protocol/PortBase.h"
#include "protocol/ctrl/CtrlMessages.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MessageIO.h"
#include "tests/support/TraceCapture.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace TestSupport;

namespace
{

using Bytes = std::vector<std::uint8_t>;

constexpr char kMask[] = "cendra-test";

// A driver as the program's drivers are built: its own protocol and timeout, a state of named
// values, a send buffer, and a sender that knows them. It records the state it is in whenever the
// port reports an error and whenever it enters a state.
class CTestDriver : public Tarn::CProtocolBase, public Tarn::CTimeoutHandler
{
public:
    enum State
    {
        Idle = 1,
        Waiting = 4,
        Failed = 9,
    };

    explicit CTestDriver(CLoopbackPort& port)
        : CProtocolBase(&port, 1),
          requests(*this, *this, state, kMask, "test", [this](State next) { Entered(next); }),
          m_port(port)
    {
        requests.SetBuffer(buffer, sizeof buffer);
        m_port.RegisterProtocol(this);
    }
    ~CTestDriver() override { m_port.UnregisterProtocol(this); }

    void Receive(Tarn::CBitStreamI&, const Tarn::MsgHeader&) override {}
    std::uint32_t GetProtocolId() const override { return 3; }
    void OnError(const Tarn::PortError&) override { statesAtError.push_back(state); }
    void OnTimeout() override {}
    void Entered(State next) { entered.emplace_back(next, state); }

    State state = Idle;
    std::vector<State> statesAtError;
    // Each state entered, as the hook saw it, with the state the driver was in by then.
    std::vector<std::pair<State, State>> entered;
    std::uint8_t buffer[64] = {};
    Tarn::CRequestSender<State> requests;

private:
    CLoopbackPort& m_port;
};

class RequestSenderTest : public testing::Test
{
protected:
    // The frame that msg makes, written apart from the driver.
    static Bytes Frame(Tarn::CMsgBase& msg) { return WriteFrame(msg); }

    CLoopbackPort port;
    CTestDriver driver{port};
};

// Both forms write the request into the send buffer, enter the state and send the frame; only the
// one for a request that expects an answer starts the timeout.
TEST_F(RequestSenderTest, EachFormEntersTheStateAndSendsOnlyAskStartsTheTimeout)
{
    using Requests = Tarn::CRequestSender<CTestDriver::State>;
    struct Case
    {
        const char* name;
        std::function<void(Requests&, Tarn::CMsgBase&)> form;
        bool timed;
    };
    const Case cases[] = {
        {"Ask", [](Requests& r, Tarn::CMsgBase& msg) { r.Ask(msg, CTestDriver::Waiting); }, true},
        {"Send", [](Requests& r, Tarn::CMsgBase& msg) { r.Send(msg, CTestDriver::Waiting); },
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        driver.state = CTestDriver::Idle;
        driver.StopTimeout();
        Tarn::Protocol::Ctrl::CQryVersionSpec msg(&driver);
        msg.image = 5;
        c.form(driver.requests, msg);
        EXPECT_EQ(driver.state, CTestDriver::Waiting);
        ASSERT_EQ(port.SentCount(), 1u);
        EXPECT_EQ(port.TakeSent(), Frame(msg));
        EXPECT_EQ(driver.IsRunning(), c.timed);
        if (c.timed)
        {
            EXPECT_TRUE(driver.IsOneShot());
            EXPECT_EQ(driver.GetInterval(), 60000);
        }
    }
}

// A send that fails at once is reported within the send: the report must find the new state,
// whichever form sent it.
TEST_F(RequestSenderTest, AFailedSendIsReportedInTheNewState)
{
    port.FailSends(true);
    Tarn::Protocol::Ctrl::CQryVersion msg(&driver);
    driver.requests.Ask(msg, CTestDriver::Waiting);
    driver.requests.Send(msg, CTestDriver::Failed);
    const std::vector<CTestDriver::State> expected = {CTestDriver::Waiting, CTestDriver::Failed};
    EXPECT_EQ(driver.statesAtError, expected);
    // The timeout of the request that expects an answer runs all the same.
    EXPECT_TRUE(driver.IsRunning());
}

TEST_F(RequestSenderTest, SendInTheStateItIsInEntersNoneAndTracesNothing)
{
    CTraceCapture capture({kMask});
    Tarn::Protocol::Ctrl::CQryVersion msg(&driver);
    driver.requests.Send(msg);
    EXPECT_EQ(driver.state, CTestDriver::Idle);
    EXPECT_TRUE(driver.entered.empty());
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_EQ(port.SentCount(), 1u);
    EXPECT_FALSE(driver.IsRunning());
}

// The transfer writes its data frames ahead into a buffer of its own: the frame goes out as it was
// written, and the send buffer is not touched.
TEST_F(RequestSenderTest, AFrameWrittenAheadGoesOutAsWritten)
{
    Tarn::Protocol::Ctrl::CQryVersionSpec msg(&driver);
    msg.image = 1;
    std::uint8_t own[64] = {};
    Tarn::CBitStreamO written(own, sizeof own * 8);
    msg.Write(written);
    const Bytes frame(own, own + written.GetPos() / 8);
    driver.requests.Ask(written, CTestDriver::Waiting);
    ASSERT_EQ(port.SentCount(), 1u);
    EXPECT_EQ(port.TakeSent(), frame);
    EXPECT_EQ(Bytes(std::begin(driver.buffer), std::end(driver.buffer)), Bytes(64, 0));
    EXPECT_EQ(driver.state, CTestDriver::Waiting);
    EXPECT_TRUE(driver.IsRunning());
}

TEST_F(RequestSenderTest, EveryChangeOfStateIsTracedAndFollowsTheChange)
{
    CTraceCapture capture({kMask});
    Tarn::Protocol::Ctrl::CQryVersion msg(&driver);
    driver.requests.Ask(msg, CTestDriver::Waiting);
    driver.requests.Enter(CTestDriver::Failed);
    driver.requests.Enter(CTestDriver::Failed);
    const std::vector<std::string> lines = {"(cendra-test) test: state 1 -> 4",
                                            "(cendra-test) test: state 4 -> 9",
                                            "(cendra-test) test: state 9 -> 9"};
    EXPECT_EQ(capture.lines, lines);
    // The hook runs once the state has changed.
    const std::vector<std::pair<CTestDriver::State, CTestDriver::State>> entered = {
        {CTestDriver::Waiting, CTestDriver::Waiting},
        {CTestDriver::Failed, CTestDriver::Failed},
        {CTestDriver::Failed, CTestDriver::Failed}};
    EXPECT_EQ(driver.entered, entered);
}

TEST(ReportedError, AFailedDriverReportsARepeatedErrorOnce)
{
    struct Case
    {
        Tarn::PortError error;
        bool failed;
        bool reported;
    };
    // In order, on one record.
    const Case cases[] = {
        {{2, 0}, false, true}, // first
        {{2, 0}, false, true}, // not failed yet: every error counts
        {{2, 0}, true, false}, // failed: the same again
        {{2, 7}, true, true},  // another detail
        {{2, 7}, true, false}, // and that again
        {{3, 7}, true, true},  // another code
        {{2, 7}, true, true},  // the one before last is not the last
        {{2, 7}, false, true}, // a driver that has left its failure reports it again
    };
    Tarn::CReportedError record;
    int row = 0;
    for (const Case& each : cases)
    {
        SCOPED_TRACE(row++);
        EXPECT_EQ(record.ReportOnce(each.error, each.failed), each.reported);
    }
}

} // namespace
