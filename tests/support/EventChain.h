#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <wx/event.h>
#include <wx/eventfilter.h>
#include <wx/thread.h>

namespace TestSupport
{

// Which handlers of a chain each event reached, for tests of the order in which events walk a
// handler chain and of where they stop. Probes (CChainProbe) placed between the real handlers
// note each event that reaches them; a real handler is known by the probes on either side of it.
// While it lives, the log is an event filter of the toolkit's, which sees each event once, when
// its walk begins, and so tells the walks apart.
class CChainLog : public wxEventFilter
{
public:
    // What the last probe of a chain notes when an event has left the chain with no handler
    // keeping it, on its way to the application object.
    static constexpr const char* kUnhandled = "(unhandled)";

    using Walk = std::vector<std::string>;

    CChainLog() { wxEvtHandler::AddFilter(this); }
    ~CChainLog() override { wxEvtHandler::RemoveFilter(this); }
    CChainLog(const CChainLog&) = delete;
    CChainLog& operator=(const CChainLog&) = delete;

    // The walk of each event of this type that reached a probe, in the order the walks began:
    // the probes that it reached, first to last.
    std::vector<Walk> Walks(wxEventType type) const
    {
        std::vector<Walk> walks;
        std::size_t current = 0;
        for (const Sighting& s : m_sightings)
        {
            if (s.type != type)
            {
                continue;
            }
            if (walks.empty() || s.walk != current)
            {
                walks.emplace_back();
                current = s.walk;
            }
            walks.back().push_back(s.probe);
        }
        return walks;
    }

    // Sightings on a thread other than the GUI thread: none, where events are queued as they
    // must be.
    std::size_t OffGuiThread() const
    {
        return static_cast<std::size_t>(std::count_if(m_sightings.begin(), m_sightings.end(),
                                                      [](const Sighting& s) { return !s.gui; }));
    }

    void Note(const std::string& probe, const wxEvent& event)
    {
        const auto walk = m_walkOf.find(&event);
        m_sightings.push_back(Sighting{event.GetEventType(),
                                       walk == m_walkOf.end() ? 0 : walk->second, probe,
                                       wxIsMainThread()});
    }

    // A walk begins. An event's address tells its walk from another's only while it is being
    // processed, which is when the probes ask.
    int FilterEvent(wxEvent& event) override
    {
        m_walkOf[&event] = ++m_walks;
        return Event_Skip;
    }

private:
    struct Sighting
    {
        wxEventType type;
        std::size_t walk;
        std::string probe;
        bool gui;
    };

    std::size_t m_walks = 0;
    std::unordered_map<const wxEvent*, std::size_t> m_walkOf;
    std::vector<Sighting> m_sightings;
};

// A handler that notes in its log each event that reaches it and passes it on along the chain,
// except the events of the types it keeps, which end their walk here as with a handler that does
// not Skip. As the last handler of a chain, it also notes CChainLog::kUnhandled for each event
// that no handler kept.
class CChainProbe : public wxEvtHandler
{
public:
    CChainProbe(CChainLog& log, std::string name, std::vector<wxEventType> keeps = {})
        : m_log(log), m_name(std::move(name)), m_keeps(std::move(keeps))
    {
    }

protected:
    // Called for every event that reaches this handler, before its own tables are searched.
    bool TryBefore(wxEvent& event) override
    {
        m_log.Note(m_name, event);
        return std::find(m_keeps.begin(), m_keeps.end(), event.GetEventType()) != m_keeps.end();
    }
    // Called, down the chain, for an event that no handler kept.
    bool TryAfter(wxEvent& event) override
    {
        if (!GetNextHandler())
        {
            m_log.Note(CChainLog::kUnhandled, event);
        }
        return wxEvtHandler::TryAfter(event);
    }

private:
    CChainLog& m_log;
    std::string m_name;
    std::vector<wxEventType> m_keeps;
};

} // namespace TestSupport
