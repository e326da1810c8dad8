#include "app/TraceLog.h"

#include <cstdio>
#include <wx/datetime.h>
#include <wx/strconv.h>

namespace Kelm
{

CTraceLog::CTraceLog(wxLog* previous) : m_previous(previous) {}

void CTraceLog::Install()
{
    wxLog* previous = wxLog::GetActiveTarget();
    // The toolkit owns the active target from here on and deletes it when the program ends.
    wxLog::SetActiveTarget(new CTraceLog(previous));
}

void CTraceLog::Flush()
{
    if (m_previous)
        m_previous->Flush();
}

void CTraceLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    if (level != wxLOG_Trace)
    {
        if (m_previous)
            m_previous->LogRecord(level, msg, info);
        return;
    }
    // The toolkit has already put the mask in front of the text.
    const wxString line =
        wxDateTime(wxLongLong(info.timestampMS)).Format(GetTimestamp()) + ": Trace: " + msg + "\n";
    const wxScopedCharBuffer bytes = line.utf8_str();
    std::fwrite(bytes.data(), 1, bytes.length(), stderr);
    std::fflush(stderr);
}

} // namespace Kelm
