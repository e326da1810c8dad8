#pragma once

#include "protocol/RequestSender.h"
#include "protocol/TimeoutHandler.h"
#include "protocol/Trace.h"
#include "protocol/ui/IUIFinish.h"
#include "protocol/ui/UIBase.h"

#include <cstdint>
#include <memory>
#include <wx/string.h>

namespace Kelm::Protocol::UI
{

using Tarn::Protocol::UI::DisplayElement;

// The display driver: opens and closes a session on the instrument's display and shows texts and
// progress in it, one request at a time. It registers itself on its port when built and
// unregisters when destroyed. Everything runs on the GUI thread.
class CUIProtocol : public Tarn::Protocol::UI::CUIBase, public Tarn::CTimeoutHandler
{
public:
    enum UIState
    {
        UIIdle = 1,      // requests are accepted
        UIWaitInfo = 2,  // waiting for CRpyInfo
        UIWaitBegin = 3, // waiting for CAckBegin
        UIWaitEnd = 4,   // waiting for CAckEnd
        UIFailed = 5,    // every request answers RequestRefused, for good
    };

    // Answers of the requests.
    enum RequestResult
    {
        RequestSent = 0,      // the message was handed to the port
        RequestRefused = 2,   // the driver is not idle
        NoDisplayElement = 3, // no successful QueryInfo has named a display element yet
    };

    static constexpr std::uint32_t kBufferSize = 4096;

    // port and finish are not owned and must outlive the driver.
    CUIProtocol(Tarn::CPortBase* port, IUIFinish* finish);
    ~CUIProtocol() override;

    // Each answers a RequestResult. QueryInfo, Begin and End wait for their answer (with a
    // timeout) and report it, or its absence, through IUIFinish; Progress and Text expect none.
    int QueryInfo();
    int Begin();
    int End();
    int Progress(std::uint32_t percent);
    // Sent in the Windows-1252 code page, cut to its first 33 bytes; a text that cannot be
    // converted is sent empty.
    int Text(const wxString& text);

    UIState GetState() const { return m_state; }
    std::uint32_t GetElementCount() const { return m_elementCount; }
    const DisplayElement* GetElements() const { return m_elements; }

    // A port error or a disconnection ends the wait for an answer without a callback; a request
    // that times out fails the driver for good and is then reported as failed.
    void OnDisconnect() override;
    void OnError(const Tarn::PortError& error) override;
    void OnTimeout() override;

    void OnRpyInfo(const Tarn::Protocol::UI::CRpyInfo& msg) override;
    void OnAckEnd(const Tarn::Protocol::UI::CAckEnd& msg) override;
    void OnAckBegin(const Tarn::Protocol::UI::CAckBegin& msg) override;
    // Requests from the other side; the program never receives them.
    void OnReqProgress(const Tarn::Protocol::UI::CReqProgress&) override {}
    void OnReqText(const Tarn::Protocol::UI::CReqText&) override {}
    void OnQryInfo(const Tarn::Protocol::UI::CQryInfo&) override {}
    void OnReqEnd(const Tarn::Protocol::UI::CReqEnd&) override {}
    void OnReqBegin(const Tarn::Protocol::UI::CReqBegin&) override {}

private:
    // Every change of state.
    void Enter(UIState state) { m_requests.Enter(state); }
    // Sends a Request that waits for its answer in waitState, with a timeout; answers a
    // RequestResult.
    template <typename Request>
    int Ask(UIState waitState);

    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::uint32_t m_bufferSize = kBufferSize;
    IUIFinish* m_finish;
    Tarn::CPortBase* m_port;
    UIState m_state = UIIdle;
    std::uint32_t m_elementCount = 0;
    DisplayElement m_elements[Tarn::Protocol::UI::kMaxElements];
    Tarn::CRequestSender<UIState> m_requests{*this, *this, m_state, Tarn::kTraceProtocol,
                                             "display"};
};

} // namespace Kelm::Protocol::UI
