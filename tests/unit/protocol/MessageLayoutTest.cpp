/*
 * Pins the body bytes of the control, image transfer and display messages. Each test fills the
 * fields of one message after another with distinct values and passes them, with the expected
 * bytes, to a shared helper that writes, compares, reads back and writes again. Because
 * neighbouring bytes differ, swapped fields, a wrong width or a wrong byte order all change the
 * result. When a field is added or moved, the bytes here have to be changed by hand.
 */
#include "tests/support/Frames.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MessageIO.h"
#include "tests/support/RecordingProtocols.h"

#include <cstring>
#include <gtest/gtest.h>
#include <typeinfo>

// Every message with a body, each field given its own value, against its body as the protocols
// lay it out. Writing and reading run one field list, so a field out of place would still read
// back as written: only bodies written down here catch it.

using namespace TestSupport;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Writes msg, compares its body, then reads the frame into a fresh message, which must write the
// same frame again: the reader restores every field that the writer sent.
template <typename Msg, typename Fill>
void ExpectLayout(CLoopbackPort& port, Tarn::CProtocolBase& protocol, Fill fill, const Bytes& body)
{
    // The type name tells which message failed, since all of them share these assertions. Some
    // compilers print it in mangled form.
    SCOPED_TRACE(typeid(Msg).name());
    // The message takes its version from the protocol it is bound to, so the protocol passed in
    // decides which optional fields appear in the body.
    Msg msg(&protocol);
    fill(msg);
    const Bytes frame = WriteFrame(msg);
    EXPECT_EQ(BodyOf(frame), body);
    port.Deliver(frame);
    Msg read(&protocol);
    // Zero from ReadBody means that the body could not be read. The assertion leaves only this
    // helper, so the calling test goes on with its next message.
    ASSERT_NE(ReadBody(read, frame), 0u);
    // Comparing frames instead of fields lets one helper serve every message type. It is enough
    // because the first frame has already been checked against the literal body.
    EXPECT_EQ(WriteFrame(read), frame);
}

TEST(MessageLayout, ControlBodies)
{
    namespace Ctrl = Tarn::Protocol::Ctrl;
    CLoopbackPort port;
    CRecordingCtrl ctrl(&port);
    // The widths run 1, 1, 2, 1, 1, 2, 2 and 4, which makes 14 bytes with no padding between the
    // fields.
    ExpectLayout<Ctrl::CRpyVersion>(
        port, ctrl,
        [](Ctrl::CRpyVersion& m)
        {
            m.firstByte = 0x11;
            m.secondByte = 0x22;
            m.firstWord = 0x3344;
            m.image = 0x55;
            m.thirdByte = 0x66;
            m.secondWord = 0x7788;
            m.thirdWord = 0x99AA;
            m.longWord = 0xBBCCDDEE;
        },
        {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
    ExpectLayout<Ctrl::CReqBoot>(port, ctrl, [](Ctrl::CReqBoot& m) { m.address = 0x01020304; },
                                 {1, 2, 3, 4});
    ExpectLayout<Ctrl::CQryVersionSpec>(port, ctrl, [](Ctrl::CQryVersionSpec& m) { m.image = 5; },
                                        {5});
    ExpectLayout<Ctrl::CRpyVersionSpec>(port, ctrl,
                                        [](Ctrl::CRpyVersionSpec& m)
                                        {
                                            m.status = 1;
                                            // 312 is 0x0138, so it appears as 01 38. It is the one
                                            // value here whose bytes cannot be read off the source
                                            // directly.
                                            m.version = 312;
                                            m.build = 0x0203;
                                        },
                                        {0x01, 0x01, 0x38, 0x02, 0x03});
    ExpectLayout<Ctrl::CReqSetSerial>(
        port, ctrl, [](Ctrl::CReqSetSerial& m) { m.serial = 0x0A0B0C0D; }, {10, 11, 12, 13});
    ExpectLayout<Ctrl::CAckSetSerial>(port, ctrl, [](Ctrl::CAckSetSerial& m) { m.result = 7; },
                                      {7});
}

TEST(MessageLayout, ImageTransferBodies)
{
    namespace IT = Tarn::Protocol::IT;
    CLoopbackPort port;
    // Version 4 carries every optional field.
    CRecordingIT it(&port, 4);
    const std::uint8_t data[] = {0xA1, 0xA2, 0xA3};
    const Bytes range{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    // A generic lambda, because the two messages that share this 12-byte layout are separate types
    // with equal field names.
    const auto fillRange = [](auto& m)
    {
        m.area = 0x0102;
        m.entry = 0x0304;
        m.address = 0x05060708;
        m.length = 0x090A0B0C;
    };
    ExpectLayout<IT::CReqXfrBegin>(port, it, fillRange, range);
    ExpectLayout<IT::CReqMemDump>(port, it, fillRange, range);
    ExpectLayout<IT::CReqErase>(port, it,
                                [](IT::CReqErase& m)
                                {
                                    m.area = 0x0102;
                                    m.entry = 0x0304;
                                    m.sector = 0x05060708;
                                },
                                {1, 2, 3, 4, 5, 6, 7, 8});
    // The message is given the array itself and not a copy, so the array has to outlive the write.
    // It is declared at the top of the test for that reason.
    ExpectLayout<IT::CReqXfrData>(port, it,
                                  [&data](IT::CReqXfrData& m)
                                  {
                                      m.count = 3;
                                      m.data = data;
                                  },
                                  {0, 0, 0, 3, 0xA1, 0xA2, 0xA3});
    ExpectLayout<IT::CReqXfrEnd>(port, it, [](IT::CReqXfrEnd& m) { m.checksum = 0x1234; },
                                 {0x12, 0x34});
    // Area and entry take one byte each in this message, while the transfer, dump, erase and write
    // requests use two bytes for each.
    ExpectLayout<IT::CReqChecksum>(port, it,
                                   [](IT::CReqChecksum& m)
                                   {
                                       m.area = 1;
                                       m.entry = 2;
                                       m.address = 0x03040506;
                                       m.length = 0x0708090A;
                                   },
                                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ExpectLayout<IT::CRpyChecksum>(port, it,
                                   [](IT::CRpyChecksum& m)
                                   {
                                       // The checksum is 32 bits wide here, unlike the 16-bit one
                                       // that ends a transfer.
                                       m.status = 5;
                                       m.checksum = 0x0A0B0C0D;
                                   },
                                   {5, 10, 11, 12, 13});
    ExpectLayout<IT::CAckMemDump>(port, it,
                                  [&data](IT::CAckMemDump& m)
                                  {
                                      m.result = 0x0102;
                                      // The count is smaller than the array on purpose: only A1
                                      // and A2 may appear, which shows that the count alone sets
                                      // the length of the block.
                                      m.count = 2;
                                      m.data = data;
                                  },
                                  {1, 2, 0, 0, 0, 2, 0xA1, 0xA2});
    ExpectLayout<IT::CReqMemWrite>(port, it,
                                   [&data](IT::CReqMemWrite& m)
                                   {
                                       m.area = 0x0102;
                                       m.entry = 0x0304;
                                       m.address = 0x05060708;
                                       // The optional field sits between the address and the block
                                       // count, so leaving it out for an old version shifts
                                       // everything behind it by four bytes.
                                       m.extra = 0x090A0B0C;
                                       m.count = 1;
                                       m.data = data;
                                   },
                                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 1, 0xA1});
    ExpectLayout<IT::CAckMemWrite>(port, it,
                                   [](IT::CAckMemWrite& m)
                                   {
                                       m.result = 0x0102;
                                       m.value = 0x03040506;
                                   },
                                   {1, 2, 3, 4, 5, 6});
    ExpectLayout<IT::CRpyInfo>(port, it,
                               [](IT::CRpyInfo& m)
                               {
                                   // Only the middle area has an entry. The empty areas still send
                                   // their 2-byte counts, so the body is 2 + 2 + 24 + 2 = 30
                                   // bytes.
                                   m.areas[1].count = 1;
                                   IT::MemoryEntry& entry = m.areas[1].entries[0];
                                   entry.address = 0x01020304;
                                   entry.sectors = 0x05060708;
                                   entry.sectorSize = 0x090A0B0C;
                                   // Eight different values, so that a reversed or shifted copy of
                                   // the array would show.
                                   for (std::uint8_t i = 0; i < 8; ++i)
                                       entry.extraBytes[i] = static_cast<std::uint8_t>(0xE0 + i);
                                   entry.extraValue = 0x0D0E0F10;
                               },
                               {0,    0,    0,    1,    1,  2,  3,    4,    5,    6,
                                7,    8,    9,    10,   11, 12, 0xE0, 0xE1, 0xE2, 0xE3,
                                0xE4, 0xE5, 0xE6, 0xE7, 13, 14, 15,   16,   0,    0});
}

TEST(MessageLayout, DisplayBodies)
{
    namespace UI = Tarn::Protocol::UI;
    CLoopbackPort port;
    CRecordingUI ui(&port);
    // The result is 32 bits wide in this protocol, whereas the acknowledgements of the image
    // transfer protocol carry 16 bits.
    ExpectLayout<UI::CAckBegin>(port, ui, [](UI::CAckBegin& m) { m.result = 0x01020304; },
                                {1, 2, 3, 4});
    ExpectLayout<UI::CRpyInfo>(port, ui,
                               [](UI::CRpyInfo& m)
                               {
                                   m.result = 0x01020304;
                                   // The count is a single byte, and only that many elements of
                                   // three bytes each are written: 4 + 1 + 2 * 3 = 11 bytes.
                                   m.count = 2;
                                   m.elements[0] = {{5, 6, 7}};
                                   m.elements[1] = {{8, 9, 10}};
                               },
                               {1, 2, 3, 4, 2, 5, 6, 7, 8, 9, 10});
    ExpectLayout<UI::CReqText>(port, ui,
                               [](UI::CReqText& m)
                               {
                                   m.leading[0] = 1;
                                   m.leading[1] = 2;
                                   m.leading[2] = 3;
                                   // The text is sent as a 4-byte length followed by its
                                   // characters. The terminating zero that strcpy stores is
                                   // neither counted nor sent, so "Hi" has length 2.
                                   std::strcpy(m.text, "Hi");
                               },
                               {1, 2, 3, 0, 0, 0, 2, 'H', 'i'});
}

} // namespace
