#pragma once

#include <string>
#include <utility>
#include <vector>
#include <wx/log.h>

namespace TestSupport
{

// Takes the trace records in place of the toolkit's target, for as long as it lives, with the
// masks given switched on.
class CTraceCapture : public wxLog
{
public:
    explicit CTraceCapture(std::vector<std::string> masks) : m_masks(std::move(masks))
    {
        m_previous = wxLog::SetActiveTarget(this);
        for (const std::string& mask : m_masks)
            wxLog::AddTraceMask(mask);
    }
    ~CTraceCapture() override
    {
        for (const std::string& mask : m_masks)
            wxLog::RemoveTraceMask(mask);
        wxLog::SetActiveTarget(m_previous);
    }

    // Each "(mask) text", oldest first.
    std::vector<std::string> lines;

protected:
    // The toolkit has already put the mask in front of the text.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        if (level == wxLOG_Trace)
            lines.push_back(msg.ToStdString());
    }

private:
    std::vector<std::string> m_masks;
    wxLog* m_previous = nullptr;
};

} // namespace TestSupport
