#include "protocol/ui/UIProtocol.h"

#include <algorithm>
#include <cstring>
#include <wx/strconv.h>

namespace Kelm::Protocol::UI
{

using namespace Tarn::Protocol::UI;

CUIProtocol::CUIProtocol(Tarn::CPortBase* port, IUIFinish* finish)
    : CUIBase(port), m_buffer(std::make_unique<std::uint8_t[]>(kBufferSize)), m_finish(finish),
      m_port(port)
{
    if (m_port != nullptr)
        m_port->RegisterProtocol(this);
}

CUIProtocol::~CUIProtocol()
{
    if (m_port != nullptr)
        m_port->UnregisterProtocol(this);
}

void CUIProtocol::SendRequest(Tarn::CMsgBase& msg, UIState state)
{
    Tarn::CBitStreamO stream(m_buffer.get(), m_bufferSize * 8);
    msg.Write(stream);
    // Set before sending: a send that fails at once is reported through OnError, which must find
    // the driver already waiting.
    m_state = state;
    Send(stream);
}

template <typename Request>
int CUIProtocol::Ask(UIState waitState)
{
    if (m_state != UIIdle)
        return RequestRefused;
    Request msg(this);
    SendRequest(msg, waitState);
    StartTimeout(kTimeoutMs);
    return RequestSent;
}

int CUIProtocol::QueryInfo()
{
    return Ask<CQryInfo>(UIWaitInfo);
}

int CUIProtocol::Begin()
{
    return Ask<CReqBegin>(UIWaitBegin);
}

int CUIProtocol::End()
{
    return Ask<CReqEnd>(UIWaitEnd);
}

int CUIProtocol::Progress(std::uint32_t percent)
{
    if (m_state != UIIdle)
        return RequestRefused;
    if (m_elementCount == 0)
        return NoDisplayElement;
    CReqProgress msg(this);
    msg.style = m_elements[0].value[1] > 1 ? 1 : 0;
    msg.progress = percent;
    SendRequest(msg, m_state);
    return RequestSent;
}

int CUIProtocol::Text(const wxString& text)
{
    if (m_state != UIIdle)
        return RequestRefused;
    if (m_elementCount == 0)
        return NoDisplayElement;
    CReqText msg(this);
    // The instrument reads Windows-1252. A failed conversion yields no bytes, so the text goes
    // out empty rather than garbled.
    const wxCSConv codePage(wxFONTENCODING_CP1252);
    std::size_t length = 0;
    const wxCharBuffer bytes = codePage.cWC2MB(text.wc_str(), text.length(), &length);
    if (bytes.data() != nullptr)
        std::memcpy(msg.text, bytes.data(), std::min<std::size_t>(length, kMaxTextSent));
    SendRequest(msg, m_state);
    return RequestSent;
}

void CUIProtocol::OnDisconnect()
{
    StopTimeout();
}

void CUIProtocol::OnError(const Tarn::PortError&)
{
    StopTimeout();
    if (m_state != UIIdle)
        m_state = UIFailed;
}

void CUIProtocol::OnTimeout()
{
    const UIState waited = m_state;
    m_state = UIFailed;
    // The user of the driver must hear of a request that will never be answered, or it waits for
    // ever.
    if (m_finish == nullptr)
        return;
    switch (waited)
    {
    case UIWaitInfo:
        m_finish->OnInfoRecevied(true, 0, m_elements);
        break;
    case UIWaitBegin:
        m_finish->AfterUIBegin(true);
        break;
    case UIWaitEnd:
        m_finish->AfterUIEnd(true);
        break;
    default:
        break;
    }
}

// An answer that comes out of turn is dropped and leaves the timeout of the request that still
// waits running.
void CUIProtocol::OnRpyInfo(const CRpyInfo& msg)
{
    if (m_state != UIWaitInfo)
        return;
    StopTimeout();
    if (msg.result != 0)
    {
        // Stays waiting, so that every later request is refused.
        if (m_finish != nullptr)
            m_finish->OnInfoRecevied(true, 0, m_elements);
        return;
    }
    m_elementCount = std::min(msg.count, kMaxElements);
    std::copy(msg.elements, msg.elements + m_elementCount, m_elements);
    m_state = UIIdle;
    if (m_finish != nullptr)
        m_finish->OnInfoRecevied(false, m_elementCount, m_elements);
}

void CUIProtocol::OnAckBegin(const CAckBegin& msg)
{
    if (m_state != UIWaitBegin)
        return;
    StopTimeout();
    m_state = UIIdle;
    if (m_finish != nullptr)
        m_finish->AfterUIBegin(msg.result != 0);
}

void CUIProtocol::OnAckEnd(const CAckEnd& msg)
{
    if (m_state != UIWaitEnd)
        return;
    StopTimeout();
    m_state = msg.result != 0 ? UIFailed : UIIdle;
    if (m_finish != nullptr)
        m_finish->AfterUIEnd(msg.result != 0);
}

} // namespace Kelm::Protocol::UI
