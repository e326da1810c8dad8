/*
 * Keeps the table of protocols, routes received frames to them, and builds and checks the USB
 * frame format. On the way in, Receive checks the frame, stores its header in m_header and calls
 * the protocol in the slot, whose messages fetch that header through ReadHeader and step over the
 * CRC with ReadTrailer. On the way out, WriteHeader comes first, the body next and WriteTrailer
 * last, because length and CRC are known only once the body is written.
 */
#include "protocol/PortBase.h"

#include "protocol/CRC16.h"
#include "protocol/ProtocolBase.h"
#include "protocol/ProtocolDummy.h"
#include "protocol/Trace.h"

#include <wx/translation.h>

namespace Tarn
{

namespace
{

std::uint32_t Refused(std::uint32_t error, std::uint32_t count)
{
    TARN_TRACE(kTraceProtocol, "frame in refused: error %u, %u bytes", error, count);
    return error;
}

// The message id that WriteHeader put into a frame being finished, for the trace.
std::uint32_t SentId(const std::uint8_t* frame, std::uint32_t length)
{
    // The id follows the length, protocol number and version, four bytes each; bytes 00 00 01 02
    // there give 258.
    constexpr std::uint32_t kIdOffset = 12;
    if (length < kFrameHeaderSize)
        return 0;
    return std::uint32_t{frame[kIdOffset]} << 24 | std::uint32_t{frame[kIdOffset + 1]} << 16 |
           std::uint32_t{frame[kIdOffset + 2]} << 8 | frame[kIdOffset + 3];
}

} // namespace

CPortBase::CPortBase()
{
    // With the dummy in place from the start, Receive and the notification loops can call through
    // a slot without a null test.
    m_protocols.fill(&CProtocolDummy::Get());
}

CPortBase::~CPortBase() = default;

std::uint32_t CPortBase::RegisterProtocol(CProtocolBase* protocol)
{
    if (protocol == nullptr)
        return kProtocolSlots;
    const std::uint32_t number = protocol->GetProtocolId();
    if (number < kProtocolSlots)
        m_protocols[number] = protocol;
    return number;
}

std::uint32_t CPortBase::UnregisterProtocol(CProtocolBase* protocol)
{
    if (protocol == nullptr)
        return kProtocolSlots;
    const std::uint32_t number = protocol->GetProtocolId();
    if (number < kProtocolSlots)
        m_protocols[number] = &CProtocolDummy::Get();
    return number;
}

wxString CPortBase::GetErrorText(const PortError& error) const
{
    switch (error.code)
    {
    case PortFailure:
        return _("Port failure");
    case MessageCRCError:
        return _("Message CRC error");
    case BufferSizeError:
        return _("Buffer size error");
    case UnknownProtocol:
        return _("Unknown protocol");
    case UnregisteredProtocol:
        return _("Unregistered protocol");
    case SendFailed:
        return _("Send failed");
    case UnknownMessage:
        return _("Unknown message");
    default:
        return GetPortErrorText(error);
    }
}

bool CPortBase::IsRegistered(const CProtocolBase* protocol) const
{
    if (protocol == nullptr)
        return false;
    // Addresses are compared, not protocol numbers, so a protocol replaced by another of the same
    // number is no longer found.
    for (const CProtocolBase* slot : m_protocols)
    {
        if (slot == protocol)
            return true;
    }
    return false;
}

void CPortBase::NotifyConnect()
{
    TARN_TRACE(kTraceProtocol, "port connected");
    for (std::uint32_t i = 0; i < kProtocolSlots; ++i)
        m_protocols[i]->OnConnect();
}

void CPortBase::NotifyDisconnect()
{
    TARN_TRACE(kTraceProtocol, "port disconnected");
    for (std::uint32_t i = 0; i < kProtocolSlots; ++i)
        m_protocols[i]->OnDisconnect();
}

void CPortBase::NotifyError(const PortError& error)
{
    TARN_TRACE(kTraceProtocol, "port error %u (detail %u)", error.code, error.detail);
    for (std::uint32_t i = 0; i < kProtocolSlots; ++i)
        m_protocols[i]->OnError(error);
}

std::uint32_t CPortUSBBase::Receive(CBitStreamI& stream)
{
    const std::uint32_t count = stream.GetSize() / 8;
    // Too short for a header and a CRC: none of its fields can be trusted to be there.
    if (count < kFrameHeaderSize + kFrameTrailerSize)
        return Refused(BufferSizeError, count);
    stream.SetPos(0);
    if (stream.Read32() != count)
        return Refused(BufferSizeError, count);
    // The CRC is peeked at its own bit offset, so the read position stays just after the length
    // field and the next Read32 gets the protocol number. In a 20-byte frame the CRC sits at bit
    // 144 and covers bytes 0 to 17.
    const std::uint32_t crc = stream.PeekBits((count - kFrameTrailerSize) * 8, 16);
    if (crc != CCRC16().Compute(stream.GetBuffer(), count - kFrameTrailerSize).GetValue())
        return Refused(MessageCRCError, count);
    const std::uint32_t protocol = stream.Read32();
    if (protocol >= kProtocolSlots)
        return Refused(UnknownProtocol, count);
    // Filled before the slot is called, since ReadHeader copies m_header during the dispatch.
    m_header.protocol = protocol;
    m_header.version = stream.Read32();
    m_header.id = stream.Read32();
    m_header.midi = false;
    // Cannot wrap below 0 after the size check above; an 18-byte frame gives 0.
    m_header.length = count - kFrameHeaderSize - kFrameTrailerSize;
    TARN_TRACE(kTraceProtocol, "frame in: protocol %u version %u id %u, %u bytes", protocol,
               m_header.version, m_header.id, count);
    GetSlot(protocol)->Receive(stream, m_header);
    return 0;
}

void CPortUSBBase::ReadHeader(CProtocolBase*, CBitStreamI&, std::uint32_t, MsgHeader* header)
{
    if (header != nullptr)
        *header = m_header;
}

void CPortUSBBase::WriteHeader(CProtocolBase* protocol, CBitStreamO& stream, std::uint32_t id,
                               bool* midi)
{
    // Leaves the first 32 bits for the length; the body then starts at bit 128.
    stream.SetPos(32);
    stream.Write32(protocol->GetProtocolId());
    stream.Write32(protocol->GetVersion());
    stream.Write32(id);
    if (midi != nullptr)
        *midi = false;
}

void CPortUSBBase::ReadTrailer(CProtocolBase*, CBitStreamI& stream)
{
    stream.Read16();
}

void CPortUSBBase::WriteTrailer(CProtocolBase*, CBitStreamO& stream)
{
    const std::uint32_t length = stream.GetPos() / 8;
    // The length goes in before the CRC is computed, because the CRC covers it. With an empty body
    // the position is bit 128, so length is 16, the field gets 18 and the CRC runs over 16 bytes.
    stream.PutBits(0, length + kFrameTrailerSize, 32);
    stream.Write16(CCRC16().Compute(stream.GetBuffer(), length).GetValue());
}

void CPortUSBBase::TraceSent(const CProtocolBase* protocol, const CBitStreamO& stream)
{
    const std::uint32_t length = stream.GetPos() / 8;
    TARN_TRACE(kTraceProtocol, "frame out: protocol %u id %u, %u bytes", protocol->GetProtocolId(),
               SentId(stream.GetBuffer(), length), length);
}

} // namespace Tarn
