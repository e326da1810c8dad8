#pragma once

#include "protocol/BitStream.h"
#include "protocol/ProtocolBase.h"

#include <cstdint>

namespace Tarn
{

// The base of every message. A message is built on the stack by the code that sends or dispatches
// it, with the protocol that frames it (not owned), and never outlives that call.
//
// Write frames the message into a stream placed at the start of a send buffer and answers the frame
// length in bytes. Read decodes a body from a stream placed after a received header, reads the
// trailer and answers the bytes consumed. When the stream fails during either (the buffer is too
// small, or the received body is shorter than the message), the message must not be sent or used.
class CMsgBase
{
public:
    explicit CMsgBase(CProtocolBase* protocol) : m_protocol(protocol) {}
    virtual ~CMsgBase() = default;

    virtual std::uint32_t Write(CBitStreamO& stream) = 0;
    virtual std::uint32_t Read(CBitStreamI& stream) = 0;

    CProtocolBase* GetProtocol() const { return m_protocol; }

protected:
    void WriteHeader(CBitStreamO& stream, std::uint32_t id, bool* midi)
    {
        m_protocol->WriteHeader(stream, id, midi);
    }
    void ReadHeader(CBitStreamI& stream, std::uint32_t id, MsgHeader* header)
    {
        m_protocol->ReadHeader(stream, id, header);
    }
    void WriteTrailer(CBitStreamO& stream) { m_protocol->WriteTrailer(stream); }
    void ReadTrailer(CBitStreamI& stream) { m_protocol->ReadTrailer(stream); }

private:
    CProtocolBase* m_protocol;
};

} // namespace Tarn
