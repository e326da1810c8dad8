#pragma once

#include <memory>
#include <wx/log.h>

namespace Kelm
{

// The trace records on standard error, one line each as "HH:MM:SS.mmm: Trace: (mask) text", in
// UTF-8 on every platform. The toolkit's own targets send them to the debugger's output on
// Windows, where neither a user's bug report nor a test can read them. Every other record goes
// on to the target that was active before.
class CTraceLog : public wxLog
{
public:
    // Takes the place of the active target, which it owns from then on.
    static void Install();

    void Flush() override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    explicit CTraceLog(wxLog* previous);

    std::unique_ptr<wxLog> m_previous;
};

} // namespace Kelm
