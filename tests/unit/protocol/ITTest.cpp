/*
 * Checks the messages of protocol 2 at two levels: the exact bytes each one writes, and what a
 * receiving protocol makes of a delivered frame. Messages are built on one recording protocol,
 * turned into a frame, and handed to a port, whose registered protocol logs the handler called and
 * keeps the message. The tests cover the fields that depend on the local version, the dispatch by
 * id in 8-bit and 7-bit mode, and malformed bodies, which are dropped without an error report.
 */
#include "protocol/Checksum16.h"
#include "tests/support/Frames.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MessageIO.h"
#include "tests/support/RecordingProtocols.h"

#include <gtest/gtest.h>
#include <memory>

using namespace Tarn::Protocol::IT;
using namespace TestSupport;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Spells out the big-endian bytes by hand, so that the expected bodies do not depend on the codec
// under test.
Bytes Be32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Both sides of an image transfer link, each side's protocol of its own version.
struct ITLink
{
    // The ports are declared before the protocols because members are initialised in declaration
    // order and each protocol is constructed with its port's address. The two ports are not
    // joined: a test carries a frame across by calling Deliver on the receiving side.
    explicit ITLink(std::uint32_t hostVersion = 4, std::uint32_t deviceVersion = 4)
        : host(&hostPort, hostVersion), device(&devicePort, deviceVersion)
    {
    }
    CLoopbackPort hostPort;
    CLoopbackPort devicePort;
    CRecordingIT host;
    CRecordingIT device;
};

TEST(ITMessages, GoldenFrames)
{
    CLoopbackPort port;
    CRecordingIT it(&port, 3);

    CQryInfo query(&it);
    // The arguments of MakeFrame are protocol, version, id and body. The version is the one the
    // protocol object was built with, here 3, and a query without fields has an empty body.
    EXPECT_EQ(WriteFrame(query), MakeFrame(2, 3, 0));

    const std::uint8_t data[] = {0xAA, 0xBB, 0xCC};
    CReqXfrData block(&it);
    block.count = 3;
    block.data = data;
    EXPECT_EQ(WriteFrame(block), MakeFrame(2, 3, 4, {0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC}));

    // The end checksum after the blocks FF FF and 01: the sum of the block sums.
    const std::uint8_t first[] = {0xFF, 0xFF};
    const std::uint8_t second[] = {0x01};
    CReqXfrEnd end(&it);
    end.checksum =
        static_cast<std::uint16_t>(Tarn::Checksum16(first, 2, 0) + Tarn::Checksum16(second, 1, 0));
    // The sum runs on across block borders: 0xFF + 0xFF + 0x01 = 0x01FF.
    EXPECT_EQ(end.checksum, 0x01FF);
    EXPECT_EQ(BodyOf(WriteFrame(end)), (Bytes{0x01, 0xFF}));

    CReqXfrBegin begin(&it);
    begin.area = 0;
    begin.entry = 0;
    begin.address = 0x08000000;
    begin.length = 3970046;
    EXPECT_EQ(BodyOf(WriteFrame(begin)),
              Concat({{0x00, 0x00, 0x00, 0x00}, Be32(0x08000000), Be32(3970046)}));

    CReqErase erase(&it);
    erase.sector = 60;
    EXPECT_EQ(BodyOf(WriteFrame(erase)), Concat({{0x00, 0x00, 0x00, 0x00}, Be32(60)}));
}

TEST(ITMessages, AcknowledgementsShareOneLayout)
{
    CLoopbackPort port;
    CRecordingIT it(&port, 4);
    const std::unique_ptr<CAckBase> acks[] = {
        std::make_unique<CAckXfrBegin>(&it), std::make_unique<CAckXfrData>(&it),
        std::make_unique<CAckXfrEnd>(&it),   std::make_unique<CAckErase>(&it),
        std::make_unique<CAckReset>(&it),    std::make_unique<CAckUpdRefChecksum>(&it),
        std::make_unique<CAckIdentify>(&it),
    };
    // Ids 15 and 17 are acknowledgements as well, but they carry further fields after the result,
    // so they are left out here.
    const std::uint32_t ids[] = {3, 5, 7, 9, 11, 19, 21};
    for (std::size_t i = 0; i < std::size(acks); ++i)
    {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(acks[i]->id, ids[i]);
        EXPECT_EQ(acks[i]->result, kNoResult);
        acks[i]->result = 0x0102;
        EXPECT_EQ(WriteFrame(*acks[i]), MakeFrame(2, 4, ids[i], {0x01, 0x02}));
    }
}

TEST(ITMessages, InfoEntriesFollowTheLocalVersion)
{
    struct Case
    {
        std::uint32_t version;
        std::size_t entryBytes;
    };
    for (const Case c : {Case{0, 12}, Case{2, 12}, Case{3, 24}, Case{4, 24}})
    {
        SCOPED_TRACE(c.version);
        ITLink link(c.version, c.version);
        CRpyInfo info(&link.host);
        info.areas[0].count = 1;
        // The initialiser follows the struct's order, sectors, sector size, address, which differs
        // from the order on the wire, where the address comes first.
        info.areas[0].entries[0] = {61, 65536, 0x08000000, {1, 2, 3, 4, 5, 6, 7, 8}, 0xABCD};
        info.areas[2].count = 2;
        info.areas[2].entries[1].address = 0x20000000;
        const Bytes frame = WriteFrame(info);
        // 18 bytes of header and CRC, a 2-byte count for each of the three areas, and 1 + 2
        // entries. Version 2 gives 18 + 6 + 36 = 60 bytes, version 3 gives 18 + 6 + 72 = 96.
        EXPECT_EQ(frame.size(), 18 + 3 * 2 + 3 * c.entryBytes);

        ASSERT_EQ(link.devicePort.Deliver(frame), 0u);
        const CRpyInfo* got = link.device.Last<CRpyInfo>();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->areas[0].count, 1);
        EXPECT_EQ(got->areas[0].entries[0].sectors, 61u);
        EXPECT_EQ(got->areas[0].entries[0].sectorSize, 65536u);
        EXPECT_EQ(got->areas[0].entries[0].address, 0x08000000u);
        // Before version 3 the two extra fields are not sent, so the receiver keeps zeros although
        // the sender had set them.
        EXPECT_EQ(got->areas[0].entries[0].extraValue, c.version >= 3 ? 0xABCDu : 0u);
        EXPECT_EQ(got->areas[0].entries[0].extraBytes[7], c.version >= 3 ? 8 : 0);
        EXPECT_EQ(got->areas[1].count, 0);
        EXPECT_EQ(got->areas[2].count, 2);
        EXPECT_EQ(got->areas[2].entries[1].address, 0x20000000u);
    }
}

TEST(ITMessages, InfoReadingWalksTheAreas)
{
    CLoopbackPort port;
    CRecordingIT it(&port, 2);
    const Bytes entry = Concat({Be32(0x1000), Be32(8), Be32(4096)});
    // Area 0 empty, area 1 with one entry, area 2 claiming 17 entries: none is read.
    port.Deliver(MakeFrame(2, 2, 1, Concat({{0x00, 0x00}, {0x00, 0x01}, entry, {0x00, 0x11}})));
    const CRpyInfo* info = it.Last<CRpyInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->areas[0].count, 0);
    EXPECT_EQ(info->areas[1].count, 1);
    EXPECT_EQ(info->areas[1].entries[0].address, 0x1000u);
    EXPECT_EQ(info->areas[1].entries[0].sectors, 8u);
    EXPECT_EQ(info->areas[1].entries[0].sectorSize, 4096u);
    // The excessive count is kept in the message, and the message still reaches its handler. Code
    // that loops over entries must therefore check the count itself.
    EXPECT_EQ(info->areas[2].count, 17);

    // The frame's version does not choose the layout: a version 4 frame read by a version 2
    // protocol still has 12-byte entries.
    port.Deliver(MakeFrame(2, 4, 1, Concat({{0x00, 0x01}, entry, {0x00, 0x00, 0x00, 0x00}})));
    // Two calls show that the version 4 frame was accepted by a version 2 protocol, so the version
    // check does not compare against the receiver's own version.
    EXPECT_EQ(it.calls.size(), 2u);
    EXPECT_EQ(it.Last<CRpyInfo>()->areas[0].entries[0].sectorSize, 4096u);

    CRpyInfo tooMany(&it);
    tooMany.areas[1].count = 17;
    // On the writing side, a count of 17 yields no frame at all instead of a shortened one.
    EXPECT_TRUE(WriteFrame(tooMany).empty());
}

TEST(ITMessages, MemWriteHasItsFourthFieldFromVersion1)
{
    const std::uint8_t data[] = {0x10, 0x20};
    for (std::uint32_t version : {0u, 1u, 4u})
    {
        SCOPED_TRACE(version);
        ITLink link(version, version);
        CReqMemWrite write(&link.host);
        write.area = 1;
        write.entry = 2;
        write.address = 0x300;
        write.extra = 0x44;
        write.count = 2;
        write.data = data;
        // In version 0 the field is absent rather than zero, so the block count follows the
        // address directly and the body is 14 bytes instead of 18.
        const Bytes extra = version >= 1 ? Be32(0x44) : Bytes{};
        const Bytes frame = WriteFrame(write);
        EXPECT_EQ(BodyOf(frame),
                  Concat({{0x00, 0x01, 0x00, 0x02}, Be32(0x300), extra, Be32(2), {0x10, 0x20}}));
        link.devicePort.Deliver(frame);
        const CReqMemWrite* got = link.device.Last<CReqMemWrite>();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->extra, version >= 1 ? 0x44u : 0u);
        EXPECT_EQ(link.device.lastBlock, (Bytes{0x10, 0x20}));
    }
}

// Each id reaches its own handler, with blocks intact, in both codec modes.
TEST(ITBase, EveryMessageReachesItsHandler)
{
    // The position in this list is the message id, and the messages array below keeps the same
    // order. A new message has to go into both at the index of its id.
    const char* handlers[] = {
        "OnQryInfo",     "OnRpyInfo",     "OnReqXfrBegin",       "OnAckXfrBegin",
        "OnReqXfrData",  "OnAckXfrData",  "OnReqXfrEnd",         "OnAckXfrEnd",
        "OnReqErase",    "OnAckErase",    "OnReqReset",          "OnAckReset",
        "OnReqChecksum", "OnRpyChecksum", "OnReqMemDump",        "OnAckMemDump",
        "OnReqMemWrite", "OnAckMemWrite", "OnReqUpdRefChecksum", "OnAckUpdRefChecksum",
        "OnReqIdentify", "OnAckIdentify"};
    // Bytes with the top bit set are included because 7-bit mode has to spread that bit over
    // neighbouring bytes.
    const std::uint8_t data[] = {0x80, 0x7F, 0x00, 0xFF, 0x55};
    for (bool midi : {false, true})
    {
        SCOPED_TRACE(midi ? "7-bit mode" : "8-bit mode");
        ITLink link;
        // The host's port serves the messages being written and the device's port the frames being
        // read, so both must use the same mode.
        link.hostPort.SetMIDIMode(midi);
        link.devicePort.SetMIDIMode(midi);
        CRecordingIT& h = link.host;
        CQryInfo m0(&h);
        CRpyInfo m1(&h);
        CReqXfrBegin m2(&h);
        CAckXfrBegin m3(&h);
        CReqXfrData m4(&h);
        m4.count = 5;
        m4.data = data;
        CAckXfrData m5(&h);
        CReqXfrEnd m6(&h);
        CAckXfrEnd m7(&h);
        CReqErase m8(&h);
        CAckErase m9(&h);
        CReqReset m10(&h);
        CAckReset m11(&h);
        CReqChecksum m12(&h);
        CRpyChecksum m13(&h);
        CReqMemDump m14(&h);
        CAckMemDump m15(&h);
        m15.count = 5;
        m15.data = data;
        CReqMemWrite m16(&h);
        m16.count = 5;
        m16.data = data;
        CAckMemWrite m17(&h);
        CReqUpdRefChecksum m18(&h);
        CAckUpdRefChecksum m19(&h);
        CReqIdentify m20(&h);
        CAckIdentify m21(&h);
        Tarn::CMsgBase* messages[] = {&m0,  &m1,  &m2,  &m3,  &m4,  &m5,  &m6,  &m7,
                                      &m8,  &m9,  &m10, &m11, &m12, &m13, &m14, &m15,
                                      &m16, &m17, &m18, &m19, &m20, &m21};
        for (std::size_t id = 0; id < std::size(messages); ++id)
        {
            SCOPED_TRACE(handlers[id]);
            // The log is emptied before each frame, so the comparison below also catches a second
            // handler being called.
            link.device.calls.clear();
            link.device.lastBlock.clear();
            const Bytes frame = WriteFrame(*messages[id]);
            ASSERT_FALSE(frame.empty());
            ASSERT_EQ(link.devicePort.Deliver(frame), 0u);
            EXPECT_EQ(link.device.calls, std::vector<std::string>{handlers[id]});
            // These are the three messages that carry a block: transfer data, memory dump
            // acknowledgement and memory write.
            if (id == 4 || id == 15 || id == 16)
            {
                EXPECT_EQ(link.device.lastBlock, Bytes(data, data + 5));
            }
        }
    }
}

TEST(ITBase, IgnoresNewerVersionsUnknownIdsAndShortBodies)
{
    ITLink link;
    // A well-formed acknowledgement, sent last to show that the dropped frames have not disturbed
    // the receiver.
    const Bytes ack = MakeFrame(2, 4, 5, {0x00, 0x00});
    struct Case
    {
        const char* name;
        Bytes frame;
        bool midi;
    };
    // Each frame is sound as a frame and faulty only in the named respect. The count near 2^32
    // matters because adding the 4 bytes of the count field to it wraps to 3 in 32 bits, which
    // would seem to fit. The missing entries need 2 * 24 = 48 bytes at version 4, but only 24
    // follow.
    const Case cases[] = {
        {"version 5", MakeFrame(2, 5, 5, {0x00, 0x00}), false},
        {"id 22", MakeFrame(2, 4, 22, {0x00, 0x00}), false},
        {"acknowledgement without result", MakeFrame(2, 4, 5, {0x00}), false},
        {"block longer than the frame", MakeFrame(2, 4, 4, Concat({Be32(4), {1, 2, 3}})), false},
        {"block count near 2^32", MakeFrame(2, 4, 4, Concat({Be32(0xFFFFFFFF), {1, 2, 3}})), false},
        {"entries missing", MakeFrame(2, 4, 1, Concat({{0x00, 0x02}, Bytes(24, 0)})), false},
        // 2000 bytes would pack into 2286; the count alone exceeds the 7-bit limit.
        {"7-bit block above 1024 bytes",
         MakeFrame(2, 4, 4, Concat({{0x00, 0x00, 0x00, 0x7D, 0x00}, Bytes(2286, 0)})), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        link.devicePort.SetMIDIMode(c.midi);
        // Zero means that the port accepted the frame. The protocol drops the message afterwards,
        // so nobody is told of an error.
        EXPECT_EQ(link.devicePort.Deliver(c.frame), 0u);
    }
    EXPECT_TRUE(link.device.calls.empty());
    EXPECT_TRUE(link.devicePort.GetReported().empty());

    link.devicePort.SetMIDIMode(false);
    link.devicePort.Deliver(ack);
    EXPECT_EQ(link.device.calls, std::vector<std::string>{"OnAckXfrData"});
    EXPECT_EQ(link.device.Last<CAckXfrData>()->result, 0);
}

} // namespace
