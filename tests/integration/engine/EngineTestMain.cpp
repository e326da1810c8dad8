// The main of the engine's integration tests: a console application object that hears of
// completed updates, no display.
#include "tests/integration/engine/EngineFixture.h"
#include "tests/support/SkipExit.h"
#include "tests/support/ToolkitAsserts.h"

#include <wx/init.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new EngineTest::CTestApp);
    wxInitializer toolkit;
    if (!toolkit.IsOk())
        return 2;
    TestSupport::FailOnToolkitAssert();
    return Test::ExitCode(RUN_ALL_TESTS());
}
