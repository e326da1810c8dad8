#pragma once

#include <memory>
#include <wx/event.h>

namespace Kelm
{

// An event handler that posts its events, stamped with its id, to a target handler, and that
// keeps a chain of handlers in front of that target: events posted here walk the chain from the
// handler pushed last to the target, and a handler that does not Skip an event ends the walk.
//
// The chain is kept through next-handler links only: the toolkit refuses other links on a
// window, and the target is usually one. Pushed handlers must be removed before they are
// destroyed.
class CEventHandlerEx : public wxEvtHandler
{
public:
    explicit CEventHandlerEx(int id) : m_id(id) {}

    // Not owned; null stands for this handler itself. GUI thread, and not while another thread
    // may post.
    void SetTarget(wxEvtHandler* target) { m_target = target; }
    int GetId() const { return m_id; }

    // handler goes to the front of the chain. GUI thread.
    void PushHandler(wxEvtHandler* handler);
    // Takes handler out of the chain and clears its links; false when it is not in the chain.
    // GUI thread.
    bool RemoveHandler(wxEvtHandler* handler);

    // Sets the event's id to this handler's id and queues a copy of it at the head of the chain,
    // to be processed later on the GUI thread. Any thread.
    void PostEvent(wxEvent& event);
    // The same for an event made for the purpose, which is queued itself instead of a copy: the
    // way of the transfers' events, one or more per block. Any thread.
    void PostEvent(std::unique_ptr<wxEvent> event);

private:
    wxEvtHandler* Head() { return m_target ? m_target : this; }

    wxEvtHandler* m_target = nullptr;
    int m_id;
};

} // namespace Kelm
