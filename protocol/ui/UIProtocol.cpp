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
    m_requests.SetBuffer(m_buffer.get(), m_bufferSize);
    if (m_port != nullptr)
        m_port->RegisterProtocol(this);
}

CUIProtocol::~CUIProtocol()
{
    if (m_port != nullptr)
        m_port->UnregisterProtocol(this);
}

template <typename Request>
int CUIProtocol::Ask(UIState waitState)
{
    if (m_state != UIIdle)
        return RequestRefused;
    Request msg(this);
    m_requests.Ask(msg, waitState);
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
    m_requests.Send(msg);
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
    m_requests.Send(msg);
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
        Enter(UIFailed);
}

void CUIProtocol::OnTimeout()
{
    const UIState waited = m_state;
    Enter(UIFailed);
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
    Enter(UIIdle);
    if (m_finish != nullptr)
        m_finish->OnInfoRecevied(false, m_elementCount, m_elements);
}

void CUIProtocol::OnAckBegin(const CAckBegin& msg)
{
    if (m_state != UIWaitBegin)
        return;
    StopTimeout();
    Enter(UIIdle);
    if (m_finish != nullptr)
        m_finish->AfterUIBegin(msg.result != 0);
}

void CUIProtocol::OnAckEnd(const CAckEnd& msg)
{
    if (m_state != UIWaitEnd)
        return;
    StopTimeout();
    Enter(msg.result != 0 ? UIFailed : UIIdle);
    if (m_finish != nullptr)
        m_finish->AfterUIEnd(msg.result != 0);
}

} // namespace Kelm::Protocol::UI
