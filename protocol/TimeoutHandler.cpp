#include "protocol/TimeoutHandler.h"

#include "protocol/Trace.h"

#include <algorithm>
#include <optional>
#include <vector>
#include <wx/timer.h>

namespace Tarn
{

using Clock = std::chrono::steady_clock;

// The toolkit timer of every timeout, made with the first of them. Once made it stays until the
// process ends: the last timeout may go inside its notification, which must not take the timer
// with it.
class CTimeoutHandler::CClock : public wxTimer
{
public:
    static CClock& Get()
    {
        static CClock* const clock = new CClock;
        return *clock;
    }

    void Add(CTimeoutHandler* handler) { m_handlers.push_back(handler); }
    void Remove(CTimeoutHandler* handler)
    {
        m_handlers.erase(std::remove(m_handlers.begin(), m_handlers.end(), handler),
                         m_handlers.end());
    }

    // Makes sure that the timer goes off by the deadline.
    bool Cover(Clock::time_point now, Clock::time_point deadline)
    {
        if (IsRunning() && m_due <= deadline)
            return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        m_due = now + left;
        return StartOnce(static_cast<int>(left.count()));
    }

    void Notify() override
    {
        const Clock::time_point now = Clock::now();
        // Each timeout may start, stop or end others: the list is looked at anew after each.
        for (;;)
        {
            const auto due =
                std::find_if(m_handlers.begin(), m_handlers.end(),
                             [now](const CTimeoutHandler* handler)
                             { return handler->m_running && handler->m_deadline <= now; });
            if (due == m_handlers.end())
                break;
            (*due)->Notify();
        }
        std::optional<Clock::time_point> next;
        for (const CTimeoutHandler* handler : m_handlers)
        {
            if (handler->m_running)
                next = next ? std::min(*next, handler->m_deadline) : handler->m_deadline;
        }
        // A timeout started during the notifications has already started the timer.
        if (next && !IsRunning())
            Cover(now, std::max(*next, now + std::chrono::milliseconds(1)));
    }

private:
    CClock() = default;

    std::vector<CTimeoutHandler*> m_handlers;
    // When the timer goes off, while it runs.
    Clock::time_point m_due;
};

CTimeoutHandler::CTimeoutHandler()
{
    CClock::Get().Add(this);
}

CTimeoutHandler::~CTimeoutHandler()
{
    CClock::Get().Remove(this);
}

bool CTimeoutHandler::StartTimeout(int milliseconds)
{
    const Clock::time_point now = Clock::now();
    m_interval = milliseconds;
    m_deadline = now + std::chrono::milliseconds(milliseconds);
    m_running = true;
    return CClock::Get().Cover(now, m_deadline);
}

bool CTimeoutHandler::IsOneShot() const
{
    return CClock::Get().IsOneShot();
}

void CTimeoutHandler::Notify()
{
    m_running = false;
    TARN_TRACE(kTraceProtocol, "timeout: no answer within %d ms", m_interval);
    OnTimeout();
}

} // namespace Tarn
