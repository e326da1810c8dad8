/*
 * Checks the control protocol's messages at byte level and through its dispatch. Golden tests
 * compare written frames and bodies with fixed bytes, in 8-bit mode and in the 7-bit mode that
 * SetMIDIMode turns on. Round trips write a message on the host side, deliver the frame to the
 * device's port and look at which handler the recording protocol noted and with what fields. The
 * remaining tests cover odd protocol lists and frames that must be ignored without a report.
 */
#include "tests/support/Frames.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MessageIO.h"
#include "tests/support/RecordingProtocols.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace Tarn::Protocol::Ctrl;
using namespace TestSupport;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// The program's side and the instrument's side of a link, each with a recording control protocol.
struct CtrlLink
{
    // The ports come before the protocols because each protocol is built with its port's address
    // and is destroyed before it.
    CLoopbackPort hostPort;
    CLoopbackPort devicePort;
    CRecordingCtrl host{&hostPort};
    CRecordingCtrl device{&devicePort};

    // Both sides must switch together, or one would decode bytes that the other encoded
    // differently.
    void SetMIDIMode(bool midi)
    {
        hostPort.SetMIDIMode(midi);
        devicePort.SetMIDIMode(midi);
    }
};

TEST(CtrlMessages, QryVersionIsTheBareFrame)
{
    CLoopbackPort port;
    CRecordingCtrl ctrl(&port);
    CQryVersion query(&ctrl);
    // The frame is a 16-byte header and a 2-byte CRC with no body. The first word is the length of
    // the whole frame, 0x12 = 18, and the last two bytes are the CRC-16 of the 16 before them.
    EXPECT_EQ(WriteFrame(query), (Bytes{0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0xD3}));
}

TEST(CtrlMessages, GoldenBodies)
{
    CLoopbackPort port;
    CRecordingCtrl ctrl(&port);

    CReqReboot reboot(&ctrl);
    // An image number loses bit 7 even in 8-bit mode: 0x84 is written as 0x04.
    reboot.image = 0x84;
    EXPECT_EQ(BodyOf(WriteFrame(reboot)), Bytes{0x04});

    CRpyProtocol protocols(&ctrl);
    // The body is a count followed by a number and version pair for each protocol present, in
    // ascending order: 2 pairs, 2 with 3, 6 with 1.
    protocols.present[2] = true;
    protocols.version[2] = 3;
    protocols.present[6] = true;
    protocols.version[6] = 0x101; // only the low byte travels
    EXPECT_EQ(BodyOf(WriteFrame(protocols)), (Bytes{0x02, 0x02, 0x03, 0x06, 0x01}));

    CRpyVersion version(&ctrl);
    version.firstByte = 0x81;
    version.secondByte = 0x82;
    version.firstWord = 0x1234;
    // Only the low bits of the image are written, so 0x104 becomes 0x04.
    version.image = 0x104;
    version.thirdByte = 0x85;
    version.secondWord = 0x5678;
    version.thirdWord = 0x9ABC;
    version.longWord = 0xDEADBEEF;
    // The fields follow each other without padding, words with the high byte first: 4 single
    // bytes, 3 words and a long word make 14 bytes.
    const Bytes eightBit{0x81, 0x82, 0x12, 0x34, 0x04, 0x85, 0x56,
                         0x78, 0x9A, 0xBC, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(BodyOf(WriteFrame(version)), eightBit);

    // In 7-bit mode the byte fields lose bit 7 and the others are packed.
    port.SetMIDIMode(true);
    // Packed values are cut into groups of 7 bits from the top, the last one filled with zeros on
    // the right. 0x1234 splits into 0001001, 0001101 and 00, giving 09 0D 00; the long word takes
    // five bytes and ends in 1111, sent as 0x78. The body grows from 14 to 18 bytes.
    const Bytes sevenBit{0x01, 0x02, 0x09, 0x0D, 0x00, 0x04, 0x05, 0x2B, 0x1E,
                         0x00, 0x4D, 0x2F, 0x00, 0x6F, 0x2B, 0x37, 0x6E, 0x78};
    // The same message object is written again, so the port's mode counts when writing and not
    // when the message is constructed.
    EXPECT_EQ(BodyOf(WriteFrame(version)), sevenBit);

    CQryVersionSpec versionQuery(&ctrl);
    versionQuery.image = 5;
    port.SetMIDIMode(false);
    EXPECT_EQ(BodyOf(WriteFrame(versionQuery)), Bytes{0x05});
}

// Every message written by one side arrives at the other's handler with its fields, in both codec
// modes.
struct RoundTrip
{
    const char* handler;
    // Writes the message on the sending side and returns the complete frame.
    std::function<Bytes(CRecordingCtrl&)> write;
    // Looks at what the receiving side recorded; it runs only after the handler's name has been
    // confirmed.
    std::function<void(const CRecorder&)> check;
};

// Builds a message of type Msg, lets fill set its fields and returns the frame. Msg must be named
// by the caller, as it cannot be deduced from a lambda.
template <typename Msg>
Bytes Written(CRecordingCtrl& ctrl, const std::function<void(Msg&)>& fill = {})
{
    Msg msg(&ctrl);
    // An empty std::function throws when called, so messages without fields skip it.
    if (fill)
        fill(msg);
    return WriteFrame(msg);
}

TEST(CtrlMessages, EveryMessageRoundTrips)
{
    // The table runs in both modes, so single-byte fields hold values below 0x80, which 7-bit mode
    // keeps. Wider fields such as 0xFFFF, 0x80000001 and 0xFEDCBA98 have their top bit set, so
    // packing must carry it across.
    const RoundTrip trips[] = {
        {"OnQryVersion", [](CRecordingCtrl& c) { return Written<CQryVersion>(c); },
         [](const CRecorder& r) { EXPECT_NE(r.Last<CQryVersion>(), nullptr); }},
        {"OnRpyVersion",
         [](CRecordingCtrl& c)
         {
             return Written<CRpyVersion>(c,
                                         [](CRpyVersion& m)
                                         {
                                             m.firstByte = 1;
                                             m.firstWord = 0xFFFF;
                                             m.image = 4;
                                             m.longWord = 0x80000001;
                                         });
         },
         [](const CRecorder& r)
         {
             const CRpyVersion* m = r.Last<CRpyVersion>();
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->firstByte, 1);
             EXPECT_EQ(m->firstWord, 0xFFFF);
             EXPECT_EQ(m->image, 4u);
             EXPECT_EQ(m->longWord, 0x80000001u);
         }},
        {"OnQryProtocol", [](CRecordingCtrl& c) { return Written<CQryProtocol>(c); },
         [](const CRecorder& r) { EXPECT_NE(r.Last<CQryProtocol>(), nullptr); }},
        {"OnRpyProtocol",
         [](CRecordingCtrl& c)
         {
             return Written<CRpyProtocol>(c,
                                          [](CRpyProtocol& m)
                                          {
                                              m.present[15] = true;
                                              m.version[15] = 9;
                                          });
         },
         [](const CRecorder& r)
         {
             const CRpyProtocol* m = r.Last<CRpyProtocol>();
             ASSERT_NE(m, nullptr);
             // The highest number, 15, is sent alone; no flag below it may be set.
             for (int i = 0; i < 15; ++i)
                 EXPECT_FALSE(m->present[i]) << i;
             EXPECT_TRUE(m->present[15]);
             EXPECT_EQ(m->version[15], 9u);
         }},
        {"OnReqReboot",
         [](CRecordingCtrl& c)
         { return Written<CReqReboot>(c, [](CReqReboot& m) { m.image = 4; }); },
         [](const CRecorder& r) { EXPECT_EQ(r.Last<CReqReboot>()->image, 4u); }},
        {"OnReqBoot",
         [](CRecordingCtrl& c)
         { return Written<CReqBoot>(c, [](CReqBoot& m) { m.address = 0x08004000; }); },
         [](const CRecorder& r) { EXPECT_EQ(r.Last<CReqBoot>()->address, 0x08004000u); }},
        {"OnQryVersionSpec",
         [](CRecordingCtrl& c)
         { return Written<CQryVersionSpec>(c, [](CQryVersionSpec& m) { m.image = 5; }); },
         [](const CRecorder& r) { EXPECT_EQ(r.Last<CQryVersionSpec>()->image, 5u); }},
        {"OnRpyVersionSpec",
         [](CRecordingCtrl& c)
         {
             return Written<CRpyVersionSpec>(c,
                                             [](CRpyVersionSpec& m)
                                             {
                                                 m.status = 3;
                                                 m.version = 312;
                                                 m.build = 212;
                                             });
         },
         [](const CRecorder& r)
         {
             const CRpyVersionSpec* m = r.Last<CRpyVersionSpec>();
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->status, 3u);
             EXPECT_EQ(m->version, 312);
             EXPECT_EQ(m->build, 212);
         }},
        {"OnReqSetSerial",
         [](CRecordingCtrl& c)
         { return Written<CReqSetSerial>(c, [](CReqSetSerial& m) { m.serial = 0xFEDCBA98; }); },
         [](const CRecorder& r) { EXPECT_EQ(r.Last<CReqSetSerial>()->serial, 0xFEDCBA98u); }},
        {"OnAckSetSerial",
         [](CRecordingCtrl& c)
         { return Written<CAckSetSerial>(c, [](CAckSetSerial& m) { m.result = 0x7E; }); },
         [](const CRecorder& r) { EXPECT_EQ(r.Last<CAckSetSerial>()->result, 0x7Eu); }},
    };
    for (bool midi : {false, true})
    {
        for (const RoundTrip& trip : trips)
        {
            SCOPED_TRACE(std::string(trip.handler) + (midi ? " in 7-bit mode" : ""));
            // A new link for each trip starts with an empty call list, so the comparison below
            // also proves that nothing else was called.
            CtrlLink link;
            link.SetMIDIMode(midi);
            const Bytes frame = trip.write(link.host);
            ASSERT_FALSE(frame.empty());
            EXPECT_EQ(link.devicePort.Deliver(frame), 0u);
            // Fatal on mismatch, because several checks dereference the last recorded message
            // without testing for null.
            ASSERT_EQ(link.device.calls, std::vector<std::string>{trip.handler});
            trip.check(link.device);
        }
    }
}

TEST(CtrlMessages, RpyProtocolReading)
{
    CLoopbackPort port;
    CRecordingCtrl ctrl(&port);
    struct Case
    {
        const char* name;
        Bytes body;
        std::vector<int> present;
    };
    // Numbers from 16 up have no slot in the arrays. Their version byte must still be consumed: in
    // the third body, skipping only the 20 would take 5 as the next protocol number and lose
    // protocol 2.
    const Case cases[] = {
        {"no protocols", {0x00}, {}},
        {"protocol 20 is read and dropped", {0x01, 20, 0x05}, {}},
        {"protocol 20 before protocol 2", {0x02, 20, 0x05, 0x02, 0x03}, {2}},
        {"a later pair overwrites", {0x02, 0x02, 0x03, 0x02, 0x04}, {2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Bytes frame = MakeFrame(7, 0, CRpyProtocol::kId, c.body);
        ASSERT_EQ(port.Deliver(frame), 0u);
        // Read into a message whose flags are all set: reading clears them first.
        CRpyProtocol msg(&ctrl);
        for (bool& flag : msg.present)
            flag = true;
        // The reader must end exactly at the end of the frame, also when a pair was dropped.
        EXPECT_EQ(ReadBody(msg, frame), frame.size());
        for (int number = 0; number < 16; ++number)
        {
            const bool expected =
                std::find(c.present.begin(), c.present.end(), number) != c.present.end();
            EXPECT_EQ(msg.present[number], expected) << number;
        }
    }
    const Bytes overwritten = MakeFrame(7, 0, CRpyProtocol::kId, {0x02, 0x02, 0x03, 0x02, 0x04});
    port.Deliver(overwritten);
    CRpyProtocol msg(&ctrl);
    ReadBody(msg, overwritten);
    // The flag alone cannot show which pair won; the version must be the later 4 and not 3.
    EXPECT_EQ(msg.version[2], 4u);
}

TEST(CtrlBase, IgnoresOtherVersionsUnknownIdsAndShortBodies)
{
    CtrlLink link;
    // Valid frames made first: one body is reused under a wrong version below, and all three are
    // delivered at the end.
    const Bytes reboot = Written<CReqReboot>(link.host);
    const Bytes rpyVersion = Written<CRpyVersion>(link.host);
    const Bytes protocols =
        Written<CRpyProtocol>(link.host, [](CRpyProtocol& m) { m.present[2] = true; });
    // The version 1 frame carries a complete body, so only its version can cause the refusal. The
    // short ones stop one byte early: 13 of 14 for CRpyVersion, a pair without its version byte
    // for CRpyProtocol, 3 of 4 for an address or serial, and 4 of 5 for CRpyVersionSpec, a status
    // byte and two words.
    const Bytes frames[] = {
        MakeFrame(7, 1, CReqReboot::kId, BodyOf(reboot)), // version 1
        MakeFrame(7, 0, 10),                              // unknown id
        MakeFrame(7, 0, 0xFFFFFFFF),
        MakeFrame(7, 0, CReqReboot::kId), // each body one byte short
        MakeFrame(7, 0, CRpyVersion::kId, Bytes(13, 0)),
        MakeFrame(7, 0, CRpyProtocol::kId, {0x01, 0x02}),
        MakeFrame(7, 0, CReqBoot::kId, {0, 0, 0}),
        MakeFrame(7, 0, CQryVersionSpec::kId),
        MakeFrame(7, 0, CRpyVersionSpec::kId, {0, 0, 0, 0}),
        MakeFrame(7, 0, CReqSetSerial::kId, {0, 0, 0}),
        MakeFrame(7, 0, CAckSetSerial::kId),
    };
    for (const Bytes& frame : frames)
        EXPECT_EQ(link.devicePort.Deliver(frame), 0u);
    EXPECT_TRUE(link.device.calls.empty());
    // Ignoring is silent: no handler runs and the port has nothing reported.
    EXPECT_TRUE(link.devicePort.GetReported().empty());

    // The same frames in full are taken.
    for (const Bytes& frame : {reboot, rpyVersion, protocols})
        link.devicePort.Deliver(frame);
    // Exactly these three calls, in order of delivery, show that the ignored frames left no trace
    // and did not stop the device from taking later ones.
    EXPECT_EQ(link.device.calls,
              (std::vector<std::string>{"OnReqReboot", "OnRpyVersion", "OnRpyProtocol"}));
}

} // namespace
