/*
 * Connects a protocol to its port: framing and sending are forwarded to m_port, and the
 * notification handlers do nothing unless a derived class overrides them. Without a port the
 * framing calls fail the stream, so a message is neither sent nor handed to a handler.
 */
#include "protocol/ProtocolBase.h"

namespace Tarn
{

CProtocolBase::CProtocolBase(CPortBase* port, std::uint32_t version)
    : m_version(version), m_port(port)
{
}

void CProtocolBase::OnSendComplete(int) {}

bool CProtocolBase::WantsSendComplete() const
{
    return false;
}

void CProtocolBase::OnConnect() {}

void CProtocolBase::OnDisconnect() {}

void CProtocolBase::OnError(const PortError&) {}

int CProtocolBase::Send(CBitStreamO& stream)
{
    if (m_port == nullptr)
        return -1;
    // A frame that did not fit its buffer would go out cut short, with a valid CRC.
    if (stream.HasFailed())
    {
        // NotifyError goes to all 16 slots, so if this protocol is registered, its own OnError
        // runs before Send returns.
        m_port->NotifyError({SendFailed, 0});
        return -1;
    }
    return m_port->Send(this, stream);
}

wxString CProtocolBase::GetErrorText(const PortError& error) const
{
    return m_port != nullptr ? m_port->GetErrorText(error) : wxString();
}

void CProtocolBase::WriteHeader(CBitStreamO& stream, std::uint32_t id, bool* midi)
{
    // Without a port, midi keeps the value that the caller gave it.
    if (m_port != nullptr)
        m_port->WriteHeader(this, stream, id, midi);
    else
        stream.SetFailed();
}

void CProtocolBase::ReadHeader(CBitStreamI& stream, std::uint32_t id, MsgHeader* header)
{
    if (m_port != nullptr)
        m_port->ReadHeader(this, stream, id, header);
    else
        stream.SetFailed();
}

void CProtocolBase::WriteTrailer(CBitStreamO& stream)
{
    if (m_port != nullptr)
        m_port->WriteTrailer(this, stream);
    else
        stream.SetFailed();
}

void CProtocolBase::ReadTrailer(CBitStreamI& stream)
{
    if (m_port != nullptr)
        m_port->ReadTrailer(this, stream);
    else
        stream.SetFailed();
}

} // namespace Tarn
