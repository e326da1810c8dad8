#include "usb/EventHandlerEx.h"

namespace Kelm
{

void CEventHandlerEx::PushHandler(wxEvtHandler* handler)
{
    handler->SetNextHandler(Head());
    m_target = handler;
}

bool CEventHandlerEx::RemoveHandler(wxEvtHandler* handler)
{
    wxEvtHandler* previous = nullptr;
    for (wxEvtHandler* h = Head(); h; previous = h, h = h->GetNextHandler())
    {
        if (h != handler)
        {
            continue;
        }
        wxEvtHandler* next = handler->GetNextHandler();
        if (previous)
        {
            previous->SetNextHandler(next);
        }
        else
        {
            // If the first handler was pushed without a target, its next is this handler; removing
            // it makes the head null again.
            m_target = next == this ? nullptr : next;
        }
        // Only links that are set are cleared: a window refuses any change of them.
        if (next)
        {
            handler->SetNextHandler(nullptr);
        }
        if (handler->GetPreviousHandler())
        {
            handler->SetPreviousHandler(nullptr);
        }
        return true;
    }
    return false;
}

void CEventHandlerEx::PostEvent(wxEvent& event)
{
    event.SetId(m_id);
    Head()->AddPendingEvent(event);
}

void CEventHandlerEx::PostEvent(std::unique_ptr<wxEvent> event)
{
    event->SetId(m_id);
    Head()->QueueEvent(event.release());
}

} // namespace Kelm
