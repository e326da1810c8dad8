#include "protocol/ui/UIProtocol.h"

#include "protocol/TimeoutHandler.h"
#include "tests/support/EventLoop.h"
#include "tests/support/Frames.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MessageIO.h"
#include "tests/support/RecordingProtocols.h"
#include "tests/support/TraceCapture.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>

using Kelm::Protocol::UI::CUIProtocol;
using Kelm::Protocol::UI::IUIFinish;
using namespace Tarn::Protocol::UI;
using namespace TestSupport;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Counts the expiries, which shows whether Notify reached OnTimeout.
class CCountingTimeout : public Tarn::CTimeoutHandler
{
public:
    void OnTimeout() override { ++timeouts; }
    int timeouts = 0;
};

TEST(TimeoutHandler, OneShotThatStartsStopsAndNotifies)
{
    CCountingTimeout timeout;
    EXPECT_TRUE(timeout.StartTimeout(60000));
    EXPECT_TRUE(timeout.IsRunning());
    EXPECT_TRUE(timeout.IsOneShot());
    EXPECT_TRUE(timeout.StartTimeout(1000)); // restarts
    // The second start replaces the interval of the first without a stop in between.
    EXPECT_EQ(timeout.GetInterval(), 1000);
    timeout.StopTimeout();
    EXPECT_FALSE(timeout.IsRunning());
    // Stopping twice is allowed, and a direct Notify still reaches OnTimeout on a stopped handler.
    timeout.StopTimeout();
    timeout.Notify();
    EXPECT_EQ(timeout.timeouts, 1);
}

// Goes off by the toolkit's clock: when, and how often.
class CTimedTimeout : public Tarn::CTimeoutHandler
{
public:
    void OnTimeout() override { fired.push_back(std::chrono::steady_clock::now()); }
    std::vector<std::chrono::steady_clock::time_point> fired;
};

// The timeouts share one toolkit timer that a stop leaves running and a start moves only when it
// would go off too late: each timeout still goes off once, no earlier than its last start's
// interval and not at all once stopped.
TEST(TimeoutHandler, GoesOffOnceByItsLastStartAndNeverOnceStopped)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    CTimedTimeout first;
    CTimedTimeout second;

    // Restarted while its timer runs, as at every answered block: timed from the restart.
    first.StartTimeout(150);
    RunFor(80ms);
    first.StopTimeout();
    Clock::time_point restarted = Clock::now();
    first.StartTimeout(150);
    ASSERT_TRUE(RunUntil([&] { return !first.fired.empty(); }, 2s));
    EXPECT_GE(first.fired[0] - restarted, 150ms);
    EXPECT_FALSE(first.IsRunning());

    // Stopped for good: the timer that still runs finds nothing to end.
    first.StartTimeout(40);
    first.StopTimeout();
    RunFor(150ms);
    EXPECT_EQ(1u, first.fired.size());

    // A shorter start than the one the timer runs for, and another timeout waiting meanwhile.
    const Clock::time_point secondStarted = Clock::now();
    second.StartTimeout(100);
    first.StartTimeout(10000);
    restarted = Clock::now();
    first.StartTimeout(30);
    ASSERT_TRUE(RunUntil([&] { return first.fired.size() == 2; }, 2s));
    EXPECT_GE(first.fired[1] - restarted, 30ms);
    EXPECT_LT(first.fired[1] - restarted, 2s) << "the 10-s start held the timer";
    ASSERT_TRUE(RunUntil([&] { return !second.fired.empty(); }, 2s));
    EXPECT_GE(second.fired[0] - secondStarted, 100ms);
    RunFor(150ms);
    EXPECT_EQ(2u, first.fired.size());
    EXPECT_EQ(1u, second.fired.size());
}

// Records the driver's callbacks together with the state the driver was in when it made them.
class CFinishRecorder : public IUIFinish
{
public:
    void AfterUIBegin(bool failed) override { Log("AfterUIBegin", failed); }
    void AfterUIEnd(bool failed) override { Log("AfterUIEnd", failed); }
    void OnInfoRecevied(bool failed, std::uint32_t count, const DisplayElement* elements) override
    {
        Log("OnInfoRecevied", failed);
        infoCount = count;
        // Keeps the pointer and not a copy, so that a test can compare it with GetElements. It
        // must be read while that driver still lives.
        infoElements = elements;
        // Runs after the log entry, so a request issued from here cannot change the state already
        // noted.
        if (onInfo)
            onInfo();
    }

    // Not owned. Log dereferences it, so it must be set before the driver makes its first
    // callback.
    CUIProtocol* driver = nullptr;
    std::vector<std::string> calls;
    // Parallel to calls: states[i] is the driver's state during calls[i].
    std::vector<int> states;
    // No test expects 99, so a reported count of 0 cannot be confused with a callback that never
    // came.
    std::uint32_t infoCount = 99;
    const DisplayElement* infoElements = nullptr;
    std::function<void()> onInfo;

private:
    void Log(const char* name, bool failed)
    {
        calls.push_back(std::string(name) + (failed ? " failed" : " ok"));
        states.push_back(driver->GetState());
    }
};

class UIProtocolTest : public testing::Test
{
protected:
    UIProtocolTest()
    {
        // The recorder can learn the driver's address only after construction, so the constructor
        // must not call back.
        driver = std::make_unique<CUIProtocol>(&hostPort, &finish);
        finish.driver = driver.get();
    }

    // The display answers with msg, built on its own side of the link.
    template <typename Msg>
    void Answer(std::uint32_t result)
    {
        Msg msg(&display);
        msg.result = result;
        // Delivered directly to hostPort, so an answer does not depend on the request having been
        // forwarded first.
        ASSERT_EQ(hostPort.Deliver(WriteFrame(msg)), 0u);
    }
    void AnswerInfo(std::uint32_t result, std::vector<DisplayElement> elements)
    {
        CRpyInfo msg(&display);
        msg.result = result;
        msg.count = static_cast<std::uint32_t>(elements.size());
        // std::copy does not look at the size of msg.elements, so a caller must not pass more
        // elements than it holds.
        std::copy(elements.begin(), elements.end(), msg.elements);
        ASSERT_EQ(hostPort.Deliver(WriteFrame(msg)), 0u);
    }

    // Hands the driver's next frame to the display; answers the display handler it reached, or
    // "" when the driver has sent nothing.
    std::string NextRequest()
    {
        if (!hostPort.ForwardTo(devicePort))
            return "";
        // calls grows from request to request, so back() is the latest handler reached; "?"
        // appears only when none has ever been reached.
        return display.calls.empty() ? "?" : display.calls.back();
    }

    // QueryInfo answered with these elements; the driver is idle afterwards.
    void Open(std::vector<DisplayElement> elements = {{{0, 1, 0}}})
    {
        // A failed ASSERT leaves only this helper, and the calling test then continues.
        ASSERT_EQ(driver->QueryInfo(), CUIProtocol::RequestSent);
        ASSERT_EQ(NextRequest(), "OnQryInfo");
        AnswerInfo(0, elements);
        ASSERT_EQ(driver->GetState(), CUIProtocol::UIIdle);
        // Drops the OnInfoRecevied entry made by opening, so that a test sees only the callbacks
        // of its own requests.
        finish.calls.clear();
        finish.states.clear();
    }

    // Members are destroyed in reverse order, so the driver goes first, while the port and the
    // recorder it points to still exist. display likewise needs devicePort to be declared before
    // it.
    CLoopbackPort hostPort;
    CLoopbackPort devicePort;
    CFinishRecorder finish;
    CRecordingUI display{&devicePort};
    std::unique_ptr<CUIProtocol> driver;
};

TEST_F(UIProtocolTest, RegistersWhileItLives)
{
    EXPECT_TRUE(hostPort.IsRegistered(driver.get()));
    const Bytes ack = MakeFrame(6, 1, CAckBegin::kId, {0, 0, 0, 0});
    driver.reset();
    // The port still answers 0, but nobody receives the frame. A registration left behind would
    // make the port call a destroyed object.
    EXPECT_EQ(hostPort.Deliver(ack), 0u);
    EXPECT_TRUE(finish.calls.empty());
}

TEST_F(UIProtocolTest, QueryInfoKeepsTheElementsAndReportsFromIdle)
{
    EXPECT_EQ(driver->QueryInfo(), CUIProtocol::RequestSent);
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIWaitInfo);
    EXPECT_TRUE(driver->IsRunning());
    EXPECT_EQ(driver->GetInterval(), 60000);
    EXPECT_EQ(NextRequest(), "OnQryInfo");
    // The first request's frame was already taken by NextRequest, so a SentCount of 0 shows that
    // the refused query wrote nothing.
    EXPECT_EQ(driver->QueryInfo(), CUIProtocol::RequestRefused);
    EXPECT_EQ(hostPort.SentCount(), 0u);

    AnswerInfo(0, {{{0, 2, 9}}, {{1, 0, 0}}});
    EXPECT_FALSE(driver->IsRunning());
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIIdle);
    EXPECT_EQ(finish.calls, std::vector<std::string>{"OnInfoRecevied ok"});
    // The driver is already idle inside the callback, which is what allows the callback to issue a
    // request.
    EXPECT_EQ(finish.states, std::vector<int>{CUIProtocol::UIIdle});
    ASSERT_EQ(finish.infoCount, 2u);
    EXPECT_EQ(finish.infoElements, driver->GetElements());
    EXPECT_EQ(finish.infoElements[0].value[1], 2u);
    EXPECT_EQ(finish.infoElements[1].value[0], 1u);
}

TEST_F(UIProtocolTest, FailedInfoLeavesEveryRequestRefused)
{
    driver->QueryInfo();
    AnswerInfo(7, {{{0, 0, 0}}});
    EXPECT_EQ(finish.calls, std::vector<std::string>{"OnInfoRecevied failed"});
    EXPECT_EQ(finish.infoCount, 0u);
    // The non-zero result does not move the driver to UIFailed. It stays in UIWaitInfo, and
    // because it never becomes idle, the requests below are refused.
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIWaitInfo);
    EXPECT_EQ(driver->Begin(), CUIProtocol::RequestRefused);
    EXPECT_EQ(driver->Progress(10), CUIProtocol::RequestRefused);
    EXPECT_EQ(driver->GetElementCount(), 0u);
}

TEST_F(UIProtocolTest, ProgressAndTextNeedAnIdleDriverThatKnowsAnElement)
{
    // Before any info answer the driver knows no element, and this is reported with a code of its
    // own, not as a refusal.
    EXPECT_EQ(driver->Progress(10), CUIProtocol::NoDisplayElement);
    EXPECT_EQ(driver->Text("x"), CUIProtocol::NoDisplayElement);
    EXPECT_EQ(hostPort.SentCount(), 0u);

    Open();
    EXPECT_EQ(driver->Begin(), CUIProtocol::RequestSent);
    NextRequest();
    // Now an element is known, but Begin is still unanswered, so the same calls are refused
    // because of the state.
    EXPECT_EQ(driver->Progress(10), CUIProtocol::RequestRefused);
    EXPECT_EQ(driver->Text("x"), CUIProtocol::RequestRefused);
    EXPECT_EQ(hostPort.SentCount(), 0u);
}

TEST_F(UIProtocolTest, ProgressStyleComesFromTheFirstElement)
{
    struct Case
    {
        std::uint32_t second;
        std::uint32_t style;
    };
    // The style follows the second byte of the first element: 0 and 1 give style 0, while 2 and
    // 255 give style 1. With Case{2, 1} the display reports {0, 2, 0} and {0, 0, 0}; the style is
    // 1, so the second element has no say.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{255, 1}})
    {
        SCOPED_TRACE(c.second);
        // The old driver goes first: its destruction empties slot 6, whoever holds it.
        driver.reset();
        driver = std::make_unique<CUIProtocol>(&hostPort, &finish);
        // Until this line the recorder still points to the destroyed driver.
        finish.driver = driver.get();
        Open({{{0, c.second, 0}}, {{0, 0, 0}}});
        EXPECT_EQ(driver->Progress(42), CUIProtocol::RequestSent);
        // Progress waits for no answer, so it starts no timer and leaves the driver idle.
        EXPECT_FALSE(driver->IsRunning());
        EXPECT_EQ(driver->GetState(), CUIProtocol::UIIdle);
        ASSERT_EQ(NextRequest(), "OnReqProgress");
        EXPECT_EQ(display.Last<CReqProgress>()->style, c.style);
        EXPECT_EQ(display.Last<CReqProgress>()->progress, 42u);
    }
}

TEST_F(UIProtocolTest, TextGoesOutInWindows1252CutTo33Bytes)
{
    Open();
    struct Case
    {
        const char* name;
        wxString text;
        Bytes bytes;
    };
    // In Windows-1252 each of the three non-ASCII characters is a single byte: 0xF6, 0xDF and 0x80
    // for the euro sign. The last text has no characters in the code page and goes out with length
    // 0, yet is still sent. The UTF-8 literal is split before the letter e because a hex escape
    // takes in every hex digit that follows, so 9F and e would otherwise form one escape.
    const Case cases[] = {
        {"40 characters", wxString('a', 40), Bytes(33, 'a')},
        {"empty", wxString(), Bytes{}},
        {"Latin letters and the euro sign",
         wxString::FromUTF8("Gr\xC3\xB6\xC3\x9F"
                            "e \xE2\x82\xAC"),
         Bytes{'G', 'r', 0xF6, 0xDF, 'e', ' ', 0x80}},
        {"not in the code page", wxString::FromUTF8("\xE6\x97\xA5\xE6\x9C\xAC"), Bytes{}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(driver->Text(c.text), CUIProtocol::RequestSent);
        EXPECT_EQ(driver->GetState(), CUIProtocol::UIIdle);
        ASSERT_EQ(hostPort.SentCount(), 1u);
        // TakeSent removes the frame, so the count is 1 again in the next round.
        const Bytes body = BodyOf(hostPort.TakeSent());
        ASSERT_EQ(body.size(), 7 + c.bytes.size());
        // Byte 6 is the lowest byte of the four-byte length, which is enough for lengths up to 33.
        EXPECT_EQ(body[6], c.bytes.size());
        EXPECT_EQ(Bytes(body.begin() + 7, body.end()), c.bytes);
    }
}

TEST_F(UIProtocolTest, BeginAnswersReportTheResultFromIdle)
{
    for (std::uint32_t result : {0u, 5u})
    {
        SCOPED_TRACE(result);
        // The same driver can be opened a second time because it is idle again after an answered
        // Begin.
        Open();
        EXPECT_EQ(driver->Begin(), CUIProtocol::RequestSent);
        EXPECT_EQ(driver->GetState(), CUIProtocol::UIWaitBegin);
        EXPECT_TRUE(driver->IsRunning());
        EXPECT_EQ(NextRequest(), "OnReqBegin");
        // Result 5 changes only the flag of the callback: a failed Begin still returns the driver
        // to idle.
        Answer<CAckBegin>(result);
        EXPECT_FALSE(driver->IsRunning());
        EXPECT_EQ(driver->GetState(), CUIProtocol::UIIdle);
        EXPECT_EQ(finish.calls, std::vector<std::string>{result == 0 ? "AfterUIBegin ok"
                                                                     : "AfterUIBegin failed"});
        EXPECT_EQ(finish.states, std::vector<int>{CUIProtocol::UIIdle});
    }
}

TEST_F(UIProtocolTest, FailedEndIsFinal)
{
    Open();
    EXPECT_EQ(driver->End(), CUIProtocol::RequestSent);
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIWaitEnd);
    EXPECT_EQ(NextRequest(), "OnReqEnd");
    Answer<CAckEnd>(5);
    // Unlike a failed Begin, a failed End moves the driver to UIFailed, and the state is set
    // before the callback runs.
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIFailed);
    EXPECT_EQ(finish.calls, std::vector<std::string>{"AfterUIEnd failed"});
    EXPECT_EQ(finish.states, std::vector<int>{CUIProtocol::UIFailed});
    // The five requests run from left to right while the list is built; the SentCount below then
    // shows that none of them wrote a frame.
    for (int result : {driver->QueryInfo(), driver->Begin(), driver->End(), driver->Progress(1),
                       driver->Text("x")})
        EXPECT_EQ(result, CUIProtocol::RequestRefused);
    EXPECT_EQ(hostPort.SentCount(), 0u);
}

TEST_F(UIProtocolTest, SuccessfulEndReturnsToIdle)
{
    Open();
    driver->End();
    Answer<CAckEnd>(0);
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIIdle);
    EXPECT_EQ(finish.calls, std::vector<std::string>{"AfterUIEnd ok"});
}

TEST_F(UIProtocolTest, AnswersOutOfTurnAreDroppedAndTheRequestStaysGuarded)
{
    driver->QueryInfo();
    // Neither answer fits the pending query, so neither may stop its timer or change the state.
    // Otherwise the query would go on without a time limit.
    Answer<CAckBegin>(0);
    Answer<CAckEnd>(0);
    EXPECT_TRUE(driver->IsRunning());
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIWaitInfo);

    AnswerInfo(0, {{{0, 0, 0}}});
    driver->Begin();
    // Info that arrives while Begin is pending is dropped whole: the count stays 1, so the two new
    // elements do not replace the stored one.
    AnswerInfo(0, {{{1, 1, 1}}, {{2, 2, 2}}});
    EXPECT_TRUE(driver->IsRunning());
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIWaitBegin);
    EXPECT_EQ(driver->GetElementCount(), 1u);
    EXPECT_EQ(finish.calls, std::vector<std::string>{"OnInfoRecevied ok"});
}

TEST_F(UIProtocolTest, PortErrorsEndAnOutstandingRequestOnly)
{
    Open();
    // No request is pending, so the error is ignored and the driver goes on working.
    hostPort.NotifyError({Tarn::MessageCRCError, 0});
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIIdle);
    EXPECT_EQ(driver->Progress(5), CUIProtocol::RequestSent);

    driver->Begin();
    // With Begin pending, the same kind of notice fails the driver and stops the timer without a
    // callback. The acknowledgement that comes late cannot bring it back.
    hostPort.NotifyError({20, 32});
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIFailed);
    EXPECT_FALSE(driver->IsRunning());
    Answer<CAckBegin>(0);
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIFailed);
    EXPECT_TRUE(finish.calls.empty());
}

TEST_F(UIProtocolTest, DisconnectionEndsTheWaitWithoutCallback)
{
    Open();
    driver->Begin();
    hostPort.Close();
    EXPECT_FALSE(driver->IsRunning());
    // IUIFinish hears nothing of a closed port, so a user waiting for AfterUIBegin must learn of
    // the disconnection in another way.
    EXPECT_TRUE(finish.calls.empty());
}

// A request that is never answered fails the driver, and the request's own callback then reports
// it as failed, so that its user goes on.
TEST_F(UIProtocolTest, TimeoutFailsTheDriverAndReportsTheRequestAsFailed)
{
    struct Case
    {
        const char* name;
        std::function<int(CUIProtocol&)> request;
        std::string callback;
    };
    const Case cases[] = {
        {"QueryInfo", [](CUIProtocol& d) { return d.QueryInfo(); }, "OnInfoRecevied failed"},
        {"Begin", [](CUIProtocol& d) { return d.Begin(); }, "AfterUIBegin failed"},
        {"End", [](CUIProtocol& d) { return d.End(); }, "AfterUIEnd failed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        driver.reset();
        driver = std::make_unique<CUIProtocol>(&hostPort, &finish);
        finish.driver = driver.get();
        // The query case starts from a new driver, because Open would already have used a query;
        // the other two start from an opened, idle driver.
        if (std::string(c.name) != "QueryInfo")
            Open();
        finish.calls.clear();
        finish.states.clear();
        ASSERT_EQ(c.request(*driver), CUIProtocol::RequestSent);
        ASSERT_TRUE(driver->IsRunning());
        // Stands for the expiry of the 60000 interval, without the wait.
        driver->Notify();
        EXPECT_EQ(driver->GetState(), CUIProtocol::UIFailed);
        EXPECT_EQ(finish.calls, std::vector<std::string>{c.callback});
        // The driver has failed before it calls back, so a request made from inside this callback
        // would be refused.
        EXPECT_EQ(finish.states, std::vector<int>{CUIProtocol::UIFailed});
        EXPECT_EQ(driver->Begin(), CUIProtocol::RequestRefused);
        if (c.callback == "OnInfoRecevied failed")
        {
            EXPECT_EQ(finish.infoCount, 0u);
        }
    }
}

TEST_F(UIProtocolTest, ACallbackMayIssueTheNextRequest)
{
    // Begin is issued while the driver is still handling the info answer. This works only if the
    // driver goes idle and stops the query's timer before it calls back; stopping the timer
    // afterwards would end the one Begin has just started, and IsRunning below would be false.
    finish.onInfo = [this] { EXPECT_EQ(driver->Begin(), CUIProtocol::RequestSent); };
    driver->QueryInfo();
    // Takes the query off hostPort, so that what the later NextRequest forwards is the Begin.
    NextRequest();
    AnswerInfo(0, {{{0, 0, 0}}});
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIWaitBegin);
    EXPECT_TRUE(driver->IsRunning());
    EXPECT_EQ(NextRequest(), "OnReqBegin");
}

TEST_F(UIProtocolTest, ASendThatFailsAtOnceLeavesTheDriverFailed)
{
    Open();
    hostPort.FailSends(true);
    // The port fails the send within the call, yet Begin still answers RequestSent. The failure
    // shows only in the state and no callback follows, so a caller that needs to know must look at
    // GetState.
    EXPECT_EQ(driver->Begin(), CUIProtocol::RequestSent);
    EXPECT_EQ(driver->GetState(), CUIProtocol::UIFailed);
    EXPECT_TRUE(finish.calls.empty());
}

// The display driver's states change as the other drivers' do: each change traced, by the numbers
// of its states, with the frames and timeouts of its layer; progress and texts change none.
TEST_F(UIProtocolTest, StateChangesAreTracedWithTheMessageLayer)
{
    CTraceCapture capture({"cendra-protocol"});
    Open();
    driver->Progress(3);
    driver->Text("x");
    driver->Begin();
    driver->Notify();
    const std::vector<std::string> expected = {
        "(cendra-protocol) display: state 1 -> 2",
        "(cendra-protocol) display: state 2 -> 1",
        "(cendra-protocol) display: state 1 -> 3",
        "(cendra-protocol) timeout: no answer within 60000 ms",
        "(cendra-protocol) display: state 3 -> 5",
    };
    std::vector<std::string> lines;
    std::copy_if(capture.lines.begin(), capture.lines.end(), std::back_inserter(lines),
                 [](const std::string& line)
                 { return !line.starts_with("(cendra-protocol) frame "); });
    EXPECT_EQ(lines, expected);
}

} // namespace
