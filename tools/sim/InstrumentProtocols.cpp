/*
 * Plays the instrument's side of the control, image transfer and display protocols. A handler that
 * replies takes a ReplyTurn from m_sim, works out its result, which turn.failure overrides where
 * the reply has a result to carry, and passes the reply to CProtocolSide::Answer, which applies
 * the turn's other faults, sends it and prints one log line. The image transfer handlers share
 * m_transfer: a begin request fills it, data requests advance it through Store, and the end
 * request checks it and calls Commit. The display handlers share m_display, which Show prints.
 */
#include "tools/sim/InstrumentProtocols.h"

#include "protocol/Checksum16.h"
#include "tools/sim/DeviceControls.h"
#include "tools/sim/SimInstrument.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Sim
{
namespace
{

// Every reply of the instrument is small; the largest is a memory layout.
constexpr std::uint32_t kReplyBufferSize = 4096;
// At 20 cells, each cell of the bar stands for 5 percent.
constexpr std::uint32_t kBarCells = 20;

// digits is a minimum width, padded with zeros: 0x1234 with 8 digits gives "0x00001234", and a
// value needing more digits is not cut. The buffer has room for the widths of 4 and 8 used here.
std::string Hex(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string Kind(std::uint32_t kind)
{
    return std::to_string(kind) + " (" + std::string(ImageKindName(kind)) + ")";
}

// why is appended as it stands, so callers bring their own leading space or punctuation.
std::string ResultText(std::uint32_t result, const std::string& why = {})
{
    return "result=" + std::to_string(result) + why;
}

std::string FaultNote(const ReplyTurn& turn)
{
    return turn.failure ? " (fault)" : "";
}

} // namespace

// Turns null-terminated Windows-1252 text into UTF-8 for the log. Only 0x80 to 0x9F need the
// table; every other byte equals its Unicode code point. Byte 0x80 becomes U+20AC and so E2 82 AC,
// while 0xE9 stays U+00E9 and becomes C3 A9.
std::string FromWindows1252(const char* text)
{
    // 0x80 to 0x9F; 0 where the code page defines no character.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    for (const char* p = text; *p != 0; ++p)
    {
        // Where char is signed, 0x80 and above would be negative and miss both the range test and
        // the table.
        const auto byte = static_cast<unsigned char>(*p);
        char32_t c = byte;
        // Bytes the code page leaves undefined become U+FFFD, the replacement character, so that
        // they stay visible in the text.
        if (byte >= 0x80 && byte < 0xA0)
            c = kHigh[byte - 0x80] != 0 ? kHigh[byte - 0x80] : 0xFFFD;
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
        {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            // No value here exceeds 0xFFFD, so three bytes are enough and no four-byte form is
            // needed.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---- port

int CInstrumentPort::Send(Tarn::CProtocolBase*, Tarn::CBitStreamO& stream)
{
    // GetPos counts bits, hence the division. The return value can only say that sending failed,
    // so the errno value is kept for Answer, which prints it.
    m_lastError =
        m_sim.SendFrame(std::span<const std::uint8_t>(stream.GetBuffer(), stream.GetPos() / 8));
    return m_lastError == 0 ? 0 : -1;
}

std::uint32_t CInstrumentPort::GetMaxFrameSize() const
{
    return m_sim.m_options.maxFrameSize;
}

wxString CInstrumentPort::GetPortErrorText(const Tarn::PortError& error) const
{
    return wxString::Format("Port error %u", error.code);
}

// ---- shared

void CProtocolSide::Answer(const std::string& request, Tarn::CMsgBase& reply, std::uint32_t replyId,
                           const ReplyTurn& turn, const std::string& detail)
{
    // The name of the reply that was due is used in the log even when a fault withholds or
    // replaces it.
    const std::string name = ReplyName(reply.GetProtocol()->GetProtocolId(), replyId);
    std::string line = std::string(m_prefix) + " " + request + " -> ";
    if (turn.Has(ReplyFaultKind::NoReply))
    {
        // Returning here also skips the stray replies, so this fault leaves the host with nothing
        // at all.
        m_sim.PrintRequest(line + "no " + name + " (fault: reply never sent)");
        return;
    }
    std::uint8_t buffer[kReplyBufferSize];
    Tarn::CBitStreamO stream(buffer, kReplyBufferSize * 8);
    if (turn.Has(ReplyFaultKind::Unexpected))
        line +=
            WriteStandIn(replyId, stream) + " in place of " + name + " (fault: unexpected reply)";
    else
    {
        reply.Write(stream);
        line += name + (detail.empty() ? "" : " " + detail);
    }
    // XOR with a nonzero value is certain to change the last byte written. This has to come before
    // the extra byte is appended, or that byte would be altered instead. A message that did not
    // fit is left alone.
    if (turn.Has(ReplyFaultKind::BadCrc) && !stream.HasFailed())
    {
        buffer[stream.GetPos() / 8 - 1] ^= 0x5A;
        line += " (fault: wrong CRC)";
    }
    if (turn.Has(ReplyFaultKind::BadLength))
    {
        // Written once the message is complete, so its length field does not count this byte.
        stream.Write8(0);
        line += " (fault: one byte more than its length field says)";
    }
    const int copies = turn.Has(ReplyFaultKind::Duplicate) ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy)
    {
        // The first failure ends the loop, so a duplicate is not tried after it. HasFailed
        // separates a reply too large for the buffer from an error of the port.
        if (reply.GetProtocol()->Send(stream) != 0)
        {
            line +=
                stream.HasFailed()
                    ? " (not sent: it does not fit the reply buffer)"
                    : " (not delivered: " + std::string(std::strerror(m_sim.m_port->LastError())) +
                          ")";
            break;
        }
    }
    if (copies > 1)
        line += " (fault: sent twice)";
    // Strays go out after the real reply, even if that one could not be delivered. They reuse its
    // buffer, so they cannot be written any earlier.
    for (const std::uint32_t stray : turn.strays)
    {
        // Only acknowledgements of the image transfer protocol are sent this way.
        IT::CAckBase ack(reply.GetProtocol(), stray);
        ack.result = 0;
        Tarn::CBitStreamO strayStream(buffer, kReplyBufferSize * 8);
        ack.Write(strayStream);
        const bool sent = reply.GetProtocol()->Send(strayStream) == 0;
        line += ", then " + ReplyName(IT::kProtocolNumber, stray) + " result=0 unasked" +
                (sent ? "" : " (not delivered)") + " (fault: stray reply)";
    }
    m_sim.PrintRequest(line);
}

void CProtocolSide::Note(const std::string& line)
{
    m_sim.PrintRequest(std::string(m_prefix) + " " + line);
}

// Logs and drops the message; the host gets no reply to it.
void CProtocolSide::FromHost(const char* name)
{
    Note(std::string(name) + " from the host ignored");
}

// True only if the update image is running and the option is on. Otherwise the message is logged
// and dropped without a reply, so the host has to rely on its own timeout.
bool CProtocolSide::Offered(bool option, const char* protocol, const Tarn::MsgHeader& header)
{
    const std::uint32_t image = m_sim.RunningImage();
    if (image == Ctrl::ImageUpdate && option)
        return true;
    Note("message " + std::to_string(header.id) + " ignored: the " +
         std::string(ImageKindName(image)) + " image offers no " + protocol + " protocol");
    return false;
}

// ---- control protocol

CInstrumentCtrl::CInstrumentCtrl(CInstrumentPort& port, CSimInstrument& sim)
    : CCtrlBase(&port), CProtocolSide(sim, "ctrl")
{
}

// This reply has no result field, so turn.failure has no effect here; the faults that Answer
// applies still do.
void CInstrumentCtrl::OnQryVersion(const Ctrl::CQryVersion&)
{
    const ReplyTurn turn = m_sim.TakeTurn(Ctrl::kProtocolNumber, Ctrl::CRpyVersion::kId);
    Ctrl::CRpyVersion reply(this);
    reply.image = m_sim.RunningImage();
    Answer("CQryVersion", reply, Ctrl::CRpyVersion::kId, turn, "image=" + Kind(reply.image));
}

void CInstrumentCtrl::OnQryProtocol(const Ctrl::CQryProtocol&)
{
    const ReplyTurn turn = m_sim.TakeTurn(Ctrl::kProtocolNumber, Ctrl::CRpyProtocol::kId);
    const Options& options = m_sim.m_options;
    Ctrl::CRpyProtocol reply(this);
    reply.present[Ctrl::kProtocolNumber] = true;
    reply.version[Ctrl::kProtocolNumber] = Ctrl::kProtocolVersion;
    // The same condition as in Offered: under another image only the control protocol is
    // announced, because messages of the other two would be ignored. The two have to change
    // together.
    if (m_sim.RunningImage() == Ctrl::ImageUpdate)
    {
        reply.present[IT::kProtocolNumber] = options.hasIT;
        reply.version[IT::kProtocolNumber] = options.itVersion;
        reply.present[UI::kProtocolNumber] = options.hasDisplay;
        reply.version[UI::kProtocolNumber] = options.displayVersion;
    }
    // The list is taken from the reply itself, so it names only protocols marked present; a
    // version may be filled in for one that is not.
    std::string list;
    for (std::uint32_t number = 0; number < 16; ++number)
    {
        if (reply.present[number])
        {
            list += (list.empty() ? "" : ", ") + std::to_string(number) + " v" +
                    std::to_string(reply.version[number]);
        }
    }
    Answer("CQryProtocol", reply, Ctrl::CRpyProtocol::kId, turn, "protocols " + list);
}

// An image without a known version still gets a reply: the status says so, and version and build
// keep the values the reply was constructed with.
void CInstrumentCtrl::OnQryVersionSpec(const Ctrl::CQryVersionSpec& msg)
{
    const ReplyTurn turn = m_sim.TakeTurn(Ctrl::kProtocolNumber, Ctrl::CRpyVersionSpec::kId);
    const VersionAnswer answer = m_sim.VersionOf(msg.image);
    Ctrl::CRpyVersionSpec reply(this);
    std::string detail = "status=3 (no version)";
    reply.status = Ctrl::CRpyVersionSpec::kNoVersion;
    if (answer.known)
    {
        reply.status = 0;
        reply.version = answer.version;
        reply.build = answer.build;
        detail = "status=0 version=" + std::to_string(answer.version) +
                 " build=" + std::to_string(answer.build);
    }
    Answer("CQryVersionSpec image=" + Kind(msg.image), reply, Ctrl::CRpyVersionSpec::kId, turn,
           detail);
}

void CInstrumentCtrl::OnReqReboot(const Ctrl::CReqReboot& msg)
{
    // Checked before Restart, which therefore never gets a kind outside the range from here.
    if (msg.image >= kImageKinds)
    {
        Note("CReqReboot image=" + std::to_string(msg.image) + " ignored: no such image");
        return;
    }
    // Logged before the restart, so that the request stands ahead of whatever the restart prints.
    // No reply is sent.
    Note("CReqReboot image=" + Kind(msg.image));
    m_sim.Restart(msg.image);
}

// Only logged: nothing is started, and the host gets no answer.
void CInstrumentCtrl::OnReqBoot(const Ctrl::CReqBoot& msg)
{
    Note("CReqBoot address=" + Hex(msg.address, 8) + " ignored: no code image to start there");
}

// The serial number is never changed. An injected failure only replaces the refusal code.
void CInstrumentCtrl::OnReqSetSerial(const Ctrl::CReqSetSerial& msg)
{
    const ReplyTurn turn = m_sim.TakeTurn(Ctrl::kProtocolNumber, Ctrl::CAckSetSerial::kId);
    Ctrl::CAckSetSerial reply(this);
    reply.result = turn.failure.value_or(kResultNotSupported);
    Answer("CReqSetSerial serial=" + std::to_string(msg.serial), reply, Ctrl::CAckSetSerial::kId,
           turn, ResultText(reply.result, " (the serial number is fixed)"));
}

// Writes a well-formed reply of another kind than the one due. A due CRpyVersion therefore needs
// its own substitute; every other reply can be replaced by CRpyVersion.
std::string CInstrumentCtrl::WriteStandIn(std::uint32_t replyId, Tarn::CBitStreamO& stream)
{
    if (replyId == Ctrl::CRpyVersion::kId)
    {
        Ctrl::CRpyProtocol other(this);
        other.present[Ctrl::kProtocolNumber] = true;
        other.Write(stream);
        return "CRpyProtocol";
    }
    Ctrl::CRpyVersion other(this);
    other.image = m_sim.RunningImage();
    other.Write(stream);
    return "CRpyVersion";
}

// ---- image transfer protocol

CInstrumentIT::CInstrumentIT(CInstrumentPort& port, CSimInstrument& sim, std::uint32_t version)
    : CITBase(&port, version), CProtocolSide(sim, "it")
{
}

// Filters before the base class decodes anything, so the handlers below run only while the
// protocol is offered.
void CInstrumentIT::Receive(Tarn::CBitStreamI& stream, const Tarn::MsgHeader& header)
{
    if (Offered(m_sim.m_options.hasIT, "image transfer", header))
        CITBase::Receive(stream, header);
}

// Describes the flash as entry 0 of area 0, the one target that the erase and begin handlers
// accept.
void CInstrumentIT::OnQryInfo(const IT::CQryInfo&)
{
    const ReplyTurn turn = m_sim.TakeTurn(IT::kProtocolNumber, IT::CRpyInfo::kId);
    const Options& options = m_sim.m_options;
    IT::CRpyInfo reply(this);
    reply.areas[0].count = 1;
    IT::MemoryEntry& flash = reply.areas[0].entries[0];
    flash.address = options.flashAddress;
    flash.sectors = options.sectors;
    flash.sectorSize = options.sectorSize;
    Answer("CQryInfo", reply, IT::CRpyInfo::kId, turn,
           "flash " + std::to_string(options.sectors) + " sectors of " +
               std::to_string(options.sectorSize) + " bytes at " + Hex(options.flashAddress, 8));
}

// The checks run in order: injected failure, bad target, sector set to fail, real erase. A sector
// that is both out of range and listed in failedErases therefore gets kResultBadTarget.
void CInstrumentIT::OnReqErase(const IT::CReqErase& msg)
{
    const std::string request = "CReqErase area=" + std::to_string(msg.area) +
                                " entry=" + std::to_string(msg.entry) +
                                " sector=" + std::to_string(msg.sector);
    const ReplyTurn turn = m_sim.TakeTurn(IT::kProtocolNumber, IT::CAckErase::kId);
    const Options& options = m_sim.m_options;
    IT::CAckErase ack(this);
    std::string why = FaultNote(turn);
    const auto failed = options.failedErases.find(msg.sector);
    if (turn.failure)
        ack.result = *turn.failure;
    else if (msg.area != 0 || msg.entry != 0 || msg.sector >= options.sectors)
        ack.result = kResultBadTarget;
    else if (failed != options.failedErases.end())
    {
        ack.result = failed->second;
        why = " (fault: this sector does not erase)";
    }
    else
    {
        // Pause returning false means the device was unplugged meanwhile: the sector is not erased
        // and no acknowledgement is sent. A delay of zero skips the pause altogether.
        if (options.eraseDelay.count() > 0 && !m_sim.Pause(options.eraseDelay))
        {
            Note(request + " interrupted: unplugged");
            return;
        }
        ack.result =
            m_sim.Flash()->EraseSector(msg.sector) == 0 ? kResultOk : kResultFlashFileError;
    }
    Answer(request, ack, IT::CAckErase::kId, turn, ResultText(ack.result, why));
}

// Accepts a range only if it lies wholly inside the flash. With flash at 0x1000 and a size of
// 0x800, address 0x1700 and length 0x200 give offset 0x700 and end 0x900, which is refused.
void CInstrumentIT::OnReqXfrBegin(const IT::CReqXfrBegin& msg)
{
    const std::string request =
        "CReqXfrBegin area=" + std::to_string(msg.area) + " entry=" + std::to_string(msg.entry) +
        " address=" + Hex(msg.address, 8) + " length=" + std::to_string(msg.length);
    const ReplyTurn turn = m_sim.TakeTurn(IT::kProtocolNumber, IT::CAckXfrBegin::kId);
    const Options& options = m_sim.m_options;
    const std::uint64_t size = static_cast<std::uint64_t>(options.sectors) * options.sectorSize;
    // Kept in 64 bits so that adding the length cannot wrap. For an address below the flash the
    // subtraction itself wraps, so the condition tests that case before it uses offset.
    const std::uint64_t offset = std::uint64_t{msg.address} - options.flashAddress;
    IT::CAckXfrBegin ack(this);
    if (turn.failure)
        ack.result = *turn.failure;
    else if (msg.area != 0 || msg.entry != 0 || msg.address < options.flashAddress ||
             offset + msg.length > size)
        ack.result = kResultBadTarget;
    else
    {
        // A good begin replaces a transfer still in progress, with a fresh sum and no held bytes.
        // A refused one leaves the earlier transfer as it was.
        m_transfer = Transfer();
        m_transfer.active = true;
        m_transfer.start = static_cast<std::uint32_t>(offset);
        m_transfer.next = m_transfer.start;
        m_transfer.remaining = msg.length;
        // An image shorter than kHeldBack is held back whole, so none of it reaches the flash
        // before the end request.
        m_transfer.heldEnd = m_transfer.start + std::min(msg.length, kHeldBack);
        ack.result = kResultOk;
    }
    Answer(request, ack, IT::CAckXfrBegin::kId, turn, ResultText(ack.result, FaultNote(turn)));
}

// An injected failure leaves the transfer untouched: the bytes are neither stored nor summed, and
// the host can send the same data again.
void CInstrumentIT::OnReqXfrData(const IT::CReqXfrData& msg)
{
    const std::string request = "CReqXfrData " + std::to_string(msg.count) + " bytes";
    const ReplyTurn turn = m_sim.TakeTurn(IT::kProtocolNumber, IT::CAckXfrData::kId);
    IT::CAckXfrData ack(this);
    std::string why = FaultNote(turn);
    if (turn.failure)
        ack.result = *turn.failure;
    else if (!m_transfer.active)
        ack.result = kResultNoTransfer;
    else if (msg.count > m_transfer.remaining)
    {
        // The surplus packet is dropped whole, not stored up to the announced length, and the
        // transfer ends.
        Abandon();
        ack.result = kResultTooMuchData;
        why = " (more than announced: transfer abandoned)";
    }
    else
    {
        // The address is put into the text first because Store moves next on, or abandons the
        // transfer.
        why = " (" + Hex(m_sim.m_options.flashAddress + m_transfer.next, 8) + ")";
        ack.result = Store(msg.data, msg.count);
        if (ack.result == kResultNotErased)
            why = " (flash not erased: transfer abandoned)";
    }
    Answer(request, ack, IT::CAckXfrData::kId, turn, ResultText(ack.result, why));
}

// Missing bytes are checked before the sum, since the sum of an incomplete image says nothing. An
// injected failure keeps the transfer, so the end request can be repeated.
void CInstrumentIT::OnReqXfrEnd(const IT::CReqXfrEnd& msg)
{
    const std::string request = "CReqXfrEnd checksum=" + Hex(msg.checksum, 4);
    const ReplyTurn turn = m_sim.TakeTurn(IT::kProtocolNumber, IT::CAckXfrEnd::kId);
    IT::CAckXfrEnd ack(this);
    std::string why = FaultNote(turn);
    if (turn.failure)
        ack.result = *turn.failure;
    else if (!m_transfer.active)
        ack.result = kResultNoTransfer;
    else if (m_transfer.remaining != 0)
    {
        // The text reads m_transfer, so it is made before Abandon; the checksum case below keeps
        // the same order.
        why = " (" + std::to_string(m_transfer.remaining) + " bytes missing: transfer abandoned)";
        Abandon();
        ack.result = kResultDataMissing;
    }
    else if (msg.checksum != m_transfer.sum)
    {
        why = " (received bytes sum to " + Hex(m_transfer.sum, 4) + ": transfer abandoned)";
        Abandon();
        ack.result = kResultChecksumMismatch;
    }
    else
    {
        // Commit comes before FlashOsVersion, so the log describes the flash with the held bytes
        // in place. OnUpdateWritten is called only if they were written.
        ack.result = Commit();
        why = "; the flash holds " + DescribeOs(m_sim.FlashOsVersion());
        if (ack.result == kResultOk)
            m_sim.OnUpdateWritten();
    }
    Answer(request, ack, IT::CAckXfrEnd::kId, turn, ResultText(ack.result, why));
}

// Stores one packet: the part below heldEnd goes to memory, the rest straight to flash. The caller
// has made sure that count does not exceed remaining.
std::uint16_t CInstrumentIT::Store(const std::uint8_t* data, std::uint32_t count)
{
    auto flash = m_sim.Flash();
    // Tests the whole packet, the held part included, so unerased flash at the start of the range
    // is reported now and not only when Commit writes there.
    if (!flash->IsErased(m_transfer.next, count))
    {
        Abandon();
        return kResultNotErased;
    }
    // With a transfer starting at 0 and heldEnd at 100, a 64-byte packet at 64 has 36 bytes held;
    // the other 28 are programmed at 100. Once next reaches heldEnd, held is 0.
    const std::uint32_t held = m_transfer.next < m_transfer.heldEnd
                                   ? std::min(count, m_transfer.heldEnd - m_transfer.next)
                                   : 0;
    // Held bytes stay out of the flash until Commit, so a transfer that breaks off or fails its
    // checksum leaves the start of its range unwritten.
    m_transfer.held.insert(m_transfer.held.end(), data, data + held);
    int error = 0;
    if (count > held)
        error = flash->Program(m_transfer.next + held,
                               std::span<const std::uint8_t>(data + held, count - held));
    // Continues the running sum over every byte in order of arrival, held or not, because the
    // host's checksum is compared with the sum of the whole image.
    m_transfer.sum = Tarn::Checksum16(data, count, m_transfer.sum);
    // The counters move on even when programming failed; the error goes back to the host, but the
    // transfer stays active.
    m_transfer.next += count;
    m_transfer.remaining -= count;
    return error == 0 ? kResultOk : kResultFlashFileError;
}

// Writes the held start of the image as the last step of a transfer.
std::uint16_t CInstrumentIT::Commit()
{
    // Moving takes the held bytes but leaves plain members such as active unchanged, so Abandon is
    // still needed. It runs before programming, which ends the transfer even if the write fails.
    const Transfer done = std::move(m_transfer);
    Abandon();
    return m_sim.Flash()->Program(done.start, done.held) == 0 ? kResultOk : kResultFlashFileError;
}

// Drops the current transfer without touching the flash: bytes already programmed stay there. With
// an injected failure the transfer goes on.
void CInstrumentIT::OnReqReset(const IT::CReqReset&)
{
    const ReplyTurn turn = m_sim.TakeTurn(IT::kProtocolNumber, IT::CAckReset::kId);
    IT::CAckReset ack(this);
    ack.result = turn.failure.value_or(kResultOk);
    if (!turn.failure)
        Abandon();
    Answer("CReqReset", ack, IT::CAckReset::kId, turn, ResultText(ack.result, FaultNote(turn)));
}

void CInstrumentIT::OnReqChecksum(const IT::CReqChecksum&)
{
    const ReplyTurn turn = m_sim.TakeTurn(IT::kProtocolNumber, IT::CRpyChecksum::kId);
    IT::CRpyChecksum reply(this);
    // This reply carries an 8-bit status where the others have a result, hence the cast.
    reply.status = static_cast<std::uint8_t>(turn.failure.value_or(kResultNotSupported));
    Answer("CReqChecksum", reply, IT::CRpyChecksum::kId, turn,
           "status=" + std::to_string(reply.status) + " (not supported)");
}

// Refuses a request with the acknowledgement type that belongs to it. Reply needs a kId, a result
// and a constructor taking the protocol.
template <typename Reply>
void CInstrumentIT::NotSupported(const char* request)
{
    const ReplyTurn turn = m_sim.TakeTurn(IT::kProtocolNumber, Reply::kId);
    Reply reply(this);
    reply.result = turn.failure.value_or(kResultNotSupported);
    Answer(request, reply, Reply::kId, turn, ResultText(reply.result, " (not supported)"));
}

void CInstrumentIT::OnReqMemDump(const IT::CReqMemDump&)
{
    NotSupported<IT::CAckMemDump>("CReqMemDump");
}

void CInstrumentIT::OnReqMemWrite(const IT::CReqMemWrite&)
{
    NotSupported<IT::CAckMemWrite>("CReqMemWrite");
}

void CInstrumentIT::OnReqUpdRefChecksum(const IT::CReqUpdRefChecksum&)
{
    NotSupported<IT::CAckUpdRefChecksum>("CReqUpdRefChecksum");
}

void CInstrumentIT::OnReqIdentify(const IT::CReqIdentify&)
{
    NotSupported<IT::CAckIdentify>("CReqIdentify");
}

// CAckXfrBegin stands in for every other reply and CAckXfrEnd for CAckXfrBegin, so the id always
// differs from the one due. The result is success, leaving the id as what the host must notice.
std::string CInstrumentIT::WriteStandIn(std::uint32_t replyId, Tarn::CBitStreamO& stream)
{
    IT::CAckBase other(this, replyId == IT::CAckXfrBegin::kId ? IT::CAckXfrEnd::kId
                                                              : IT::CAckXfrBegin::kId);
    other.result = kResultOk;
    other.Write(stream);
    return ReplyName(IT::kProtocolNumber, other.id) + " result=0";
}

// ---- display protocol

CInstrumentUI::CInstrumentUI(CInstrumentPort& port, CSimInstrument& sim)
    : CUIBase(&port), CProtocolSide(sim, "ui")
{
}

// Messages that are not offered stop here, before the base class decodes them or a handler can
// change the display.
void CInstrumentUI::Receive(Tarn::CBitStreamI& stream, const Tarn::MsgHeader& header)
{
    if (Offered(m_sim.m_options.hasDisplay, "display", header))
        CUIBase::Receive(stream, header);
}

// The elements are filled in even when an injected failure sets the result.
void CInstrumentUI::OnQryInfo(const UI::CQryInfo&)
{
    const ReplyTurn turn = m_sim.TakeTurn(UI::kProtocolNumber, UI::CRpyInfo::kId);
    UI::CRpyInfo reply(this);
    reply.result = turn.failure.value_or(kResultOk);
    // An element whose first value is 0 shows text; the first element's second value above 1
    // asks for a progress bar rather than a number.
    const UI::DisplayElement textLine{{0, 2, UI::kMaxTextKept}};
    const UI::DisplayElement progress{{2, 1, 100}};
    std::string detail = ResultText(reply.result, FaultNote(turn));
    if (m_sim.m_options.progressOnly)
    {
        // Progress is now the first element, and its second value is 1, so by the rule above this
        // display asks for a number and not a bar.
        reply.count = 1;
        reply.elements[0] = progress;
        detail += ", a progress value only";
    }
    else
    {
        reply.count = 2;
        reply.elements[0] = textLine;
        reply.elements[1] = progress;
        detail += ", a text line and a progress bar";
    }
    Answer("CQryInfo", reply, UI::CRpyInfo::kId, turn, detail);
}

void CInstrumentUI::OnReqBegin(const UI::CReqBegin&)
{
    const ReplyTurn turn = m_sim.TakeTurn(UI::kProtocolNumber, UI::CAckBegin::kId);
    UI::CAckBegin ack(this);
    ack.result = turn.failure.value_or(kResultOk);
    if (!turn.failure)
    {
        // session is set after Reset, so that clearing the display cannot undo it.
        Reset();
        m_display.session = true;
    }
    Answer("CReqBegin", ack, UI::CAckBegin::kId, turn, ResultText(ack.result, FaultNote(turn)));
    // Show follows Answer so that the display line comes after the request's own log line. It runs
    // after a failure too and then prints the unchanged display.
    Show();
}

void CInstrumentUI::OnReqEnd(const UI::CReqEnd&)
{
    const ReplyTurn turn = m_sim.TakeTurn(UI::kProtocolNumber, UI::CAckEnd::kId);
    UI::CAckEnd ack(this);
    ack.result = turn.failure.value_or(kResultOk);
    if (!turn.failure)
        Reset();
    Answer("CReqEnd", ack, UI::CAckEnd::kId, turn, ResultText(ack.result, FaultNote(turn)));
    Show();
}

// Text requests get no acknowledgement. A display with progress only leaves m_display.text alone,
// so the text cannot turn up in later lines.
void CInstrumentUI::OnReqText(const UI::CReqText& msg)
{
    const std::string text = FromWindows1252(msg.text);
    Note("CReqText \"" + text + "\"");
    if (m_sim.m_options.progressOnly)
    {
        m_sim.Print("display | (shows no text)");
        return;
    }
    m_display.text = text;
    Show();
}

// Not acknowledged either, and accepted outside a session. The value is kept as sent; only the
// drawing of the bar limits it.
void CInstrumentUI::OnReqProgress(const UI::CReqProgress& msg)
{
    Note("CReqProgress style=" + std::to_string(msg.style) +
         " progress=" + std::to_string(msg.progress));
    m_display.progress = msg.progress;
    m_display.style = msg.style;
    Show();
}

void CInstrumentUI::Show()
{
    // Progress is optional, so a reported 0 still counts as something to show and prints "0%".
    // Only with neither text nor progress does the idle line appear.
    if (m_display.text.empty() && !m_display.progress)
    {
        m_sim.Print(m_display.session ? "display | update mode"
                                      : "display | " + std::string(kProduct));
        return;
    }
    std::string line = "display | " + m_display.text;
    if (m_display.progress)
    {
        const std::uint32_t value = *m_display.progress;
        // Without text the line still ends in the separator, and the gap is left out.
        if (!line.ends_with("| "))
            line += "  ";
        if (m_display.style == 1)
        {
            // Rounds down: 45 fills 9 of 20 cells and 99 fills 19. The limit of 100 also keeps
            // kBarCells - filled from wrapping below zero. The number printed after the bar is not
            // limited, so 130 shows a full bar and "130%".
            const std::uint32_t filled = std::min(value, 100u) * kBarCells / 100;
            line += "[" + std::string(filled, '#') + std::string(kBarCells - filled, '.') + "] ";
        }
        line += std::to_string(value) + "%";
    }
    m_sim.Print(line);
}

// Swaps the two acknowledgements: a due CAckBegin gets CAckEnd, and any other reply gets
// CAckBegin, so the host never receives the kind it waits for.
std::string CInstrumentUI::WriteStandIn(std::uint32_t replyId, Tarn::CBitStreamO& stream)
{
    if (replyId == UI::CAckBegin::kId)
    {
        UI::CAckEnd other(this);
        other.Write(stream);
        return "CAckEnd result=0";
    }
    UI::CAckBegin other(this);
    other.Write(stream);
    return "CAckBegin result=0";
}

} // namespace Sim
