/*
 * Checks the port: how it vets an incoming frame, finds the protocol for it, passes on events, and
 * sends. A delivered block is tested for size first, then for its CRC, then for a protocol number
 * inside the table, and the first failure gives the returned code and is reported to the
 * registered protocols. Protocols sit in numbered slots, and notifications visit the slots in
 * rising order. The sending tests show that a stream that overflowed or a failing port gives -1.
 */
#include "protocol/ProtocolDummy.h"
#include "tests/support/Frames.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/RecordingProtocols.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Tarn;
using TestSupport::CLoopbackPort;
using TestSupport::CRecordingCtrl;
using TestSupport::MakeFrame;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// A bare protocol of any number that logs what reaches it as "<number>:<event>".
class CNumbered : public CProtocolBase
{
public:
    // Unlike the recording protocols, this one is not in the table until a test calls
    // RegisterProtocol. The log is held by reference, so several protocols can share one and the
    // order of events between them becomes visible.
    CNumbered(CPortBase* port, std::uint32_t number, std::vector<std::string>& log)
        : CProtocolBase(port, 0), m_number(number), m_log(log)
    {
    }
    void Receive(CBitStreamI& stream, const MsgHeader& header) override
    {
        Log("frame");
        received = header;
        // Notes where the port has left the stream, which should be the first bit of the body.
        bodyStart = stream.GetPos();
    }
    void OnConnect() override { Log("connect"); }
    void OnDisconnect() override { Log("disconnect"); }
    void OnError(const PortError& error) override
    {
        Log("error " + std::to_string(error.code));
        if (onError)
            onError();
    }
    std::uint32_t GetProtocolId() const override { return m_number; }

    MsgHeader received;
    std::uint32_t bodyStart = 0;
    // A plain function pointer, so a hook can be a lambda only if it captures nothing and has to
    // reach its objects through globals.
    void (*onError)() = nullptr;

private:
    void Log(const std::string& event) { m_log.push_back(std::to_string(m_number) + ":" + event); }

    std::uint32_t m_number;
    std::vector<std::string>& m_log;
};

TEST(PortReceive, GoodFrameReachesItsProtocolWithTheHeader)
{
    CLoopbackPort port;
    std::vector<std::string> log;
    CNumbered protocol(&port, 9, log);
    port.RegisterProtocol(&protocol);

    EXPECT_EQ(port.Deliver(MakeFrame(9, 0x01020304, 77, {1, 2, 3})), 0u);
    EXPECT_EQ(log, (std::vector<std::string>{"9:frame"}));
    EXPECT_EQ(protocol.received.protocol, 9u);
    // The port passes on any version number; judging it is left to the protocol.
    EXPECT_EQ(protocol.received.version, 0x01020304u);
    EXPECT_EQ(protocol.received.id, 77u);
    EXPECT_FALSE(protocol.received.midi);
    EXPECT_EQ(protocol.received.length, 3u);
    // Four header fields of 32 bits each: length, protocol, version and id.
    EXPECT_EQ(protocol.bodyStart, 128u);
}

struct RejectCase
{
    const char* name;
    Bytes block;
    std::uint32_t code;
    const char* text;
};

// Overwrites the big-endian length at the start and leaves the CRC as it was. The frame must have
// at least four bytes.
Bytes WithLength(Bytes frame, std::uint32_t length)
{
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    return frame;
}

TEST(PortReceive, BadFramesAreRejectedWithTheirCode)
{
    // 16 header bytes, one body byte and a 2-byte CRC make 19, so the cases below claim 20 and 18.
    const Bytes good = MakeFrame(7, 0, 0, {0xAB});
    Bytes shortByOne = good;
    shortByOne.pop_back();
    const RejectCase cases[] = {
        {"length field one more", WithLength(good, 20), 3, "Buffer size error"},
        {"length field one less", WithLength(good, 18), 3, "Buffer size error"},
        {"block one byte short", shortByOne, 3, "Buffer size error"},
        {"two frames in one block",
         [&]
         {
             Bytes two = good;
             two.insert(two.end(), good.begin(), good.end());
             return two;
         }(),
         3, "Buffer size error"},
        {"protocol 16", MakeFrame(16, 0, 0), 4, "Unknown protocol"},
        {"protocol 0xFFFFFFFF", MakeFrame(0xFFFFFFFF, 0, 0), 4, "Unknown protocol"},
        {"CRC changed",
         [&]
         {
             Bytes bad = good;
             bad.back() ^= 0x01;
             return bad;
         }(),
         2, "Message CRC error"},
    };
    for (const RejectCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new port for each case, so the recorded errors start from none.
        CLoopbackPort port;
        CRecordingCtrl ctrl(&port);
        EXPECT_EQ(port.Deliver(c.block), c.code);
        EXPECT_EQ(port.GetErrorText({c.code, 0}), c.text);
        EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"OnError"}));
        ASSERT_EQ(ctrl.errors.size(), 1u);
        EXPECT_EQ(ctrl.errors[0].code, c.code);
        EXPECT_EQ(ctrl.errors[0].detail, 0u);
    }
}

TEST(PortReceive, EveryFlippedBitBehindTheLengthIsACRCError)
{
    const Bytes good = MakeFrame(7, 0, 6, {0x05});
    CLoopbackPort port;
    for (std::size_t bit = 32; bit < good.size() * 8; ++bit)
    {
        Bytes bad = good;
        bad[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        // Some of these flips turn protocol 7 into a number outside the table, yet the answer is
        // still 2. This pins the order of the checks: the CRC comes before the protocol number.
        ASSERT_EQ(port.Deliver(bad), 2u) << "bit " << bit;
    }
}

TEST(PortReceive, BlocksTooShortForAFrameAreRefusedUnread)
{
    // Each block lies in its own allocation of exactly its size, so a read of a header field
    // behind it would be caught by the address sanitizer.
    CLoopbackPort port;
    // 18 bytes is the smallest frame, a 16-byte header and the CRC with no body.
    for (std::size_t size = 0; size < 18; ++size)
    {
        SCOPED_TRACE(size);
        const Bytes full = MakeFrame(7, 0, 0);
        Bytes block(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        // Makes the length field agree with the block, so the refusal must come from the minimum
        // size and not from a mismatch. Below four bytes there is no whole length field to set.
        if (size >= 4)
            block = WithLength(block, static_cast<std::uint32_t>(size));
        EXPECT_EQ(port.Deliver(block.data(), block.size()), 3u);
    }
}

TEST(PortReceive, FramesForEmptySlotsAreDroppedSilently)
{
    CLoopbackPort port;
    CRecordingCtrl ctrl(&port);
    port.UnregisterProtocol(&ctrl);
    // An empty slot is not an error: the frame is dropped and the answer is 0, unlike a number
    // outside the table, which gives code 4.
    EXPECT_EQ(port.Deliver(MakeFrame(7, 0, 1, Bytes(14, 0))), 0u);
    EXPECT_EQ(port.Deliver(MakeFrame(3, 0, 0)), 0u);
    EXPECT_TRUE(ctrl.calls.empty());
    EXPECT_TRUE(port.GetReported().empty());
}

TEST(PortTable, RegisteringReplacesAndUnregisteringEmptiesTheSlot)
{
    CLoopbackPort port;
    std::vector<std::string> log;
    CNumbered first(&port, 5, log);
    CNumbered second(&port, 5, log);
    EXPECT_EQ(port.RegisterProtocol(&first), 5u);
    EXPECT_EQ(port.RegisterProtocol(&second), 5u);
    EXPECT_FALSE(port.IsRegistered(&first));
    EXPECT_TRUE(port.IsRegistered(&second));
    port.Deliver(MakeFrame(5, 0, 0));
    EXPECT_EQ(log, (std::vector<std::string>{"5:frame"}));
    EXPECT_EQ(second.received.protocol, 5u);

    // Unregistering empties the slot of the number, whoever holds it.
    EXPECT_EQ(port.UnregisterProtocol(&first), 5u);
    EXPECT_FALSE(port.IsRegistered(&second));
    port.Deliver(MakeFrame(5, 0, 0));
    EXPECT_EQ(log.size(), 1u);

    EXPECT_FALSE(port.IsRegistered(nullptr));
    EXPECT_EQ(port.RegisterProtocol(nullptr), kProtocolSlots);
    CNumbered outside(&port, 20, log);
    // The number comes back even though nothing was registered. Only IsRegistered tells whether
    // the protocol is in the table.
    EXPECT_EQ(port.RegisterProtocol(&outside), 20u);
    EXPECT_FALSE(port.IsRegistered(&outside));
}

TEST(PortTable, NotificationsReachEverySlotInOrder)
{
    CLoopbackPort port;
    std::vector<std::string> log;
    // Registered out of order, with slots 1 and 4 left to the dummy.
    CNumbered p7(&port, 7, log), p0(&port, 0, log), p15(&port, 15, log), p2(&port, 2, log);
    for (CNumbered* p : {&p7, &p0, &p15, &p2})
        port.RegisterProtocol(p);

    port.NotifyConnect();
    port.NotifyError({13, 99});
    port.NotifyDisconnect();
    EXPECT_EQ(log, (std::vector<std::string>{"0:connect", "2:connect", "7:connect", "15:connect",
                                             "0:error 13", "2:error 13", "7:error 13",
                                             "15:error 13", "0:disconnect", "2:disconnect",
                                             "7:disconnect", "15:disconnect"}));
}

// These carry the port and the later protocol into the hook below, which cannot capture them.
CPortBase* g_port = nullptr;
CNumbered* g_later = nullptr;

TEST(PortTable, AHandlerMayUnregisterALaterSlot)
{
    CLoopbackPort port;
    std::vector<std::string> log;
    CNumbered early(&port, 2, log), later(&port, 6, log);
    port.RegisterProtocol(&early);
    port.RegisterProtocol(&later);
    g_port = &port;
    g_later = &later;
    // The port is still walking its slots when this runs. Slot 6 must be looked up when its turn
    // comes, because a list taken beforehand would still notify the protocol just removed.
    early.onError = [] { g_port->UnregisterProtocol(g_later); };
    port.NotifyError({2, 0});
    EXPECT_EQ(log, (std::vector<std::string>{"2:error 2"}));
}

TEST(PortErrorText, FixedTextsAndThePortsOwn)
{
    const char* texts[] = {"Port failure",     "Message CRC error",     "Buffer size error",
                           "Unknown protocol", "Unregistered protocol", "Send failed",
                           "Unknown message"};
    CLoopbackPort port;
    for (std::uint32_t code = 1; code <= 7; ++code)
        EXPECT_EQ(port.GetErrorText({code, 0}), texts[code - 1]);
    EXPECT_EQ(port.GetErrorText({0, 0}), "Loopback error 0");
    EXPECT_EQ(port.GetErrorText({13, 5}), "Loopback error 13");

    CRecordingCtrl ctrl(&port);
    // A protocol gives the same text as the port it belongs to.
    EXPECT_EQ(ctrl.GetErrorText({3, 0}), "Buffer size error");
}

TEST(PortSend, FrameThatDidNotFitIsNotSent)
{
    CLoopbackPort port;
    CRecordingCtrl ctrl(&port);
    Protocol::Ctrl::CRpyVersion reply(&ctrl); // 32 bytes framed
    // 20 bytes hold the 16-byte header but not the 14-byte body and the CRC, so the write fails
    // partway through the message.
    Bytes buffer(20);
    CBitStreamO stream(buffer.data(), 20 * 8);
    reply.Write(stream);
    EXPECT_TRUE(stream.HasFailed());
    // Send looks at the stream's failed state, so a cut-off frame does not reach the port, and the
    // protocol learns of it through OnError.
    EXPECT_EQ(ctrl.Send(stream), -1);
    EXPECT_EQ(port.SentCount(), 0u);
    ASSERT_EQ(ctrl.errors.size(), 1u);
    EXPECT_EQ(ctrl.errors[0].code, static_cast<std::uint32_t>(SendFailed));
}

TEST(PortSend, SendAnswersThePortsAnswer)
{
    CLoopbackPort port;
    CRecordingCtrl ctrl(&port);
    Bytes buffer(64);
    // The loopback port answers 1 and then 2 for successive sends, which shows that its value is
    // passed through unchanged.
    for (int expected : {1, 2})
    {
        CBitStreamO stream(buffer.data(), 64 * 8);
        Protocol::Ctrl::CQryVersion(&ctrl).Write(stream);
        EXPECT_EQ(ctrl.Send(stream), expected);
    }
    port.FailSends(true);
    CBitStreamO stream(buffer.data(), 64 * 8);
    Protocol::Ctrl::CQryVersion(&ctrl).Write(stream);
    EXPECT_EQ(ctrl.Send(stream), -1);
    EXPECT_EQ(port.SentCount(), 2u);
    EXPECT_EQ(ctrl.calls, (std::vector<std::string>{"OnError"}));

    // The shared dummy has no port and sends nothing.
    EXPECT_EQ(CProtocolDummy::Get().Send(stream), -1);
}

} // namespace
