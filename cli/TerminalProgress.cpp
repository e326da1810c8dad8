/*
 * Keeps the engine's latest progress, text and update flag, and prints them according to the mode.
 * A drawn bar leaves the cursor on its line, so whatever prints next must go through EndBar first,
 * as PrintLine does. The engine's calls end in Tell, after the state is stored, so the listener
 * can read the new values.
 */
#include "cli/TerminalProgress.h"

namespace
{

constexpr int kBarWidth = 40;

} // namespace

void CTerminalProgress::SetMode(Mode mode)
{
    EndBar();
    m_mode = mode;
}

void CTerminalProgress::PrintLine(const wxString& text)
{
    EndBar();
    std::fprintf(m_out, "%s\n", static_cast<const char*>((m_prefix + text).utf8_str()));
    std::fflush(m_out);
}

void CTerminalProgress::EndBar()
{
    if (!m_barDrawn)
        return;
    std::fputc('\n', m_out);
    std::fflush(m_out);
    m_barDrawn = false;
}

// Mode, prefix and listener stay as they are, and the listener is not told.
void CTerminalProgress::Reset()
{
    EndBar();
    m_lastText.clear();
    m_updateEnabled = false;
    m_percent = -1;
    m_printedTenth = -1;
}

void CTerminalProgress::SetProgress(int percent)
{
    if (percent != m_percent)
    {
        m_percent = percent;
        // In Lines mode, 7, 12 and 19 print two lines: 7 and 12 start a new tenth, 19 does not.
        // The initial -1 lets the first value print, even 0.
        if (m_mode == Bar)
            DrawBar();
        else if (m_mode == Lines && percent / 10 != m_printedTenth)
        {
            m_printedTenth = percent / 10;
            PrintLine(wxString::Format("%3d%%", percent));
        }
    }
    Tell();
}

void CTerminalProgress::ShowMessage(const wxString& text)
{
    TakeText(text);
    Tell();
}

void CTerminalProgress::SetStatusText(const wxString& text)
{
    TakeText(text);
    Tell();
}

void CTerminalProgress::EnableUpdate(bool enable)
{
    m_updateEnabled = enable;
    Tell();
}

void CTerminalProgress::TakeText(const wxString& text)
{
    // The engine tells an error both as a message and on the status line: it is printed once.
    if (text.empty() || text == m_lastText)
        return;
    m_lastText = text;
    if (m_mode == Silent)
        return;
    // The bar comes back below the text with the next progress.
    PrintLine(text);
}

void CTerminalProgress::DrawBar()
{
    // Clamped because a negative count would break the strings below. At 55 percent, 22 of the 40
    // places are filled.
    const int percent = m_percent < 0 ? 0 : m_percent > 100 ? 100 : m_percent;
    const int filled = percent * kBarWidth / 100;
    const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '-');
    std::fprintf(m_out, "\r%s[%s] %3d%%", static_cast<const char*>(m_prefix.utf8_str()),
                 bar.c_str(), percent);
    std::fflush(m_out);
    m_barDrawn = true;
}

void CTerminalProgress::Tell()
{
    if (m_listener)
        m_listener();
}
