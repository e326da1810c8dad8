#pragma once

#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/string.h>

namespace TestSupport
{

// A toolkit assertion fails the running test. The toolkit's own handler only prints it in a
// console program, where it would pass unseen, and shows a box in a window program; a release
// build would have gone on silently in either case.
inline void FailOnToolkitAssert()
{
    wxSetAssertHandler(
        [](const wxString& file, int line, const wxString& func, const wxString& cond,
           const wxString& msg)
        {
            ADD_FAILURE_AT(file.utf8_str(), line)
                << "toolkit assert in " << func << ": " << cond << " " << msg;
        });
}

} // namespace TestSupport
