/*
 * Checks the display messages byte by byte in both directions. The writing tests fill a message,
 * serialise it with WriteFrame and compare the frame or its body with literal bytes. The reading
 * tests build a frame with MakeFrame, deliver it through a CLoopbackPort and look at what the
 * CRecordingUI on that port kept. ReadBody reads the same frame directly and so shows how many
 * bytes the reader consumed. The port has to exist before the recorder, which takes its address.
 */
#include "tests/support/Frames.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MessageIO.h"
#include "tests/support/RecordingProtocols.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace Tarn::Protocol::UI;
using namespace TestSupport;

namespace
{

using Bytes = std::vector<std::uint8_t>;

TEST(UIMessages, GoldenBodies)
{
    CLoopbackPort port;
    CRecordingUI ui(&port);
    // The display protocol ignores the codec mode.
    port.SetMIDIMode(true);

    CReqBegin begin(&ui);
    EXPECT_EQ(WriteFrame(begin), MakeFrame(6, 1, 0));

    CAckEnd ackEnd(&ui);
    ackEnd.result = 0x01020304;
    // The result travels with its most significant byte first.
    EXPECT_EQ(WriteFrame(ackEnd), MakeFrame(6, 1, 3, {0x01, 0x02, 0x03, 0x04}));

    CReqProgress progress(&ui);
    progress.style = 1;
    progress.progress = 100;
    EXPECT_EQ(BodyOf(WriteFrame(progress)), (Bytes{0x00, 0x01, 0x00, 100}));

    CRpyInfo info(&ui);
    info.count = 2;
    info.elements[0] = {{0, 2, 3}};
    info.elements[1] = {{4, 5, 6}};
    // Four result bytes, a one-byte count and three bytes for each element: 5 + 2 * 3 = 11.
    EXPECT_EQ(BodyOf(WriteFrame(info)), (Bytes{0, 0, 0, 0, 2, 0, 2, 3, 4, 5, 6}));
    // A count of 9 is one more than the reader keeps; the writer answers with an empty frame, not
    // with a shortened list.
    info.count = 9;
    EXPECT_TRUE(WriteFrame(info).empty());
}

TEST(UIMessages, TextIsCutAt33BytesOnTheWire)
{
    CLoopbackPort port;
    CRecordingUI ui(&port);
    struct Case
    {
        const char* text;
        std::uint32_t sent;
    };
    for (const Case c : {Case{"0123456789012345678901234567890123456789", 33}, Case{"", 0},
                         Case{"Erasing...", 10}})
    {
        SCOPED_TRACE(c.text);
        CReqText msg(&ui);
        // strncpy fills up a short text with zeros but adds no terminator when it cuts a long one,
        // so the last byte of text stays as the constructor set it.
        std::strncpy(msg.text, c.text, sizeof msg.text - 1);
        const Bytes body = BodyOf(WriteFrame(msg));
        // Three leading bytes, a four-byte length and the text: the first case gives 3 + 4 + 33 =
        // 40.
        ASSERT_EQ(body.size(), 3 + 4 + c.sent);
        EXPECT_EQ(Bytes(body.begin(), body.begin() + 7),
                  (Bytes{0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(c.sent)}));
        EXPECT_EQ(std::string(body.begin() + 7, body.end()), std::string(c.text, c.sent));
    }
}

TEST(UIMessages, TextReaderKeeps32BytesAndTerminates)
{
    CLoopbackPort port;
    CRecordingUI ui(&port);
    Bytes body{1, 2, 3, 0, 0, 0, 40};
    for (int i = 0; i < 40; ++i)
        body.push_back(static_cast<std::uint8_t>('A' + i % 26));
    const Bytes frame = MakeFrame(6, 1, 6, body);
    ASSERT_EQ(port.Deliver(frame), 0u);
    // The letters wrap after Z, so 32 bytes are the alphabet and then A to F.
    EXPECT_EQ(ui.lastText, std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF"));
    const CReqText* text = ui.Last<CReqText>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->leading[0], 1u);
    EXPECT_EQ(text->leading[2], 3u);

    // The 8 further bytes stay unread: the reader stops 2 bytes (its "trailer") after byte 32.
    CReqText direct(&ui);
    EXPECT_EQ(ReadBody(direct, frame), 16u + 7 + 32 + 2);
}

TEST(UIMessages, InfoReaderKeepsEightElements)
{
    CLoopbackPort port;
    CRecordingUI ui(&port);
    Bytes body{0, 0, 0, 0, 10};
    for (std::uint8_t i = 0; i < 10; ++i)
        body.insert(body.end(), {i, static_cast<std::uint8_t>(i + 100), 7});
    const Bytes frame = MakeFrame(6, 1, 5, body);
    ASSERT_EQ(port.Deliver(frame), 0u);
    const CRpyInfo* info = ui.Last<CRpyInfo>();
    ASSERT_NE(info, nullptr);
    // The count is lowered from 10 to the number kept, so a loop up to count stays within the
    // stored elements.
    EXPECT_EQ(info->count, 8u);
    EXPECT_EQ(info->elements[7].value[0], 7u);
    EXPECT_EQ(info->elements[7].value[1], 107u);

    CRpyInfo direct(&ui);
    EXPECT_EQ(ReadBody(direct, frame), 16u + 5 + 8 * 3 + 2);
}

TEST(UIBase, IgnoresOtherVersionsUnknownIdsAndShortBodies)
{
    CLoopbackPort port;
    CRecordingUI ui(&port);
    const Bytes frames[] = {
        MakeFrame(6, 2, 1, {0, 0, 0, 0}),
        MakeFrame(6, 0, 1, {0, 0, 0, 0}),
        MakeFrame(6, 1, 8),
        MakeFrame(6, 1, 1, {0, 0, 0}),                       // result cut short
        MakeFrame(6, 1, 5, {0, 0, 0, 0, 2, 1, 2, 3}),        // second element missing
        MakeFrame(6, 1, 6, {0, 0, 0, 0, 0, 0, 5, 'a', 'b'}), // text shorter than its count
        MakeFrame(6, 1, 7, {0, 1, 0}),
    };
    for (const Bytes& frame : frames)
        EXPECT_EQ(port.Deliver(frame), 0u);
    // Deliver answers 0 for ignored frames too, so only the empty call list shows that no handler
    // ran.
    EXPECT_TRUE(ui.calls.empty());

    // The position is the message id, so this list and bodies must keep the same order.
    const char* handlers[] = {"OnReqBegin", "OnAckBegin", "OnReqEnd",  "OnAckEnd",
                              "OnQryInfo",  "OnRpyInfo",  "OnReqText", "OnReqProgress"};
    const Bytes bodies[] = {
        {},           {0, 0, 0, 0}, {}, {0, 0, 0, 0}, {}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 50}};
    for (std::uint32_t id = 0; id < 8; ++id)
        port.Deliver(MakeFrame(6, 1, id, bodies[id]));
    EXPECT_EQ(ui.calls, std::vector<std::string>(std::begin(handlers), std::end(handlers)));
}

} // namespace
