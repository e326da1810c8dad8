// cendra-update: the command-line updater, on the window's engine, protocols and USB layers.
#include "app/TraceLog.h"
#include "cli/CommandLine.h"
#include "cli/CommandRun.h"
#include "cli/ExitCode.h"
#include "engine/EngineTrace.h"
#include "protocol/Trace.h"
#include "usb/USBTrace.h"

#include <cstdio>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/log.h>

namespace
{

// The toolkit's console application: its event loop runs the timers, the posted events of the
// USB side and the engine's, without any GUI library.
class CCliApp : public wxAppConsole
{
public:
    explicit CCliApp(const CliOptions& options) : m_options(options) {}

    // The toolkit's own reading of the command line is left out: ours has read it.
    bool OnInit() override
    {
        if (m_options.trace)
        {
            Kelm::CTraceLog::Install();
            wxLog::SetComponentLevel(wxLOG_COMPONENT, wxLOG_Trace);
            wxLog::SetTimestamp("%H:%M:%S.%l");
            for (const char* mask : {kTraceEngine, Kelm::USB::kTraceUSB, Tarn::kTraceProtocol})
                wxLog::AddTraceMask(mask);
        }
        return true;
    }

    int OnRun() override
    {
        CCommandRun run(m_options,
                        [this](int code)
                        {
                            m_code = code;
                            if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
                                loop->Exit(code);
                        });
        CallAfter([&run] { run.Start(); });
        wxAppConsole::OnRun();
        return m_code;
    }

private:
    CliOptions m_options;
    int m_code = ExitSuccess;
};

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    CliOptions options;
    std::string error;
    if (!ParseCommandLine(args, options, error))
    {
        std::fprintf(stderr, "cendra-update: %s (see cendra-update --help)\n", error.c_str());
        return ExitUsage;
    }
    if (options.command == CliOptions::Help)
    {
        std::fputs(UsageText().c_str(), stdout);
        return ExitSuccess;
    }
    wxApp::SetInstance(new CCliApp(options));
    return wxEntry(argc, argv);
}
