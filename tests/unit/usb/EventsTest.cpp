/*
 * Checks, without a device, how result codes become text and port codes, what the USB events
 * carry, and the route an event takes through a chain of handlers. The code checks run tables of
 * expected values through the conversion functions. The chain tests share a fixture whose
 * recording handlers append to one log, so the order of its entries shows the order of the walk.
 * Events are queued on the head of the chain and handled only when the application object
 * processes its pending events, so these tests need wxTheApp to exist.
 */
#include "platform/ErrorText.h"
#include "usb/ErrorCodes.h"
#include "usb/EventHandlerEx.h"
#include "usb/PortUSB.h"
#include "usb/USBEvents.h"
#include "usb/USBResult.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <wx/app.h>

namespace
{

using namespace Kelm::USB;
using Kelm::CEventHandlerEx;

// --- Result texts and the port's error codes ------------------------------------------------

TEST(ResultText, GivesTheTableTextAndTheSystemTextWhereTheCodeNamesOne)
{
    // A null reason means the text must stand alone even if an error number is given: code 2 with
    // error 13 expects no suffix, while code 1 with error 2 expects "Unable to open device: No
    // such file or directory".
    struct Case
    {
        std::uint32_t code, error;
        const char* text;
        // strerror's wording; on Windows the system's own text of the error is expected instead.
        const char* reason;
    };
    // Besides the codes with texts of their own, the table probes the ones around them: 20, 25,
    // 32, 34 and the largest value give "Unknown result", but 33 between them gives "Unknown
    // error".
    const Case cases[] = {
        {0, 0, "Success", nullptr},
        {1, 2, "Unable to open device", "No such file or directory"},
        {2, 13, "Device already opened by another application", nullptr},
        {3, 0, "Bulk pipe read cancelled", nullptr},
        {4, 0, "Bulk pipe write cancelled", nullptr},
        {5, 0, "Unable to start an async bulk read: A read already sent out", nullptr},
        {6, 0, "Interrupt pipe read cancelled", nullptr},
        {7, 19, "Bulk pipe read failed", "No such device"},
        {8, 5, "Bulk pipe write failed", "Input/output error"},
        {9, 22, "Interrupt pipe read failed", "Invalid argument"},
        {10, 0, "Unknown internal error", nullptr},
        {11, 0, "No matching overlapped structure", nullptr},
        {12, 0, "Undefined product type", nullptr},
        {13, 0, "Device not supported", nullptr},
        {14, 11, "PostMessage failed", "Resource temporarily unavailable"},
        {15, 9, "WaitForMultiple failed", "Bad file descriptor"},
        {16, 13, "BuildDeviceList failed", "Permission denied"},
        {17, 9, "RegisterEvent failed", "Bad file descriptor"},
        {18, 22, "UnregisterEvent failed", "Invalid argument"},
        {19, 1, "Unable to create IOCompletionPort", "Operation not permitted"},
        {20, 0, "Unknown result", nullptr},
        {25, 0, "Unknown result", nullptr},
        {32, 0, "Unknown result", nullptr},
        {33, 0, "Unknown error", nullptr},
        {34, 0, "Unknown result", nullptr},
        {0xFFFFFFFF, 0, "Unknown result", nullptr},
    };
    for (const Case& c : cases)
    {
        // Names the code in a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.code);
        std::string expected = c.text;
        if (c.reason)
        {
#ifdef _WIN32
            expected += ": " + Platform::SystemErrorText(static_cast<int>(c.error));
#else
            expected += std::string(": ") + c.reason;
#endif
        }
        EXPECT_EQ(wxString(expected), ResultText(USBResult{c.code, c.error}));
    }
}

TEST(PortErrorMapping, MapsUSBCodesToPortCodesAndBack)
{
    struct Case
    {
        std::uint32_t usb, port;
    };
    // Up to 24 the rows lie 12 apart, as 1 to 13 and 23 to 35. Then 24 and 25 share 36, and 33, 34
    // and out-of-range codes such as 99 share 45, so the mapping cannot be undone for all codes.
    const Case toPort[] = {{0, 0},   {1, 13},  {2, 14},  {7, 19},  {8, 20},
                           {19, 31}, {23, 35}, {24, 36}, {25, 36}, {26, 38},
                           {32, 44}, {33, 45}, {34, 45}, {99, 45}, {0xFFFFFFFF, 45}};
    for (const Case& c : toPort)
    {
        SCOPED_TRACE(c.usb);
        EXPECT_EQ(c.port, Kelm::Port::Error::FromUSBResult(c.usb));
    }
    // Where several codes met, one is chosen on the way back: 36 gives 24, not 25, and 45 gives
    // 34, not 33. Ports 1, 2 and 12, which lie below the shifted range, also fall back to 34,
    // while 0 stays 0.
    const Case toUSB[] = {{0, 0},   {34, 1},  {34, 2},  {34, 12}, {1, 13},
                          {7, 19},  {8, 20},  {23, 35}, {24, 36}, {24, 37},
                          {26, 38}, {32, 44}, {34, 45}, {34, 46}, {34, 0xFFFFFFFF}};
    for (const Case& c : toUSB)
    {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(c.usb, Kelm::Port::Error::ToUSBResult(c.port));
    }
    // Every code that a USB failure can raise comes back as itself.
    for (std::uint32_t usb = 1; usb <= 23; ++usb)
    {
        // The range stops at 23 because the round trip is not exact above it: 25 goes to 36 and
        // returns as 24.
        EXPECT_EQ(usb, Kelm::Port::Error::ToUSBResult(Kelm::Port::Error::FromUSBResult(usb)));
    }
}

// --- Events ---------------------------------------------------------------------------------

TEST(USBEvents, StartWithTheirDocumentedValues)
{
    const CIOEvent io(EVT_STREAM_READ, 3, 17);
    EXPECT_EQ(EVT_STREAM_READ, io.GetEventType());
    EXPECT_EQ(3, io.GetSlot());
    EXPECT_EQ(17, io.GetId());
    EXPECT_EQ(nullptr, io.GetSource());
    EXPECT_TRUE(io.GetText().empty());
    // A new event holds 34, not 0, so one whose result was never set does not read as a success.
    EXPECT_EQ(34u, io.GetResult().code);
    EXPECT_EQ(0u, io.GetResult().error);
    EXPECT_EQ(nullptr, io.GetData());
    EXPECT_EQ(0, io.GetLength());
    EXPECT_EQ(0, io.GetTag());
    EXPECT_EQ(-1, io.GetSequence());
    const CEvent plain(EVT_STREAM_OPENED);
    EXPECT_EQ(kNoSlot, plain.GetSlot());
}

TEST(USBEvents, IOEventKeepsItsOwnCopyOfTheBytesAndCloneCopiesItAgain)
{
    std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
    CIOEvent event(EVT_STREAM_READ, 0);
    event.SetData(bytes.data(), 5);
    // The tag needs more than 32 bits, so where intptr_t has 64 a tag cut down to an int would
    // show up in the comparison below.
    event.SetTag(static_cast<std::intptr_t>(0x123456789ABCLL));
    // Overwrites the caller's buffer after SetData; had the event kept only the pointer, the clone
    // would hold zeros.
    bytes.assign(5, 0);
    std::unique_ptr<wxEvent> clone(event.Clone());
    auto* copy = dynamic_cast<CIOEvent*>(clone.get());
    ASSERT_NE(nullptr, copy);
    // Emptying the original while the clone lives shows that the two do not share one buffer.
    event.SetData(nullptr, 0);
    ASSERT_NE(nullptr, copy->GetData());
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4, 5}),
              std::vector<std::uint8_t>(copy->GetData(), copy->GetData() + copy->GetLength()));
    EXPECT_EQ(static_cast<std::intptr_t>(0x123456789ABCLL), copy->GetTag());
    EXPECT_EQ(nullptr, event.GetData());

    CIOEvent empty(EVT_STREAM_READ, 0);
    // The pointer is valid here, so it is the length of 0 alone that must leave the event without
    // data.
    empty.SetData(bytes.data(), 0);
    EXPECT_EQ(nullptr, empty.GetData());
}

// --- The handler chain ----------------------------------------------------------------------

// Records the events it sees under its name; skips them unless told to keep them.
class CRecordingHandler : public wxEvtHandler
{
public:
    CRecordingHandler(std::string name, std::vector<std::string>& log, bool skip = true)
        : m_name(std::move(name)), m_log(log), m_skip(skip)
    {
        Bind(EVT_STREAM_OPENED, &CRecordingHandler::OnEvent, this);
    }

private:
    void OnEvent(CEvent& event)
    {
        m_log.push_back(m_name + " " + std::to_string(event.GetId()));
        // In wxWidgets a handled event goes on to the next handler only if it was skipped, so
        // Skip(false) makes this handler the end of the walk.
        event.Skip(m_skip);
    }

    std::string m_name;
    std::vector<std::string>& m_log;
    bool m_skip;
};

// The log is declared first because the handlers keep a reference to it and members are destroyed
// in reverse order.
class HandlerChainTest : public ::testing::Test
{
protected:
    void Post()
    {
        // The event is given no id, yet the log shows 9, the number head was built with.
        CEvent event(EVT_STREAM_OPENED);
        head.PostEvent(event);
        wxTheApp->ProcessPendingEvents();
    }
    void TearDown() override
    {
        for (wxEvtHandler* h : {&a, &b, &c})
        {
            // Tests push different handlers, and removing one that is not in the chain just
            // returns false, so all three can be tried.
            head.RemoveHandler(h);
        }
    }

    std::vector<std::string> log;
    CRecordingHandler window{"window", log};
    CEventHandlerEx head{9};
    CRecordingHandler a{"a", log};
    CRecordingHandler b{"b", log};
    CRecordingHandler c{"c", log, false};
};

TEST_F(HandlerChainTest, EventsWalkFromTheLastPushedHandlerToTheTarget)
{
    head.SetTarget(&window);
    head.PushHandler(&a);
    head.PushHandler(&b);
    Post();
    EXPECT_EQ((std::vector<std::string>{"b 9", "a 9", "window 9"}), log);
}

TEST_F(HandlerChainTest, HandlerThatDoesNotSkipEndsTheWalk)
{
    head.SetTarget(&window);
    head.PushHandler(&a);
    head.PushHandler(&c);
    head.PushHandler(&b);
    Post();
    EXPECT_EQ((std::vector<std::string>{"b 9", "c 9"}), log);
}

TEST_F(HandlerChainTest, RemovedHandlersLeaveTheChainWhereverTheyStand)
{
    head.SetTarget(&window);
    head.PushHandler(&a);
    head.PushHandler(&b);
    head.PushHandler(&c);
    // The last handler pushed stands first, so the chain is c, b, a, window before this call and
    // b, window after a is removed too.
    EXPECT_TRUE(head.RemoveHandler(&c)); // first
    EXPECT_EQ(nullptr, c.GetNextHandler());
    EXPECT_TRUE(head.RemoveHandler(&a)); // last before the target
    EXPECT_FALSE(head.RemoveHandler(&a));
    CRecordingHandler stranger("stranger", log);
    EXPECT_FALSE(head.RemoveHandler(&stranger));
    Post();
    EXPECT_EQ((std::vector<std::string>{"b 9", "window 9"}), log);
    EXPECT_TRUE(head.RemoveHandler(&b));
    log.clear();
    Post();
    EXPECT_EQ((std::vector<std::string>{"window 9"}), log);
    // The target is part of the chain too; without it, events stay with the handler itself.
    EXPECT_TRUE(head.RemoveHandler(&window));
    log.clear();
    Post();
    EXPECT_TRUE(log.empty());
}

TEST_F(HandlerChainTest, WithoutATargetTheHandlerItselfEndsTheChain)
{
    std::vector<std::string> own;
    // The lambda refers to a local vector while head outlives the test body, so no event may stay
    // queued at the end; Post processes the queue each time.
    head.Bind(EVT_STREAM_OPENED,
              [&own](CEvent& event)
              {
                  own.push_back("head");
                  event.Skip();
              });
    head.PushHandler(&a);
    Post();
    EXPECT_EQ((std::vector<std::string>{"a 9"}), log);
    EXPECT_EQ((std::vector<std::string>{"head"}), own);
    EXPECT_TRUE(head.RemoveHandler(&a));
    log.clear();
    own.clear();
    Post();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ((std::vector<std::string>{"head"}), own);
}

TEST_F(HandlerChainTest, EventsPostedFromOtherThreadsArriveOnTheCallingThreadInOrder)
{
    head.SetTarget(&window);
    std::thread poster(
        [this]
        {
            for (int i = 0; i < 50; ++i)
            {
                CEvent event(EVT_STREAM_OPENED);
                head.PostEvent(event);
            }
        });
    // Joining first means that all 50 events are queued before the log is checked, so an empty log
    // proves that posting alone runs no handler.
    poster.join();
    EXPECT_TRUE(log.empty()) << "nothing runs before the GUI thread processes the queue";
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(std::vector<std::string>(50, "window 9"), log);
}

} // namespace
