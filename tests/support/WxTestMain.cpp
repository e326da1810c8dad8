// The main of GoogleTest binaries whose code needs a toolkit application object (timers, event
// handlers): a console application, no display.
#include "tests/support/SkipExit.h"
#include "tests/support/ToolkitAsserts.h"

#include <wx/init.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxInitializer toolkit;
    if (!toolkit.IsOk())
        return 2;
    TestSupport::FailOnToolkitAssert();
    return Test::ExitCode(RUN_ALL_TESTS());
}
