#pragma once

#include <vector>
#include <wx/string.h>

class wxWindow;

// The texts of the status line: those that the window puts there itself, and the list of every
// text that can stand there, from the window, the update engine and the USB side alike. The
// status line keeps its width and reserves, when the window is built, the height of the tallest
// text of that list, so that it shows every one whole and never changes its size.
namespace StatusTexts
{

// The window's own texts.
wxString Connect();
wxString NoOSResource();
wxString OSResourceMissing();
// After a driver installation that did not happen: the installer could not be written or
// started, or it was refused or failed.
wxString DriverInstallerNotStarted();
wxString DriverNotInstalled();

// Every text that the status line can show, each placeholder filled with the widest value that it
// can take, in the language of the moment.
std::vector<wxString> All();

// The height that text needs in the status line, wrapped at width as the line wraps it, in the
// line's font.
int WrappedHeight(const wxWindow& line, const wxString& text, int width);

// The height of the tallest of All() in the status line at that width.
int TallestHeight(const wxWindow& line, int width);

} // namespace StatusTexts
