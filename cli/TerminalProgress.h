#pragma once

#include "engine/IProgress.h"

#include <cstdio>
#include <functional>
#include <wx/string.h>

// The engine's progress sink for a terminal. With a bar, the progress is one line redrawn in
// place and every text a line above it (the bar comes back below it with the next progress); with
// lines (output that is not a terminal: a file, a pipe, a script), each new text is a line and the
// progress one line at every tenth; silent keeps what it hears without printing. Each call is also
// told to the listener, after it has been kept. GUI thread.
class CTerminalProgress : public IProgress
{
public:
    enum Mode
    {
        Silent = 0,
        Lines = 1,
        Bar = 2,
    };

    CTerminalProgress(std::FILE* out, Mode mode) : m_out(out), m_mode(mode) {}

    void SetListener(std::function<void()> listener) { m_listener = std::move(listener); }
    void SetMode(Mode mode);
    // Put before every printed text, such as the instrument's serial number.
    void SetPrefix(const wxString& prefix) { m_prefix = prefix; }

    // Prints a line of its own (ending the bar's line first).
    void PrintLine(const wxString& text);
    // Ends the bar's line, if one is drawn.
    void EndBar();

    bool IsUpdateEnabled() const { return m_updateEnabled; }
    // The last text of the status line or a message; empty before the first.
    const wxString& GetLastText() const { return m_lastText; }
    // Forgets the texts and the state of the button, for the next instrument.
    void Reset();

    void SetProgress(int percent) override;
    void ShowMessage(const wxString& text) override;
    void SetStatusText(const wxString& text) override;
    void SetOSVersionText(const wxString&) override {}
    void EnableUpdate(bool enable) override;
    void SetInstrumentInfo(const wxString&) override { Tell(); }

private:
    void TakeText(const wxString& text);
    void DrawBar();
    void Tell();

    std::FILE* m_out;
    Mode m_mode;
    std::function<void()> m_listener;
    wxString m_prefix;
    wxString m_lastText;
    bool m_updateEnabled = false;
    int m_percent = -1;
    int m_printedTenth = -1;
    bool m_barDrawn = false;
};
