// The main of GoogleTest binaries whose code needs a toolkit application object (timers, event
// handlers): a console application, no display.
#include "tests/support/ToolkitAsserts.h"

#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxInitializer toolkit;
    if (!toolkit.IsOk())
        return 2;
    TestSupport::FailOnToolkitAssert();
    return RUN_ALL_TESTS();
}
